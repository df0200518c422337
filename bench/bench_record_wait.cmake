# Latency of the woken record wait against the polled one, on the bridge's
# internals (static library) with the virtual sensor.
add_executable(bench_record_wait ${CMAKE_CURRENT_LIST_DIR}/bench_record_wait.cpp)
target_link_libraries(bench_record_wait PRIVATE veltrane_core corvane_build_flags Threads::Threads)
set_target_properties(bench_record_wait PROPERTIES BUILD_RPATH ${CORVANE_LIB_OUTPUT_DIR})
