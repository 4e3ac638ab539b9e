// `boardsim --web PORT IMAGE.elf`: the board served to a browser page until SIGINT/SIGTERM (or
// the simulated time given by --seconds). Prints the page's address on `err` once it listens.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "board/board.h"

namespace boardsim::web {

struct WebOptions {
  std::string address = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string root;  // the page and its libraries; empty: the build tree's
  double ain0_volts = 0.0;  // kAin0DefaultVolts: the run passes it
  std::string image;  // the image's path, whose file name the page shows
  std::optional<Picos> end;
};

// Recent edges each pin keeps for the trace and the VCD download (about 6 s of a 40 kHz PWM).
inline constexpr std::size_t kPinHistoryEdges = std::size_t{1} << 19;

// 0 after a normal end; 2 when the page files are missing or the address cannot be bound.
int serve_web(Board& board, const WebOptions& options, const std::function<bool()>& stop, std::ostream& err);

}  // namespace boardsim::web
