// The compute benchmark (scripts/bench-sim): `compute_rounds` rounds of every kernel, then the
// checksum of all of them is handed to the board part, which reports it and ends the run. The same
// kernels run on the board simulator (board_sim.cpp) and on QEMU's mps2-an386 (board_qemu.cpp), so
// the two can be timed on the same work.
#include <stdint.h>

#include "bench/compute/board.h"
#include "bench/compute/kernels.h"

// How many rounds to run: a word in flash of its own, which the benchmark script rewrites in a copy
// of the image.
extern "C" __attribute__((used, section(".rodata.compute_rounds"))) const uint32_t compute_rounds = 16;

int main() {
  // Read through a pointer the compiler cannot see through, so the default is not folded in.
  const uint32_t* where = &compute_rounds;
  __asm volatile("" : "+r"(where));
  const uint32_t rounds = *where;
  uint32_t checksum = 0;
  for (uint32_t r = 0; r < rounds; ++r) {
    const uint32_t result = compute::run_round(r);
    const uint8_t bytes[4] = {static_cast<uint8_t>(result), static_cast<uint8_t>(result >> 8),
                              static_cast<uint8_t>(result >> 16), static_cast<uint8_t>(result >> 24)};
    checksum = compute::crc32_update(checksum, bytes, 4);
  }
  compute_board::report(rounds, checksum);
  compute_board::finish();
}
