# Example: two tasks on the process stack, switched by PendSV from the SysTick handler.
firmware_image(two_tasks ${CMAKE_SOURCE_DIR}/examples/two_tasks/main.cpp)
