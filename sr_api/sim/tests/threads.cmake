# GoogleTest suite of the virtual sensor's threads (stop, shut-down and
# injected deliveries racing a running acquisition), run under the sanitizers.
add_executable(test_sim_threads tests/test_sim_threads.cpp)
target_link_libraries(test_sim_threads PRIVATE SR_API GTest::gtest_main corvane_build_flags)
include(GoogleTest)
gtest_discover_tests(test_sim_threads DISCOVERY_TIMEOUT 60)

# The sensors' lifetime, against the library's internals (its objects linked
# in, not the shared library).
add_executable(test_sensor_lifetime tests/test_sensor_lifetime.cpp)
target_link_libraries(test_sensor_lifetime PRIVATE sr_api_sim GTest::gtest_main corvane_build_flags)
gtest_discover_tests(test_sensor_lifetime DISCOVERY_TIMEOUT 60)
