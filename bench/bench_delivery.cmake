# Delivery throughput of the virtual sensor (needs the virtual sensor).
if(CORVANE_VIRTUAL_SENSOR)
  add_executable(bench_delivery ${CMAKE_CURRENT_LIST_DIR}/bench_delivery.cpp)
  target_link_libraries(bench_delivery PRIVATE SR_API benchmark::benchmark corvane_build_flags)
endif()
# The per-packet filter calls at their defaults (the call and its journal entry).
if(CORVANE_VIRTUAL_SENSOR)
  add_executable(bench_delivery_filter_calls ${CMAKE_CURRENT_LIST_DIR}/bench_delivery_filter_calls.cpp)
  target_link_libraries(bench_delivery_filter_calls PRIVATE SR_API benchmark::benchmark corvane_build_flags)
endif()
# The per-sensor getters (the sensor's lookup, its settings and the journal entry).
if(CORVANE_VIRTUAL_SENSOR)
  add_executable(bench_sensor_getters ${CMAKE_CURRENT_LIST_DIR}/bench_sensor_getters.cpp)
  target_link_libraries(bench_sensor_getters PRIVATE SR_API benchmark::benchmark corvane_build_flags)
endif()
