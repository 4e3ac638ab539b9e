// The bit-band aliases of SRAM (0x22000000, 32 bytes of alias per byte of 0x20000000-0x20007FFF)
// and of the peripheral region (0x42000000 for 0x40000000-0x400FFFFF): alias word n addresses
// bit n % 8 of byte n / 8. A read of the alias reads the target and returns the bit (0 or 1); a
// write reads the target, changes the bit to bit 0 of the value and writes it back, both with the
// size of the alias access, so a peripheral sees an ordinary read and write of its register.
#pragma once

#include <cstdint>

namespace boardsim::bit_band {

inline constexpr std::uint32_t kSramAlias = 0x2200'0000, kSramAliasSize = 0x8000 * 32;
inline constexpr std::uint32_t kPeripheralAlias = 0x4200'0000, kPeripheralAliasSize = 0x10'0000 * 32;
inline constexpr std::uint32_t kSramRegion = 0x2000'0000, kPeripheralRegion = 0x4000'0000;

struct Target {
  std::uint32_t address = 0;  // aligned to the access size
  unsigned bit = 0;           // within the `size`-byte value at `address`
};

constexpr bool in_alias(std::uint32_t a) {
  return (a >= kSramAlias && a - kSramAlias < kSramAliasSize) ||
         (a >= kPeripheralAlias && a - kPeripheralAlias < kPeripheralAliasSize);
}

constexpr Target target(std::uint32_t alias, unsigned size) {
  const bool sram = alias < kPeripheralAlias;
  const std::uint32_t offset = alias - (sram ? kSramAlias : kPeripheralAlias);
  const std::uint32_t byte = (sram ? kSramRegion : kPeripheralRegion) + offset / 32;
  const unsigned bit = (offset / 4) % 8;
  const std::uint32_t lane = byte & (size - 1);
  return Target{byte - lane, bit + 8 * lane};
}

}  // namespace boardsim::bit_band
