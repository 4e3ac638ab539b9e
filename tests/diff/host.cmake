# Differential test of the console formatter against the host C library's snprintf. Set
# PRINTF_DIFF_CASES (and PRINTF_DIFF_SEED) in the environment for a longer or different run.
add_executable(printf_diff_test ${CMAKE_SOURCE_DIR}/tests/diff/printf_diff_test.cpp)
target_compile_options(printf_diff_test PRIVATE ${HOST_WARNINGS})
target_link_libraries(printf_diff_test PRIVATE console_host fake_drivers GTest::gtest_main)
gtest_discover_tests(printf_diff_test DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)
