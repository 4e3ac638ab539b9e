# Example: the RGB LED (PF1-PF3) through its eight colours, one every 500 ms from SysTick.
firmware_image(rgb_blinky ${CMAKE_SOURCE_DIR}/examples/rgb_blinky/main.cpp)
