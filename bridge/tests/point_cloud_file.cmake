# Tests of the point-cloud record and its text file. They build the two
# sources themselves, so that they need nothing else of the bridge.
set(_pcfile_src ${CMAKE_CURRENT_LIST_DIR}/../src)
add_executable(test_point_cloud_file
  ${CMAKE_CURRENT_LIST_DIR}/test_point_cloud_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_point_cloud_number_format.cpp
  ${_pcfile_src}/point_cloud.cpp
  ${_pcfile_src}/point_cloud_file.cpp)
target_include_directories(test_point_cloud_file PRIVATE ${_pcfile_src})
target_link_libraries(test_point_cloud_file PRIVATE GTest::gtest_main corvane_build_flags)
include(GoogleTest)
gtest_discover_tests(test_point_cloud_file DISCOVERY_TIMEOUT 60)
unset(_pcfile_src)
