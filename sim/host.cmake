# The board simulator, one library per layer. A layer links only the layers below it, and
# tests/sim/check_layout.py fails the build's tests if a source includes a header from a layer
# above its own:
#   bus          model interface, memory bus, register-block helpers, the log
#   image        the ELF reader                                         -> bus (its hex format)
#   debug        the GDB remote protocol: packets, commands on a target interface (no dependency)
#   models       the peripheral models                                  -> bus
#   instruments  VCD writer, pin monitor                                -> bus
#   parts        parts wired to the board's pins, their nets, the diagram file -> bus
#   core         the CPU on unicorn, SCS, exceptions, instruction timing -> bus, image
#   board        the one place that wires the chip and the board        -> core, models, instruments
#   frontends    command line, make run's terminal UI, serial port, GDB server -> board, debug
#     web/       the browser front end (cpp-httplib), its page from web/
#     scenario/  the scenario format (parser, JUnit; no unicorn) and its runner
# bus, image, debug, models, instruments, parts and the scenario format build and test without unicorn.
find_package(PkgConfig REQUIRED)
include(${CMAKE_SOURCE_DIR}/cmake/unicorn.cmake)
pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)

# boardsim_layer(NAME FOLDER [DEPENDS libs...]): every .cpp of sim/FOLDER but the program mains.
function(boardsim_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 L "" "" "DEPENDS")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(main|run_main)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR}/sim)
  if(sources)
    target_compile_options(${name} PRIVATE ${HOST_WARNINGS})
  endif()
  if(L_DEPENDS)
    target_link_libraries(${name} ${scope} ${L_DEPENDS})
  endif()
endfunction()

boardsim_layer(boardsim_bus bus)
boardsim_layer(boardsim_image image DEPENDS boardsim_bus PkgConfig::LIBDW)
boardsim_layer(boardsim_debug debug)
boardsim_layer(boardsim_models models DEPENDS boardsim_bus)
boardsim_layer(boardsim_instruments instruments DEPENDS boardsim_bus)
# Parts and the diagram file (nlohmann-json reads it).
find_package(nlohmann_json 3 REQUIRED)
boardsim_layer(boardsim_parts parts DEPENDS boardsim_bus nlohmann_json::nlohmann_json)
boardsim_layer(boardsim_core core DEPENDS boardsim_bus boardsim_image unicorn::static PkgConfig::CAPSTONE)
boardsim_layer(boardsim_board board DEPENDS boardsim_core boardsim_models boardsim_instruments boardsim_parts)
# The scenario format on its own, so that its parser is tested without the core.
add_library(boardsim_scenario_format STATIC
  ${CMAKE_SOURCE_DIR}/sim/frontends/scenario/parser.cpp ${CMAKE_SOURCE_DIR}/sim/frontends/scenario/junit.cpp)
target_include_directories(boardsim_scenario_format PUBLIC ${CMAKE_SOURCE_DIR}/sim)
target_compile_options(boardsim_scenario_format PRIVATE ${HOST_WARNINGS})
target_link_libraries(boardsim_scenario_format PUBLIC boardsim_bus PkgConfig::YAMLCPP)
boardsim_layer(boardsim_frontends frontends DEPENDS boardsim_board boardsim_parts boardsim_scenario_format boardsim_debug)
target_sources(boardsim_frontends PRIVATE
  ${CMAKE_SOURCE_DIR}/sim/frontends/scenario/runner.cpp ${CMAKE_SOURCE_DIR}/sim/frontends/scenario/command.cpp)

# The browser front end (`boardsim --web`): Debian's cpp-httplib (a compiled library) and
# nlohmann-json; the page and its libraries come from web/host.cmake into the build tree.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
file(GLOB web_frontend_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/frontends/web/*.cpp)
target_sources(boardsim_frontends PRIVATE ${web_frontend_sources})
target_link_libraries(boardsim_frontends PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
set(BOARDSIM_WEB_ROOT ${CMAKE_BINARY_DIR}/web)
target_compile_definitions(boardsim_frontends PRIVATE BOARDSIM_WEB_ROOT="${BOARDSIM_WEB_ROOT}")

# boardsim_program(NAME MAIN): an executable in build/host/sim.
function(boardsim_program name main)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/sim/frontends/${main})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sim)
  target_compile_options(${name} PRIVATE ${HOST_WARNINGS})
  target_link_libraries(${name} PRIVATE boardsim_frontends)
  # Resolve every shared-library symbol at start-up: with lazy binding the first call of each one
  # is resolved inside the run, across all the libraries the web front end brings in, and shows
  # in the run's own real-time factor.
  target_link_options(${name} PRIVATE -Wl,-z,now)
endfunction()

boardsim_program(boardsim main.cpp)
# The front end of `make run`: the console live in a terminal, or a scripted sweep without one.
boardsim_program(boardsim-run run_main.cpp)
