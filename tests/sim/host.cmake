# The simulator's tests, mirroring its layers. The models, instruments, parts and the GDB protocol layers
# are tested alone, with no CPU emulator linked (sim_model_tests); the core, board and front ends
# in sim_tests.
file(GLOB SIM_MODEL_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/sim/image/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/models/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/instruments/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/debug/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/parts/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/bus/sim_log_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/bus/counter_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/bus/register_collection_test.cpp)
add_executable(sim_model_tests ${SIM_MODEL_TEST_SOURCES})
target_compile_options(sim_model_tests PRIVATE ${HOST_WARNINGS})
target_include_directories(sim_model_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/sim)
target_link_libraries(sim_model_tests PRIVATE GTest::gtest_main boardsim_models boardsim_instruments
                      boardsim_parts boardsim_image boardsim_debug boardsim_bus)
gtest_discover_tests(sim_model_tests DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)

file(GLOB SIM_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/sim/bus/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/core/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/board/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/frontends/*_test.cpp)
list(REMOVE_ITEM SIM_TEST_SOURCES ${CMAKE_SOURCE_DIR}/tests/sim/bus/sim_log_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/sim/bus/counter_test.cpp ${CMAKE_SOURCE_DIR}/tests/sim/bus/register_collection_test.cpp)
add_executable(sim_tests ${SIM_TEST_SOURCES})
target_compile_options(sim_tests PRIVATE ${HOST_WARNINGS})
target_include_directories(sim_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/sim)
target_link_libraries(sim_tests PRIVATE GTest::gtest_main boardsim_frontends)
# The examples' images, for the tests that drive their pins from the host (make firmware builds them).
target_compile_definitions(sim_tests PRIVATE FIRMWARE_DIR="${FIRMWARE_DIR}")
gtest_discover_tests(sim_tests DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)

# The layers' dependency direction, checked on the sources.
add_test(NAME sim_layout COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/sim/check_layout.py
         ${CMAKE_SOURCE_DIR})

# The scenario format (parser, JUnit writer) alone: no board, no CPU emulator.
file(GLOB SCENARIO_FORMAT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/sim/frontends/scenario/*_test.cpp)
add_executable(scenario_format_tests ${SCENARIO_FORMAT_TEST_SOURCES})
target_compile_options(scenario_format_tests PRIVATE ${HOST_WARNINGS})
target_link_libraries(scenario_format_tests PRIVATE GTest::gtest_main boardsim_scenario_format)
target_compile_definitions(scenario_format_tests PRIVATE SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(scenario_format_tests DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)

# Results identical to the references recorded from the frozen images in tests/sim/golden/images,
# and accelerated runs identical to stepped ones. Re-record after a deliberate change of results
# with `make record-golden`.
add_test(NAME sim_golden COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/sim/golden/golden.py check
         $<TARGET_FILE:boardsim>)
set_tests_properties(sim_golden PROPERTIES TIMEOUT 900)
