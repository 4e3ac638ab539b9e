# Example: the board's buttons by interrupt (SW1 and SW2 on falling edges) step the RGB LED's colour.
firmware_image(buttons ${CMAKE_SOURCE_DIR}/examples/buttons/main.cpp)
