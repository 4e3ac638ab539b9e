# The scenario parser (and the YAML library under it) on arbitrary text.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SCENARIO_FUZZ_YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
add_library(scenario_format_fuzz_lib STATIC ${CMAKE_SOURCE_DIR}/sim/frontends/scenario/parser.cpp)
target_include_directories(scenario_format_fuzz_lib PUBLIC ${CMAKE_SOURCE_DIR}/sim)
target_link_libraries(scenario_format_fuzz_lib PUBLIC PkgConfig::SCENARIO_FUZZ_YAMLCPP)
fuzz_target(scenario_parser_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/parser_fuzz.cpp LIBS scenario_format_fuzz_lib)
