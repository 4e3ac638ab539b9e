// The compute benchmark on the board simulator: the checksum is left in `compute_result`, and the
// run ends at `compute_done`, where the benchmark script stops the simulator (`--break-at`) and
// reads the word (`--dump-sram`).
#include "bench/compute/board.h"

extern "C" {
__attribute__((used)) volatile uint32_t compute_result;
__attribute__((used)) volatile uint32_t compute_result_rounds;
[[noreturn]] __attribute__((naked, noinline)) void compute_done() { __asm volatile("1: b 1b"); }
}

namespace compute_board {

void report(uint32_t rounds, uint32_t checksum) {
  compute_result_rounds = rounds;
  compute_result = checksum;
}

void finish() { compute_done(); }

}  // namespace compute_board
