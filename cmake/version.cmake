# The distribution's version, read from its one source: the line
# `__version__ = "X.Y.Z..."` of corvane_tools/_version.py (scikit-build-core
# reads the same line for the wheel's metadata). Included before project():
#   CORVANE_VERSION          the whole text, for the Python side ("0.2.0rc1")
#   CORVANE_PROJECT_VERSION  its leading numbers, for project(VERSION) ("0.2.0")
set(CORVANE_VERSION_FILE ${CMAKE_CURRENT_LIST_DIR}/../corvane_tools/_version.py)
file(STRINGS ${CORVANE_VERSION_FILE} _version_line REGEX "^__version__ = ")
if(NOT _version_line MATCHES "^__version__ = \"(([0-9]+)(\\.[0-9]+)*)([^\"]*)\"$")
  message(FATAL_ERROR "${CORVANE_VERSION_FILE}: no line `__version__ = \"X.Y.Z\"` (found: '${_version_line}')")
endif()
set(CORVANE_VERSION "${CMAKE_MATCH_1}${CMAKE_MATCH_4}")
set(CORVANE_PROJECT_VERSION "${CMAKE_MATCH_1}")
# A new number reconfigures the build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVANE_VERSION_FILE})
unset(_version_line)
