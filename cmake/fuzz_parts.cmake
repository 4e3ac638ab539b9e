# The fuzz targets' declarations: every fuzz.cmake under tests/ or sim/, each with fuzz_target()
# calls. The fuzz build (cmake/fuzz.cmake) includes them; the host build reads the targets' names
# from them to give each target's fixed-seed run a CTest entry of its own (tests/fuzz/host.cmake).
file(GLOB_RECURSE FUZZ_PARTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/fuzz.cmake ${CMAKE_SOURCE_DIR}/sim/fuzz.cmake)
list(FILTER FUZZ_PARTS INCLUDE REGEX "/fuzz\\.cmake$")
list(SORT FUZZ_PARTS)

# fuzz_target_names(OUT): the NAME of every fuzz_target(NAME ...) call in FUZZ_PARTS, in order.
function(fuzz_target_names out)
  set(names)
  foreach(part ${FUZZ_PARTS})
    file(STRINGS ${part} calls REGEX "^[ \t]*fuzz_target\\(")
    foreach(call ${calls})
      string(REGEX REPLACE "^[ \t]*fuzz_target\\([ \t]*([A-Za-z0-9_]+).*" "\\1" name "${call}")
      list(APPEND names ${name})
    endforeach()
  endforeach()
  # A new call in a part already there changes the list as well.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FUZZ_PARTS})
  set(${out} ${names} PARENT_SCOPE)
endfunction()
