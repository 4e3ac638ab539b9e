# The diagram reader on arbitrary text, and the board's nets built from what it accepts.
find_package(nlohmann_json 3 REQUIRED)
file(GLOB parts_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/parts/*.cpp)
add_library(parts_fuzz_lib STATIC ${parts_fuzz_sources})
target_include_directories(parts_fuzz_lib PUBLIC ${CMAKE_SOURCE_DIR}/sim)
target_link_libraries(parts_fuzz_lib PUBLIC nlohmann_json::nlohmann_json)
fuzz_target(diagram_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagram_fuzz.cpp LIBS parts_fuzz_lib)
