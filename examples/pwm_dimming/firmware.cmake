# Example: the RGB LED breathing, dimmed by PWM module 1 (M1PWM5-7 on PF1-PF3).
firmware_image(pwm_dimming ${CMAKE_SOURCE_DIR}/examples/pwm_dimming/main.cpp)
