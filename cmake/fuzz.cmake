# The fuzz build (build/fuzz): libFuzzer targets under clang with AddressSanitizer and
# UndefinedBehaviorSanitizer. Configure with CMAKE_CXX_COMPILER=clang++ and SPEED_CONTROL_FUZZ=ON
# (the "fuzz" preset does both). Each target gets a CTest entry: a fixed-seed run of FUZZ_RUNS
# inputs, which `make test` runs as one host-build CTest entry per target (tests/fuzz/host.cmake).
#
# Any folder under tests/ (or sim/) adds targets in a file named fuzz.cmake, with one call:
#   fuzz_target(NAME SOURCES file.cpp... [LIBS library...] [CORPUS dir])
# Every target and library of this build is compiled with the sanitizers and libFuzzer's coverage
# instrumentation, so a fuzz.cmake may add the libraries its targets need with add_library.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "the fuzz build needs clang (CMAKE_CXX_COMPILER=clang++), not "
                      "${CMAKE_CXX_COMPILER_ID}")
endif()

enable_testing()
set(FUZZ_RUNS 100000 CACHE STRING "inputs per target in the fixed-seed run")
set(FUZZ_SEED 1 CACHE STRING "libFuzzer seed of the fixed-seed run")

set(FUZZ_SANITIZERS address,undefined)
add_compile_options(-O1 -g -fsanitize=fuzzer-no-link,${FUZZ_SANITIZERS}
                    -fno-sanitize-recover=undefined -Wall -Wextra -Werror)
add_link_options(-fsanitize=${FUZZ_SANITIZERS})
include_directories(${CMAKE_SOURCE_DIR})

function(fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "CORPUS" "SOURCES;LIBS")
  if(NOT FUZZ_SOURCES)
    message(FATAL_ERROR "fuzz_target(${name}): no SOURCES")
  endif()
  add_executable(${name} ${FUZZ_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${FUZZ_LIBS})
  set(corpus ${CMAKE_BINARY_DIR}/${name}.corpus)
  if(FUZZ_CORPUS)
    set(corpus ${FUZZ_CORPUS})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -seed=${FUZZ_SEED} -runs=${FUZZ_RUNS} -print_final_stats=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  # For scripts/fuzz long: the binary and its corpus, one target per line.
  set_property(GLOBAL APPEND PROPERTY FUZZ_TARGET_LIST "${name} ${corpus}")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/fuzz_parts.cmake)
foreach(part ${FUZZ_PARTS})
  include(${part})
endforeach()

get_property(fuzz_target_list GLOBAL PROPERTY FUZZ_TARGET_LIST)
list(JOIN fuzz_target_list "\n" fuzz_target_lines)
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${fuzz_target_lines}\n")
