// The compute benchmark's work: integer, list, matrix, floating-point and CRC kernels, the same
// machine code on every board it is built for (one library, linked into each image).
#pragma once

#include <stdint.h>

namespace compute {

// One round of every kernel, its inputs drawn from `seed`; the result folds every kernel's output,
// so no round can be skipped or hoisted and a wrong instruction shows in the checksum.
uint32_t run_round(uint32_t seed);

// CRC-32 (reflected, polynomial 0xEDB88320), bit by bit, continuing from `crc`.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint32_t length);

}  // namespace compute
