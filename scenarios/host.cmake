# One CTest entry per scenario file: scenarios/IMAGE/NAME.yaml runs against the firmware build's
# IMAGE.elf (`make scenarios` runs them all at once with a JUnit report).
file(GLOB SCENARIO_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scenarios/*/*.yaml)
foreach(scenario_file ${SCENARIO_FILES})
  get_filename_component(name ${scenario_file} NAME_WE)
  get_filename_component(folder ${scenario_file} DIRECTORY)
  get_filename_component(image ${folder} NAME)
  add_test(NAME scenario_${image}_${name}
    COMMAND ${CMAKE_BINARY_DIR}/sim/boardsim --scenario ${scenario_file} ${FIRMWARE_DIR}/${image}.elf)
  set_tests_properties(scenario_${image}_${name} PROPERTIES TIMEOUT 300)
endforeach()
