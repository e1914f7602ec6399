# The Win32-free code built for the build machine itself: its tests run natively, the benchmarks are
# programs to run by hand.
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

# Every Win32-free header is compiled here too, so that one that needs Windows fails the native build.
set(portable_includes "")
foreach(source IN LISTS PARVEX_PORTABLE_SOURCES)
  if(source MATCHES "[.]h$")
    string(APPEND portable_includes "#include \"${source}\"\n")
  endif()
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/portable_headers.cpp CONTENT "${portable_includes}")
add_library(parvex_portable STATIC ${PARVEX_PORTABLE_SOURCES} ${CMAKE_BINARY_DIR}/portable_headers.cpp)
target_include_directories(parvex_portable PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(parvex_portable PRIVATE ${PARVEX_WARNINGS})

add_executable(native_tests tests/alert/parse_timeout_test.cpp)
target_compile_options(native_tests PRIVATE ${PARVEX_WARNINGS})
target_link_libraries(native_tests PRIVATE parvex_portable GTest::gtest_main)
gtest_discover_tests(native_tests TEST_PREFIX "native.")

# Which folder may include which: the layers of the README's maintainer section.
add_test(NAME native.layers.IncludesStayWithinTheirLayers
  COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check-layers ${PARVEX_PORTABLE_SOURCES})
# The check itself, on a copy of the sources with includes and files planted that cross the layers.
add_test(NAME native.layers.PlantedCrossingsFail
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/layers/check_layers_test.py ${PARVEX_PORTABLE_SOURCES})

# The shipped DLL, built without the C runtime's start-up, has nothing that only that start-up would run.
add_test(NAME native.startup.ShippedDllHasNothingForAStartUpToRun
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/startup/start_up_test.py
    ${CMAKE_SOURCE_DIR}/build/release/bin/Parvex.dll ${CMAKE_SOURCE_DIR}/build/release/Parvex.map)

# Every test the README quotes exists.
add_test(NAME native.readme.QuotedTestNamesExist
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/readme/quoted_test_names_test.py)

# The committed pictures and the colours the tests expect are what resources/generate.py writes today.
add_test(NAME native.resources.GeneratedFilesMatchTheirScript
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/resources/generated_test.py)

find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(parse_timeout_bench bench/parse_timeout_bench.cpp)
  target_link_libraries(parse_timeout_bench PRIVATE parvex_portable benchmark::benchmark)
endif()

# The fuzzer's reference reading of time-out texts, checked against the table on every compiler.
add_executable(timeout_reference_tests fuzz/timeout_reference_test.cpp fuzz/timeout_reference.cpp)
target_include_directories(timeout_reference_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(timeout_reference_tests PRIVATE ${PARVEX_WARNINGS})
target_link_libraries(timeout_reference_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(timeout_reference_tests TEST_PREFIX "native.fuzz.")

# libFuzzer comes with clang only. The parser is compiled into the target itself so that it carries the
# coverage instrumentation and the sanitizers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  add_executable(timeout_fuzz fuzz/timeout_fuzz.cpp fuzz/timeout_reference.cpp alert/parse_timeout.cpp)
  target_include_directories(timeout_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(timeout_fuzz PRIVATE ${PARVEX_WARNINGS} -g ${fuzz_flags})
  target_link_options(timeout_fuzz PRIVATE ${fuzz_flags})
  # The corpus for long runs by hand: the seeds, plus whatever earlier runs found.
  add_custom_command(TARGET timeout_fuzz POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/fuzz/seeds ${CMAKE_BINARY_DIR}/corpus)
  add_test(NAME native.fuzz.TimeOutDifferential
    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:timeout_fuzz> -DSEEDS=${CMAKE_SOURCE_DIR}/fuzz/seeds
      -DCORPUS=${CMAKE_BINARY_DIR}/fuzz-bounded/corpus -DDICT=${CMAKE_SOURCE_DIR}/fuzz/timeout.dict
      -DRUNS=4000000 -P ${CMAKE_SOURCE_DIR}/fuzz/run_bounded.cmake)
  set_tests_properties(native.fuzz.TimeOutDifferential PROPERTIES TIMEOUT 120)
endif()

# The release package that scripts/package writes (scripts/test makes it before CTest runs), and two more
# builds of it, which must give the same bytes.
add_test(NAME native.package.ReleaseZip
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/check_package.sh ${CMAKE_SOURCE_DIR}/dist
    ${CMAKE_SOURCE_DIR}/build/release/bin/Parvex.dll ${CMAKE_SOURCE_DIR}/README.md
    ${CMAKE_SOURCE_DIR}/scripts/package)

# The zip for plug-in authors on Windows: parvex-host.exe and its guide.
add_test(NAME native.package.HostZip
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/check_host_package.sh ${CMAKE_SOURCE_DIR}/dist
    ${CMAKE_SOURCE_DIR}/build/release)
