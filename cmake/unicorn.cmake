# The CPU engine: unicorn 2.1.1, linked statically from the libunicorn.a of Debian 13's
# libunicorn-dev, which scripts/setup fetches (pinned by version and SHA-256) and unpacks into a
# cache. Defines the imported target unicorn::static.
set(BOARDSIM_UNICORN_VERSION 2.1.1-2+b2)
if(DEFINED ENV{BOARDSIM_CACHE})
  set(boardsim_cache $ENV{BOARDSIM_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(boardsim_cache $ENV{XDG_CACHE_HOME}/boardsim)
else()
  set(boardsim_cache $ENV{HOME}/.cache/boardsim)
endif()
set(UNICORN_ROOT ${boardsim_cache}/unicorn-${BOARDSIM_UNICORN_VERSION} CACHE PATH
    "unpacked libunicorn-dev ${BOARDSIM_UNICORN_VERSION} (scripts/setup)")
set(UNICORN_STATIC_LIBRARY ${UNICORN_ROOT}/usr/lib/x86_64-linux-gnu/libunicorn.a)
set(UNICORN_INCLUDE_DIR ${UNICORN_ROOT}/usr/include)
if(NOT EXISTS ${UNICORN_STATIC_LIBRARY} OR NOT EXISTS ${UNICORN_INCLUDE_DIR}/unicorn/unicorn.h)
  message(FATAL_ERROR "unicorn ${BOARDSIM_UNICORN_VERSION} not found under ${UNICORN_ROOT}: "
                      "run scripts/setup (or set UNICORN_ROOT)")
endif()
find_package(Threads REQUIRED)
add_library(unicorn::static STATIC IMPORTED)
set_target_properties(unicorn::static PROPERTIES
  IMPORTED_LOCATION ${UNICORN_STATIC_LIBRARY}
  # An imported target's headers come in with -isystem, searched before /usr/include, so Debian
  # 12's own unicorn headers (if installed) are never picked up.
  INTERFACE_INCLUDE_DIRECTORIES ${UNICORN_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
