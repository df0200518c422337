# Point-cloud file writer benchmark (C++ harness; bench_point_cloud_file.py
# runs it against numpy.savetxt). Builds the writer's sources itself, at the
# build type's optimisation, so that it needs nothing else of the bridge.
set(_pcfile_src ${CMAKE_CURRENT_LIST_DIR}/../bridge/src)
add_executable(bench_point_cloud_file
  ${CMAKE_CURRENT_LIST_DIR}/bench_point_cloud_file.cpp
  ${_pcfile_src}/point_cloud.cpp
  ${_pcfile_src}/point_cloud_file.cpp)
target_include_directories(bench_point_cloud_file PRIVATE ${_pcfile_src})
target_link_libraries(bench_point_cloud_file PRIVATE benchmark::benchmark corvane_build_flags)
unset(_pcfile_src)
