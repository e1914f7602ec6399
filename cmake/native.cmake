# The Win32-free code built for the build machine itself: its tests run natively, the benchmarks are
# programs to run by hand.
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

add_library(parvex_portable STATIC alert/parse_timeout.cpp host/action_hint.cpp)
target_include_directories(parvex_portable PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(parvex_portable PRIVATE ${PARVEX_WARNINGS})

add_executable(native_tests tests/alert/parse_timeout_test.cpp)
target_compile_options(native_tests PRIVATE ${PARVEX_WARNINGS})
target_link_libraries(native_tests PRIVATE parvex_portable GTest::gtest_main)
gtest_discover_tests(native_tests TEST_PREFIX "native.")

find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(parse_timeout_bench bench/parse_timeout_bench.cpp)
  target_link_libraries(parse_timeout_bench PRIVATE parvex_portable benchmark::benchmark)
endif()
