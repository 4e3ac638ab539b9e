// What the front ends say about a guest that faulted: one line naming the fault (the CFSR and
// HFSR bits decoded), the instruction it was raised at and the handler the core parked in, and the
// same as statistics. A run that ends locked up or parked in a handler after a fault ends with
// kExitGuestFault unless the caller expected it; a fault whose handler returned does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "frontends/json_writer.h"

namespace boardsim {

inline constexpr int kExitGuestFault = 3;

// The set bits' names, e.g. {"UNDEFINSTR"} for 0x10000.
std::vector<std::string> cfsr_bit_names(std::uint32_t cfsr);
std::vector<std::string> hfsr_bit_names(std::uint32_t hfsr);

// True when the core raised a fault or locked up during the run.
bool guest_faulted(const Board& board);
// True when the run ends with the core locked up, or parked in the spin of a handler after a
// fault: a fault whose handler returned is logged and counted, not a failure.
bool guest_failed(const Board& board);
// "guest fault: UsageFault (CFSR 0x00010000 UNDEFINSTR; HFSR 0x40000000 FORCED) at pc 0x1a2
// in ExecuteUndefined; parked in FaultISR", or a lockup's reason; nothing if there was no fault.
// The first fault as it was taken (its status registers then, not now), what became of it, and
// with several faults or resets, how many, and where the core ended.
std::optional<std::string> fault_line(const Board& board);
// {"faults": n, "first_fault": {...} or null, "fault_line", "faults_returned", "fault_list": [each
// fault as taken: status, BFAR, handler, cycle, resets before it, outcome]} for the statistics.
void add_fault_stats(JsonObject& stats, const Board& board);

}  // namespace boardsim
