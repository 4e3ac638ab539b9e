// `boardsim --gdb PORT`: the board as a GDB remote target over TCP (one debugger connection).
// The core starts halted before the reset handler's first instruction; simulated time stands
// still while it is halted, and runs in slices while the debugger lets it go, so that an
// interrupt (0x03) stops it within a slice. The console keeps working either way.
// Vector catch is on: entering a fault handler or locking up stops the core.
// The connection ends with D (detach), k (kill) or a disconnect; the run then goes on to
// --seconds if given, or ends. Reaching --seconds while the debugger lets the core run is
// reported as the program's exit; the connection stays until the debugger ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "board/board.h"

namespace boardsim {

struct GdbServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (printed)
  std::optional<Picos> end;  // --seconds
  bool realtime = false;     // pace simulated time to wall time while the core runs
};

// What the server needs from the rest of the run.
struct GdbHostSide {
  std::function<void()> service;            // console out and serial in, halted or not
  std::function<Picos(Picos)> next_event;   // the run slice's end, no later than a host event
  std::function<void()> events_due;         // apply host events (injections) due by now
  std::function<bool()> stop_requested;     // SIGINT/SIGTERM to the simulator
  std::function<std::string()> stats;       // `monitor stats`
  std::function<void(bool)> mute_log;       // around the debugger's own memory accesses
};

class GdbServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Serves one debugger connection; returns why the run ended ("detach", "kill", "disconnect",
// "time", "signal"). Throws GdbServerError when the address cannot be listened on.
std::string serve_gdb(Board& board, const GdbServerOptions& options, GdbHostSide& host, std::ostream& err);

}  // namespace boardsim
