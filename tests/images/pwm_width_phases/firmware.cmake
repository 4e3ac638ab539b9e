# Test image: PWM widths changed to 0 and back at every phase of the counter
# (tests/system/test_pwm_width_phases.py).
firmware_image(pwm_width_phases ${CMAKE_SOURCE_DIR}/tests/images/pwm_width_phases/main.cpp)
