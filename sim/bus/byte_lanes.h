// Byte and halfword accesses to a block of 32-bit registers: which register, and which of its
// bits, an access of `size` bytes at `offset` touches. Shared by the models that accept sub-word
// accesses the way the chip's bus does.
#pragma once

#include <cstdint>
#include <optional>

namespace boardsim {

struct ByteLanes {
  std::uint32_t reg;    // the register's offset (word-aligned)
  unsigned shift;       // the access's first bit inside the register
  std::uint32_t mask;   // the bits the access covers, in place

  std::uint32_t extract(std::uint32_t word) const { return (word & mask) >> shift; }
  std::uint32_t place(std::uint32_t value) const { return (value << shift) & mask; }
};

// Nothing for a size other than 1, 2 or 4 bytes, or an access not aligned to its size.
inline std::optional<ByteLanes> byte_lanes(std::uint32_t offset, unsigned size) {
  if ((size != 1 && size != 2 && size != 4) || offset % size != 0) return std::nullopt;
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t bits = size == 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
  return ByteLanes{offset & ~3u, shift, bits << shift};
}

}  // namespace boardsim
