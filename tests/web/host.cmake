# The browser front end's tests: its HTTP API against a running `boardsim --web` (Python, standard
# library), and the page in headless Debian chromium driven by playwright-core from the build
# tree's npm install (node's test runner). The screenshot is kept in build/host/test-artifacts.
set(WEB_TEST_ENV
  "BOARDSIM=${CMAKE_BINARY_DIR}/sim/boardsim"
  "FIRMWARE_DIR=${FIRMWARE_DIR}"
  "WEB_ROOT=${BOARDSIM_WEB_ROOT}"
  "ARTIFACT_DIR=${CMAKE_BINARY_DIR}/test-artifacts")
add_test(NAME web_api COMMAND ${Python3_EXECUTABLE} -m unittest -v test_api
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/web)
find_program(NODE node REQUIRED)
add_test(NAME web_page COMMAND ${NODE} --test page.test.mjs WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/web)
set_tests_properties(web_api web_page PROPERTIES ENVIRONMENT "${WEB_TEST_ENV}" TIMEOUT 300)
