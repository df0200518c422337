# With the lock analysis on, the build first proves that the analysis
# reports a planted fault of each kind, so that a clean build means something.
set(_canary_stamps "")
foreach(fault IN ITEMS CANARY_UNGUARDED_WRITE CANARY_MISSING_REQUIRES)
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/thread_safety_canary_${fault}.stamp)
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER}
            -DSOURCE=${CMAKE_CURRENT_LIST_DIR}/thread_safety_canary.cpp
            -DINCLUDE=${PROJECT_SOURCE_DIR}/bridge/src -DFAULT=${fault} -DSTAMP=${_stamp}
            -P ${CMAKE_CURRENT_LIST_DIR}/expect_analysis_report.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/thread_safety_canary.cpp
            ${CMAKE_CURRENT_LIST_DIR}/expect_analysis_report.cmake
            ${PROJECT_SOURCE_DIR}/bridge/src/locks.hpp ${PROJECT_SOURCE_DIR}/bridge/src/mutex.hpp
            ${PROJECT_SOURCE_DIR}/bridge/src/thread_annotations.hpp
    COMMENT "Lock analysis canary: ${fault} must be reported"
    VERBATIM)
  list(APPEND _canary_stamps ${_stamp})
endforeach()
add_custom_target(thread_safety_canary ALL DEPENDS ${_canary_stamps})
unset(_canary_stamps)
unset(_stamp)
