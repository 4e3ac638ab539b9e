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

# firmware_image(NAME SOURCES...): links an image with the start-up, console and drivers and the
# board's bring-up (board/, compiled into the image, where --gc-sections drops what it does not
# call), and leaves NAME.elf, NAME.bin and NAME.map in build/firmware.
function(firmware_image name)
  add_executable(${name} ${ARGN} ${CMAKE_SOURCE_DIR}/board/board.cpp)
  set_target_properties(${name} PROPERTIES SUFFIX ".elf")
  target_compile_options(${name} PRIVATE ${FIRMWARE_WARNINGS} ${FIRMWARE_CXX_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # startup goes in as a whole archive member list: nothing refers to the vector table by name.
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive startup -Wl,--no-whole-archive
                        console drivers)
  target_link_options(${name} PRIVATE
    -T${LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map
    -Wl,--print-memory-usage -Wl,--no-warn-rwx-segments)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.bin
    COMMAND ${CMAKE_SIZE} -A -x $<TARGET_FILE:${name}>
    VERBATIM)
endfunction()

# The application: its routines (also linked by test images that run its passes) and its main.
set(APP_ROUTINES ${CMAKE_SOURCE_DIR}/app/single_ended.cpp)
firmware_image(speed_control ${APP_ROUTINES} app/main.cpp)

# Further images (examples, test images, benchmarks) live in folders with their own firmware.cmake.
file(GLOB extra_images CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/examples/*/firmware.cmake ${CMAKE_SOURCE_DIR}/tests/images/*/firmware.cmake
  ${CMAKE_SOURCE_DIR}/bench/*/firmware.cmake)
foreach(f ${extra_images})
  include(${f})
endforeach()
