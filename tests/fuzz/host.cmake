# The fuzz build (cmake/fuzz.cmake, clang with sanitizers) is its own build tree, FUZZ_DIR; this
# test configures and builds it there and runs the fixed-seed run of every fuzz target.
add_test(NAME fuzz_short
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DFUZZ_DIR=${FUZZ_DIR} -DJOBS=2
          -DFUZZ_RUNS=100000 -P ${CMAKE_SOURCE_DIR}/cmake/fuzz_run.cmake)
set_tests_properties(fuzz_short PROPERTIES TIMEOUT 1800)
