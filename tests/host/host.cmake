# Host tests of the console, the application and the drivers, against fakes.
set(TEST_ROOT ${CMAKE_SOURCE_DIR})

# The recording fake of the driver operations.
add_library(fake_drivers STATIC ${TEST_ROOT}/tests/fake/driver_fake.cpp)
target_include_directories(fake_drivers PUBLIC ${TEST_ROOT})
target_compile_options(fake_drivers PRIVATE ${HOST_WARNINGS})

add_library(console_host STATIC ${TEST_ROOT}/console/uartstdio.cpp)
target_include_directories(console_host PUBLIC ${TEST_ROOT})
target_compile_options(console_host PRIVATE ${HOST_WARNINGS})

# The application; its main is renamed so the test can call it.
add_library(app_host STATIC ${TEST_ROOT}/app/single_ended.cpp)
target_include_directories(app_host PUBLIC ${TEST_ROOT})
target_compile_definitions(app_host PRIVATE main=single_ended_main)
target_compile_options(app_host PRIVATE ${HOST_WARNINGS})

# The drivers with their register accesses going through a recording register file.
add_library(drivers_host STATIC
  ${TEST_ROOT}/drivers/sysctl.cpp ${TEST_ROOT}/drivers/gpio.cpp ${TEST_ROOT}/drivers/uart.cpp
  ${TEST_ROOT}/drivers/adc.cpp ${TEST_ROOT}/drivers/pwm.cpp)
target_include_directories(drivers_host PUBLIC ${TEST_ROOT})
target_compile_definitions(drivers_host PUBLIC DRIVERS_REGISTER_SEAM)
target_compile_options(drivers_host PRIVATE ${HOST_WARNINGS})

function(host_test name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${HOST_WARNINGS})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)
endfunction()

host_test(console_test ${TEST_ROOT}/tests/host/console_test.cpp)
target_link_libraries(console_test PRIVATE console_host fake_drivers)

host_test(console_unconfigured_test ${TEST_ROOT}/tests/host/console_unconfigured_test.cpp)
target_link_libraries(console_unconfigured_test PRIVATE console_host fake_drivers)

host_test(console_input_test ${TEST_ROOT}/tests/host/console_input_test.cpp)
target_link_libraries(console_input_test PRIVATE console_host fake_drivers)

host_test(console_input_unconfigured_test
          ${TEST_ROOT}/tests/host/console_input_unconfigured_test.cpp)
target_link_libraries(console_input_unconfigured_test PRIVATE console_host fake_drivers)

host_test(app_test ${TEST_ROOT}/tests/host/app_test.cpp)
target_link_libraries(app_test PRIVATE app_host console_host fake_drivers)

if(EXISTS ${TEST_ROOT}/tests/host/drivers_test.cpp)
  host_test(drivers_test ${TEST_ROOT}/tests/host/drivers_test.cpp
            ${TEST_ROOT}/tests/host/register_file.cpp)
  target_link_libraries(drivers_test PRIVATE drivers_host)
endif()

# The console over the real drivers and the recording register file.
host_test(console_registers_test ${TEST_ROOT}/tests/host/console_registers_test.cpp
          ${TEST_ROOT}/tests/host/register_file.cpp)
target_link_libraries(console_registers_test PRIVATE console_host drivers_host)
