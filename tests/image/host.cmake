# Checks of the built firmware image (run after `make firmware`).
add_test(NAME image_checks
  COMMAND ${Python3_EXECUTABLE} -m unittest -v ${CMAKE_SOURCE_DIR}/tests/image/test_image.py)
set_tests_properties(image_checks PROPERTIES ENVIRONMENT "FIRMWARE_DIR=${FIRMWARE_DIR}")
