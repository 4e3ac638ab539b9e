# Example: line input on the console (UARTgets, UARTgetc) with the formatter printing what came in.
firmware_image(console_echo ${CMAKE_SOURCE_DIR}/examples/console_echo/main.cpp)
