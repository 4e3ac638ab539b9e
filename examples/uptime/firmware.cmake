# Example: SysTick at 1 kHz, WFI between ticks, the uptime printed every second.
firmware_image(uptime ${CMAKE_SOURCE_DIR}/examples/uptime/main.cpp)
