# GoogleTest suite of the image filters, compiled against filters.cpp directly
# (the library exports only the SR_API functions).
add_executable(test_filters tests/test_filters.cpp filters.cpp)
target_include_directories(test_filters PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_filters PRIVATE GTest::gtest_main corvane_build_flags Threads::Threads)
include(GoogleTest)
gtest_discover_tests(test_filters)
