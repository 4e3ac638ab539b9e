# Configures and builds the fuzz build in FUZZ_DIR from SOURCE_DIR with clang. Run as a script:
# cmake -DSOURCE_DIR=... -DFUZZ_DIR=... [-DTARGETS=a;b] -P fuzz_run.cmake (the host build's
# fuzz_build test does; its fixed-seed runs of the targets are CTest entries of their own that
# wait for it). TARGETS, the names the host build expects, must be the ones the fuzz build made:
# a target the host build did not see would otherwise never run.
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

if(DEFINED TARGETS)
  file(STRINGS ${FUZZ_DIR}/fuzz_targets.txt lines)
  set(built)
  foreach(line ${lines})
    string(REGEX REPLACE " .*" "" name "${line}")
    list(APPEND built ${name})
  endforeach()
  if(NOT "${built}" STREQUAL "${TARGETS}")
    message(FATAL_ERROR "fuzz build: it made the targets '${built}', the host build runs '${TARGETS}'; "
                        "reconfigure the host build")
  endif()
endif()
