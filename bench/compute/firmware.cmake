# The compute benchmark (scripts/bench-sim): the same kernels, built once at -O2, linked into an
# image for the board simulator (compute_sim.elf) and one for QEMU's mps2-an386 (compute_qemu.elf).
set(COMPUTE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(COMPUTE_FLAGS -O2 ${FIRMWARE_DEBUG_FLAGS} -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-use-cxa-atexit -ffunction-sections -fdata-sections
  -fno-tree-loop-distribute-patterns)

add_library(compute_kernels STATIC ${COMPUTE_DIR}/kernels.cpp ${COMPUTE_DIR}/main.cpp ${COMPUTE_DIR}/startup.cpp)
target_compile_options(compute_kernels PRIVATE ${FIRMWARE_WARNINGS} ${COMPUTE_FLAGS})
target_include_directories(compute_kernels PUBLIC ${CMAKE_SOURCE_DIR})

foreach(board sim qemu)
  add_executable(compute_${board} ${COMPUTE_DIR}/board_${board}.cpp)
  set_target_properties(compute_${board} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${COMPUTE_DIR}/compute.ld)
  target_compile_options(compute_${board} PRIVATE ${FIRMWARE_WARNINGS} ${COMPUTE_FLAGS})
  # The whole library: nothing refers to the vector table or main by name.
  target_link_libraries(compute_${board} PRIVATE -Wl,--whole-archive compute_kernels -Wl,--no-whole-archive)
  target_link_options(compute_${board} PRIVATE -T${COMPUTE_DIR}/compute.ld -Wl,--gc-sections
    -Wl,-Map=${CMAKE_BINARY_DIR}/compute_${board}.map -Wl,--no-warn-rwx-segments)
endforeach()
