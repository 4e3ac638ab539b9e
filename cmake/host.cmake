# Host side: the board simulator, the host tests, the system tests and the benchmarks.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

enable_testing()
find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(GoogleTest)

set(HOST_WARNINGS -Wall -Wextra -Werror -Wshadow)

# The sibling builds: where the firmware build leaves its images (the system and image tests read
# them from there) and where the fuzz build goes. By default next to this build, as make lays them
# out (BUILD/firmware, BUILD/host, BUILD/fuzz); make passes both explicitly.
get_filename_component(BUILD_ROOT ${CMAKE_BINARY_DIR} DIRECTORY)
set(FIRMWARE_DIR ${BUILD_ROOT}/firmware CACHE PATH "firmware build directory")
set(FUZZ_DIR ${BUILD_ROOT}/fuzz CACHE PATH "fuzz build directory")

# Every folder that has host-side targets brings them in its own host.cmake.
file(GLOB host_parts CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/*/host.cmake ${CMAKE_SOURCE_DIR}/tests/*/host.cmake)
list(REMOVE_ITEM host_parts ${CMAKE_SOURCE_DIR}/cmake/host.cmake)
list(SORT host_parts)
foreach(part ${host_parts})
  include(${part})
endforeach()
