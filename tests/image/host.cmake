# Checks of the built firmware image (run after `make firmware`).
add_test(NAME image_checks
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_image
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/image)
set_tests_properties(image_checks PROPERTIES ENVIRONMENT "FIRMWARE_DIR=${FIRMWARE_DIR}")
