# Example: SW1/SW2 by edge interrupt (PF0 unlocked first) stepping the RGB LED's colour, debounced.
firmware_image(buttons ${CMAKE_SOURCE_DIR}/examples/buttons/main.cpp)
