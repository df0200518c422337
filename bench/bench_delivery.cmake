# Delivery throughput of the virtual sensor (needs the virtual sensor).
if(CORVANE_VIRTUAL_SENSOR)
  add_executable(bench_delivery ${CMAKE_CURRENT_LIST_DIR}/bench_delivery.cpp)
  target_link_libraries(bench_delivery PRIVATE SR_API benchmark::benchmark corvane_build_flags)
endif()
