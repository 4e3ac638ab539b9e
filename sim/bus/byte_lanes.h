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

// A bus access of `size` bytes at `offset` to a block of 32-bit registers, carried out on the
// whole register it falls in: `read_register(reg)` returns the register's word, of which `value`
// gets the accessed bytes; `write_register(reg, bits, mask)` takes the written bytes in place and
// the mask of those bits. An access byte_lanes refuses is reported to `refuse` and otherwise
// ignored (a read gives 0). Always true: such a block never faults.
template <typename ReadRegister, typename Refuse>
bool read_lanes(std::uint32_t offset, unsigned size, std::uint32_t& value, ReadRegister&& read_register,
                Refuse&& refuse) {
  value = 0;
  const auto lanes = byte_lanes(offset, size);
  if (!lanes) {
    refuse();
    return true;
  }
  value = lanes->extract(read_register(lanes->reg));
  return true;
}

template <typename WriteRegister, typename Refuse>
bool write_lanes(std::uint32_t offset, unsigned size, std::uint32_t value, WriteRegister&& write_register,
                 Refuse&& refuse) {
  const auto lanes = byte_lanes(offset, size);
  if (!lanes) {
    refuse();
    return true;
  }
  write_register(lanes->reg, lanes->place(value), lanes->mask);
  return true;
}

}  // namespace boardsim
