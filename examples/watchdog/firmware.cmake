# Example: watchdog 0 resets a stuck loop; the reset cause (RESC) is printed after the reset.
firmware_image(watchdog ${CMAKE_SOURCE_DIR}/examples/watchdog/main.cpp)
