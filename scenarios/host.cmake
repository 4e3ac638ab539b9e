# One CTest entry per scenario file: scenarios/IMAGE/NAME.yaml runs against the firmware build's
# IMAGE.elf (`make scenarios` runs them all at once with a JUnit report), with the parts of
# examples/IMAGE/diagram.json when the example has one. NAME.pending.yaml files wait for a model
# or a step the simulator does not have yet: they are not run.
file(GLOB SCENARIO_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scenarios/*/*.yaml)
list(FILTER SCENARIO_FILES EXCLUDE REGEX "\\.pending\\.yaml$")
foreach(scenario_file ${SCENARIO_FILES})
  get_filename_component(name ${scenario_file} NAME_WE)
  get_filename_component(folder ${scenario_file} DIRECTORY)
  get_filename_component(image ${folder} NAME)
  set(diagram_args)
  if(EXISTS ${CMAKE_SOURCE_DIR}/examples/${image}/diagram.json)
    set(diagram_args --diagram ${CMAKE_SOURCE_DIR}/examples/${image}/diagram.json)
  endif()
  add_test(NAME scenario_${image}_${name}
    COMMAND ${CMAKE_BINARY_DIR}/sim/boardsim --scenario ${scenario_file} ${diagram_args} ${FIRMWARE_DIR}/${image}.elf)
  set_tests_properties(scenario_${image}_${name} PROPERTIES TIMEOUT 300)
endforeach()
