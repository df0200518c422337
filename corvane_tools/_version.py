# The one version number of the corvane distribution. The module
# (corvane.__version__), this package, `corvane info`, the wheel's metadata
# and the CMake project all take it from this line.
__version__ = "0.1.0"
