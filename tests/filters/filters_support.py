"""ctypes access to the virtual sensor's filters on numpy images."""

import ctypes
import os
import pathlib
import sys

import numpy as np

LIBRARY_NAMES = ("libSR_API.so", "SR_API.dll", "libSR_API.dylib")


def find_library(build_dir=None):
    """The SR_API library of a build directory, or the first corvane.libs on sys.path."""
    if build_dir is not None:
        folders = [pathlib.Path(build_dir) / "python" / "corvane.libs"]
    else:
        folders = [pathlib.Path(entry or ".") / "corvane.libs" for entry in sys.path]
    for folder in folders:
        for name in LIBRARY_NAMES:
            if (folder / name).is_file():
                return folder / name
    raise FileNotFoundError(
        "no SR_API library in " + ", ".join(os.fspath(f) for f in folders)
    )


class Filters:
    """SR_API_MedianFilter and SR_API_SmoothImage on 2-D uint16 arrays (rows = profiles)."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(os.fspath(path))
        u16p = ctypes.POINTER(ctypes.c_uint16)
        i32 = ctypes.c_int32
        self.lib.SR_API_MedianFilter.argtypes = [i32, i32, i32, i32, i32, u16p, u16p]
        self.lib.SR_API_MedianFilter.restype = i32
        self.lib.SR_API_SmoothImage.argtypes = [u16p, i32, i32, i32]
        self.lib.SR_API_SmoothImage.restype = i32
        self._u16p = u16p

    def _pointer(self, image):
        assert image.dtype == np.uint16 and image.flags.c_contiguous
        return image.ctypes.data_as(self._u16p)

    def median_into(self, source, target, kernel_x, kernel_y, passes=1):
        """Status of SR_API_MedianFilter from `source` into `target` (may be the same array)."""
        height, width = source.shape
        return self.lib.SR_API_MedianFilter(
            kernel_x, kernel_y, passes, width, height, self._pointer(source), self._pointer(target)
        )

    def median(self, image, kernel_x, kernel_y, passes=1, in_place=False):
        source = np.ascontiguousarray(image, dtype=np.uint16).copy()
        target = source if in_place else np.empty_like(source)
        status = self.median_into(source, target, kernel_x, kernel_y, passes)
        assert status == 0, f"SR_API_MedianFilter returned {status}"
        return target

    def smooth_in_place(self, image, level):
        height, width = image.shape
        return self.lib.SR_API_SmoothImage(self._pointer(image), width, height, level)

    def smooth(self, image, level):
        result = np.ascontiguousarray(image, dtype=np.uint16).copy()
        status = self.smooth_in_place(result, level)
        assert status == 0, f"SR_API_SmoothImage returned {status}"
        return result


# Smoothing level -> side of the box whose mean it is (see docs/filters.md).
SMOOTHING_BOX = {1: 3, 2: 5, 3: 7, 4: 9}


def scipy_smooth(image, level):
    """The scipy.ndimage counterpart of a smoothing level, rounded half up."""
    from scipy import ndimage

    if level == 0:
        return image.copy()
    mean = ndimage.uniform_filter(image.astype(np.float64), size=SMOOTHING_BOX[level], mode="nearest")
    return np.floor(mean + 0.5).astype(np.uint16)
