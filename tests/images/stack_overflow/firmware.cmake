# Test image: unbounded recursion that runs the stack off the bottom of SRAM
# (tests/system/test_proof_faults.py).
firmware_image(stack_overflow ${CMAKE_SOURCE_DIR}/tests/images/stack_overflow/main.cpp)
