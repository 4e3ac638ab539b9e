# Benchmark image: a delay loop polling SysTick's COUNTFLAG (scripts/bench-sim).
firmware_image(systick_delay ${CMAKE_SOURCE_DIR}/tests/images/systick_delay/main.cpp)
