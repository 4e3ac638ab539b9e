# The fuzz build (cmake/fuzz.cmake, clang with sanitizers) is its own build tree, FUZZ_DIR. The
# fuzz_build test configures and builds it; then every fuzz target's fixed-seed run is a test of
# its own, named after the target, in parallel with the rest of the suite. Each runs the fuzz
# build's own CTest entry for the target, so seed and number of inputs are set in one place.
include(${CMAKE_SOURCE_DIR}/cmake/fuzz_parts.cmake)
fuzz_target_names(fuzz_targets)

add_test(NAME fuzz_build
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DFUZZ_DIR=${FUZZ_DIR} -DJOBS=2
          -DFUZZ_RUNS=100000 "-DTARGETS=${fuzz_targets}" -P ${CMAKE_SOURCE_DIR}/cmake/fuzz_run.cmake)
# Started first even without timings of an earlier run (a clean clone): the runs wait for it.
set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzz_build TIMEOUT 1800 PROCESSORS 2 COST 1000)

foreach(target ${fuzz_targets})
  add_test(NAME ${target}
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${FUZZ_DIR} -R ^${target}$ --no-tests=error --output-on-failure)
  set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED fuzz_build TIMEOUT 900)
endforeach()
