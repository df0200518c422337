# Ingest and hand-out benchmarks of the bridge, on its internals (static
# library) with the virtual sensor's filters.
add_executable(bench_ingest ${CMAKE_CURRENT_LIST_DIR}/bench_ingest.cpp)
target_link_libraries(bench_ingest PRIVATE veltrane_core benchmark::benchmark corvane_build_flags)
set_target_properties(bench_ingest PROPERTIES BUILD_RPATH ${CORVANE_LIB_OUTPUT_DIR})

add_executable(bench_handout ${CMAKE_CURRENT_LIST_DIR}/bench_handout.cpp)
target_link_libraries(bench_handout PRIVATE veltrane_core benchmark::benchmark corvane_build_flags)
set_target_properties(bench_handout PROPERTIES BUILD_RPATH ${CORVANE_LIB_OUTPUT_DIR})
