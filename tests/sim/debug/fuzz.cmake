# The GDB protocol's packet and command layers, fuzzed without the simulator behind them.
add_library(gdb_protocol_fuzz STATIC ${CMAKE_SOURCE_DIR}/sim/debug/rsp_packet.cpp
            ${CMAKE_SOURCE_DIR}/sim/debug/gdb_session.cpp)
target_include_directories(gdb_protocol_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/sim)

fuzz_target(gdb_packet_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gdb_packet_fuzz.cpp LIBS gdb_protocol_fuzz)
