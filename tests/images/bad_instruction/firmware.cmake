# Test image: the speed controller's set-up and passes, then an undefined instruction at a point the
# system tests choose (tests/system/test_proof_faults.py).
firmware_image(bad_instruction ${CMAKE_SOURCE_DIR}/tests/images/bad_instruction/main.cpp)
