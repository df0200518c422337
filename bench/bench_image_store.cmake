# Benchmarks of the bridge's image store, on its internals (static library)
# with the virtual sensor's filters.
function(corvane_bridge_bench name)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE veltrane_core benchmark::benchmark corvane_build_flags)
  set_target_properties(${name} PROPERTIES BUILD_RPATH ${CORVANE_LIB_OUTPUT_DIR})
endfunction()

# Ingest and hand-out.
corvane_bridge_bench(bench_ingest)
corvane_bridge_bench(bench_handout)
# The cost of one packet in the bridge.
corvane_bridge_bench(bench_packet)
# The bridge's rate and image memory at each image size, with a consumer.
corvane_bridge_bench(bench_image_memory)
