// What the compute benchmark needs from the board it runs on.
#pragma once

#include <stdint.h>

namespace compute_board {

// Makes the result known to whoever runs the benchmark.
void report(uint32_t rounds, uint32_t checksum);
// Ends the run (or parks the core where the runner stops it).
[[noreturn]] void finish();

}  // namespace compute_board
