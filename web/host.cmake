# The browser page of `boardsim --web` and its libraries, laid out in the build tree, where the
# simulator serves them from (so the page works with no network): web/page/* copied, and the npm
# packages pinned by web/package-lock.json installed with `npm ci` (no browser download: the tests
# drive Debian's chromium).
find_program(NPM npm REQUIRED)
file(MAKE_DIRECTORY ${BOARDSIM_WEB_ROOT}/page)
add_custom_command(
  OUTPUT ${BOARDSIM_WEB_ROOT}/node_modules/.package-lock.json
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/web/package.json ${CMAKE_SOURCE_DIR}/web/package-lock.json
          ${BOARDSIM_WEB_ROOT}
  COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${BOARDSIM_WEB_ROOT}
  DEPENDS ${CMAKE_SOURCE_DIR}/web/package.json ${CMAKE_SOURCE_DIR}/web/package-lock.json
  COMMENT "npm ci: the page's libraries")
file(GLOB page_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/page/*)
set(page_outputs)
foreach(source ${page_sources})
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${BOARDSIM_WEB_ROOT}/page/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${BOARDSIM_WEB_ROOT}/page/${name}
    DEPENDS ${source})
  list(APPEND page_outputs ${BOARDSIM_WEB_ROOT}/page/${name})
endforeach()
add_custom_target(web_page ALL DEPENDS ${BOARDSIM_WEB_ROOT}/node_modules/.package-lock.json ${page_outputs})
