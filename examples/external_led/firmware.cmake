# Example: an external button on PA6 (to GND, internal pull-up) lights an external LED on PA7.
firmware_image(external_led ${CMAKE_SOURCE_DIR}/examples/external_led/main.cpp)
