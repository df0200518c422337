# Reliability checks: the C++ stress and soak tests (against the virtual
# sensor) and the fuzz targets of the parameter-set reader.
if(CORVANE_BUILD_TESTS AND CORVANE_VIRTUAL_SENSOR)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../tests/stress ${CMAKE_BINARY_DIR}/tests/stress)
endif()
if(CORVANE_BUILD_FUZZ)
  if(NOT CORVANE_VIRTUAL_SENSOR)
    message(FATAL_ERROR "CORVANE_BUILD_FUZZ needs the virtual sensor (its parameter-set reader)")
  endif()
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../fuzz ${CMAKE_BINARY_DIR}/fuzz)
endif()
