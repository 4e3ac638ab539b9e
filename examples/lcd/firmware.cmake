# Example: a 16x2 character LCD (HD44780) on port B in 4-bit mode: two lines and a CGRAM character.
firmware_image(lcd ${CMAKE_SOURCE_DIR}/examples/lcd/main.cpp)
