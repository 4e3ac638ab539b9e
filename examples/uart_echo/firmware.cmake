# Example: UART0 echo driven by its receive interrupts, through a ring buffer; WFI between them.
firmware_image(uart_echo ${CMAKE_SOURCE_DIR}/examples/uart_echo/main.cpp)
