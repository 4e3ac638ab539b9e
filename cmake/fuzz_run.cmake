# Configures and builds the fuzz build in FUZZ_DIR from SOURCE_DIR with clang, then runs its
# fixed-seed CTest entries. Run as a script: cmake -DSOURCE_DIR=... -DFUZZ_DIR=... -P fuzz_run.cmake
# (the host build's fuzz_short test does, so `make test` covers the fuzz targets on a clean clone).
foreach(var SOURCE_DIR FUZZ_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "fuzz_run.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED JOBS)
  set(JOBS 2)
endif()
if(NOT DEFINED FUZZ_RUNS)
  set(FUZZ_RUNS 100000)
endif()

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "fuzz build: ${step} failed (${status})")
  endif()
endfunction()

run(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${FUZZ_DIR} -DSPEED_CONTROL_FUZZ=ON
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFUZZ_RUNS=${FUZZ_RUNS})
run(build ${CMAKE_COMMAND} --build ${FUZZ_DIR} -j ${JOBS})
run(test ${CMAKE_CTEST_COMMAND} --test-dir ${FUZZ_DIR} --output-on-failure)
