# Example: TIMER0-2 periodic interrupts toggling the LED pins PF1-PF3 at three rates.
firmware_image(blinky_timers ${CMAKE_SOURCE_DIR}/examples/blinky_timers/main.cpp)
