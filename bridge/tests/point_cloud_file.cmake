# Tests of the point-cloud record and its text file, against the bridge's
# internals library.
add_executable(test_point_cloud_file
  ${CMAKE_CURRENT_LIST_DIR}/test_point_cloud_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_point_cloud_number_format.cpp)
target_link_libraries(test_point_cloud_file PRIVATE veltrane_core GTest::gtest_main corvane_build_flags)
include(GoogleTest)
gtest_discover_tests(test_point_cloud_file DISCOVERY_TIMEOUT 60)
