# The console's fuzz targets, each against the console and the recording driver fake.
add_library(console_fuzz STATIC ${CMAKE_SOURCE_DIR}/console/uartstdio.cpp
            ${CMAKE_SOURCE_DIR}/tests/fake/driver_fake.cpp)

fuzz_target(printf_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/printf_fuzz.cpp LIBS console_fuzz)
fuzz_target(gets_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gets_fuzz.cpp LIBS console_fuzz)

# The simulator's ELF reader, which depends on nothing else.
add_library(elf_image_fuzz_lib STATIC ${CMAKE_SOURCE_DIR}/sim/image/elf_image.cpp)
target_include_directories(elf_image_fuzz_lib PUBLIC ${CMAKE_SOURCE_DIR}/sim)
fuzz_target(elf_image_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/elf_image_fuzz.cpp LIBS elf_image_fuzz_lib)
