// The command-line front end's run: load the image, build the board, drive it in slices around
// the host-side events (end of run, injections, real-time pacing, serial input polls), and write
// the outputs (console bytes, VCD, MMIO trace, statistics, register dump).
//
// With --gdb the board is served to a debugger first (gdb_server.h).
// Exit status: 0 after a normal end (time reached, breakpoint, SIGINT/SIGTERM, stdout closed by
// its reader, the debugger's detach or kill); 2 for a bad argument, a missing or malformed ELF, an image with no vector table, an
// unknown symbol, an output that is an input or another output, or an output that cannot be
// written, stdout included (one line on `err` naming the problem; the files the run would have
// replaced stay as they were); 3 (kExitGuestFault) when the guest faulted or locked up, with one
// line naming the fault, unless the options expect it (--expect-fault).
// Inputs are all read and checked before any output is opened; outputs are written to temporary
// files beside their paths and renamed into place once every write succeeded.
#pragma once

#include <ostream>

#include "board/board.h"
#include "frontends/cli_options.h"
#include "frontends/json_writer.h"

namespace boardsim {

int run_simulator(const CliOptions& options, std::ostream& err);

// What the statistics need beyond the board itself.
struct RunSummary {
  double wall_seconds = 0;
  std::string end_reason;  // "time", "signal", "breakpoint", "stdout-closed", "detach", "kill", "disconnect"
  std::uint64_t guest_errors = 0, unimplemented = 0;
  std::uint64_t injections_applied = 0;
  std::vector<std::pair<std::string, std::uint32_t>> profiled;  // symbol, entry address
};

JsonObject board_stats(Board& board, const RunSummary& run);
// Core registers, CPACR, fault status and chosen SRAM words (address, count) at the present time.
JsonObject register_dump(Board& board, const std::vector<std::pair<std::uint32_t, unsigned>>& sram_words);

}  // namespace boardsim
