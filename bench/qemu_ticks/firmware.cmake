# The QEMU tick reference (scripts/bench-sim): SysTick at 1 kHz and WFI on QEMU's lm3s6965evb,
# its own start-up and vectors (bench/qemu_ticks/main.cpp), Cortex-M3 code.
set(QEMU_TICKS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_executable(qemu_ticks ${QEMU_TICKS_DIR}/main.cpp)
set_target_properties(qemu_ticks PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${QEMU_TICKS_DIR}/qemu_ticks.ld)
target_compile_options(qemu_ticks PRIVATE ${FIRMWARE_WARNINGS} -mcpu=cortex-m3 -mfloat-abi=soft -O2
  ${FIRMWARE_DEBUG_FLAGS} -ffreestanding -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)
target_link_options(qemu_ticks PRIVATE -mcpu=cortex-m3 -mfloat-abi=soft -T${QEMU_TICKS_DIR}/qemu_ticks.ld
  -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/qemu_ticks.map -Wl,--no-warn-rwx-segments)
