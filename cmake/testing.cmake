# The one way to add a C++ test: a GoogleTest executable with the project's
# warnings and sanitizers, each of its cases a ctest test of its own.
#
#   corvane_add_gtest(<name> SOURCES <file>...
#                     [LIBS <library>...] [INCLUDES <folder>...]
#                     [TIMEOUT <seconds>] [LABEL <label>])
#
# Without TIMEOUT a case gets the time-out of the test preset. The executables
# find the build tree's corvane.libs/ (the shared SR_API) at run time.
include(GoogleTest)

function(corvane_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;LABEL" "SOURCES;LIBS;INCLUDES")
  if(arg_UNPARSED_ARGUMENTS OR arg_KEYWORDS_MISSING_VALUES OR NOT arg_SOURCES)
    message(FATAL_ERROR "corvane_add_gtest(${name} SOURCES ... [LIBS ...] [INCLUDES ...] "
                        "[TIMEOUT s] [LABEL l]): unexpected '${arg_UNPARSED_ARGUMENTS}' "
                        "or missing '${arg_KEYWORDS_MISSING_VALUES}'")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main corvane_build_flags
                                        Threads::Threads)
  set_target_properties(${name} PROPERTIES BUILD_RPATH ${CORVANE_LIB_OUTPUT_DIR})

  set(properties "")
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_LABEL)
    list(APPEND properties LABELS ${arg_LABEL})
  endif()
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
