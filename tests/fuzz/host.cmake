# The fuzz targets, built with clang by scripts/fuzz; a fixed-seed run is part of the test suite.
file(GLOB FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
if(FUZZ_TARGETS)
  add_test(NAME fuzz_short COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz short)
  set_tests_properties(fuzz_short PROPERTIES TIMEOUT 900)
endif()
