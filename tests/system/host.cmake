# System tests: the built firmware images run in the board simulator (Python, standard library,
# with sigrok-cli for the waveforms). One CTest entry per test file.
file(GLOB SYSTEM_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/system/test_*.py)
foreach(test_file ${SYSTEM_TESTS})
  get_filename_component(name ${test_file} NAME_WE)
  add_test(NAME system_${name}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/system)
  set_tests_properties(system_${name} PROPERTIES
    ENVIRONMENT "BOARDSIM=${CMAKE_BINARY_DIR}/sim/boardsim;FIRMWARE_DIR=${FIRMWARE_DIR}"
    TIMEOUT 1800)
endforeach()
