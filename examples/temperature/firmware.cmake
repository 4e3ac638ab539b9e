# Example: timer 0 triggers ADC0 once a second; the die temperature and AIN0 are printed on UART0.
firmware_image(temperature ${CMAKE_SOURCE_DIR}/examples/temperature/main.cpp)
