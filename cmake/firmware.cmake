# The firmware images. Freestanding C++20: no exceptions, RTTI, heap, static constructors or libc.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel)
endif()

set(FIRMWARE_WARNINGS -Wall -Wextra -Werror -Wdouble-promotion -Wshadow -Wconversion)
# Full DWARF with macro definitions for the debugger. Debug sections are never loaded: the flash
# image (.bin) is the same with or without them.
set(FIRMWARE_DEBUG_FLAGS -g3)
set(FIRMWARE_CXX_FLAGS ${FIRMWARE_DEBUG_FLAGS}
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns -fstack-usage)
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/tm4c123gh6pm.ld)

add_library(drivers STATIC
  drivers/sysctl.cpp drivers/gpio.cpp drivers/uart.cpp drivers/adc.cpp drivers/pwm.cpp)
add_library(console STATIC console/uartstdio.cpp)
add_library(startup STATIC startup/startup.cpp startup/runtime.cpp)
foreach(lib drivers console startup)
  target_compile_options(${lib} PRIVATE ${FIRMWARE_WARNINGS} ${FIRMWARE_CXX_FLAGS})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
endforeach()

# firmware_executable(NAME SOURCES...): links an image with the start-up, the console and the
# drivers, leaves NAME.elf, NAME.bin and NAME.map in build/firmware and prints one size line.
function(firmware_executable name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf")
  target_compile_options(${name} PRIVATE ${FIRMWARE_WARNINGS} ${FIRMWARE_CXX_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # startup goes in as a whole archive member list: nothing refers to the vector table by name.
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive startup -Wl,--no-whole-archive
                        console drivers)
  target_link_options(${name} PRIVATE
    -T${LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map
    -Wl,--no-warn-rwx-segments)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.bin
    COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DELF=$<TARGET_FILE:${name}>
            -P ${CMAKE_SOURCE_DIR}/cmake/image_size.cmake
    VERBATIM)
endfunction()

# The application: module single_ended, main and its routines.
firmware_executable(speed_control app/single_ended.cpp)

# The application's routines for images with a main of their own (the examples and test images):
# module single_ended compiled with its main renamed, as the host build does, so that such an image
# calls InitConsole, enableADC, readADC and enablePWM as the application does. An image takes
# what it calls; --gc-sections drops the rest, the renamed main always.
add_library(app_routines STATIC app/single_ended.cpp)
target_compile_definitions(app_routines PRIVATE main=single_ended_main)
target_compile_options(app_routines PRIVATE ${FIRMWARE_WARNINGS} ${FIRMWARE_CXX_FLAGS})
target_include_directories(app_routines PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(app_routines PUBLIC console drivers)

# firmware_image(NAME SOURCES...): an example or test image, with the application's routines.
function(firmware_image name)
  firmware_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE app_routines)
endfunction()

# Further images (examples, test images, benchmarks) live in folders with their own
# firmware.cmake: one firmware_image() call with the folder's sources (the compute benchmark
# links its own start-up instead).
file(GLOB extra_images CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/examples/*/firmware.cmake ${CMAKE_SOURCE_DIR}/tests/images/*/firmware.cmake
  ${CMAKE_SOURCE_DIR}/bench/*/firmware.cmake)
foreach(f ${extra_images})
  include(${f})
endforeach()
