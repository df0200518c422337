# Point-cloud file writer benchmark (C++ harness; bench_point_cloud_file.py
# runs it against numpy.savetxt). The writer comes from the bridge's internals
# library, so it is measured exactly as the bridge builds it.
add_executable(bench_point_cloud_file ${CMAKE_CURRENT_LIST_DIR}/bench_point_cloud_file.cpp)
target_link_libraries(bench_point_cloud_file PRIVATE veltrane_core benchmark::benchmark corvane_build_flags)
