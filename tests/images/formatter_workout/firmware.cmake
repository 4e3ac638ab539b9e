# Benchmark image: every directive of the console formatter once, for the stack high-water mark
# (scripts/bench).
firmware_image(formatter_workout ${CMAKE_SOURCE_DIR}/tests/images/formatter_workout/main.cpp)
