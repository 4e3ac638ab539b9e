// Typed access to the chip's memory-mapped registers.
//
// Every register is a 32-bit word at a fixed address. Drivers name registers and fields with the
// constexpr descriptions below instead of casting integers to pointers all over the place. In the
// host build (DRIVERS_REGISTER_SEAM defined) the accesses go to two functions that a test links in,
// so a driver's register sequence can be recorded and checked without the chip.
#pragma once

#include <cstdint>

#if defined(DRIVERS_REGISTER_SEAM)
extern "C" std::uint32_t hw_register_read(std::uint32_t address);
extern "C" void hw_register_write(std::uint32_t address, std::uint32_t value);
#endif

namespace hw {

struct Reg {
  std::uint32_t address;

  [[nodiscard]] std::uint32_t read() const {
#if defined(DRIVERS_REGISTER_SEAM)
    return hw_register_read(address);
#else
    return *reinterpret_cast<volatile std::uint32_t*>(address);
#endif
  }

  void write(std::uint32_t value) const {
#if defined(DRIVERS_REGISTER_SEAM)
    hw_register_write(address, value);
#else
    *reinterpret_cast<volatile std::uint32_t*>(address) = value;
#endif
  }

  void set_bits(std::uint32_t mask) const { write(read() | mask); }
  void clear_bits(std::uint32_t mask) const { write(read() & ~mask); }
  void modify(std::uint32_t clear_mask, std::uint32_t set_mask) const {
    write((read() & ~clear_mask) | set_mask);
  }
  [[nodiscard]] bool any(std::uint32_t mask) const { return (read() & mask) != 0; }
};

// The register at `offset` in the block at `base`, for blocks whose base is a run-time value.
constexpr Reg at(std::uint32_t base, std::uint32_t offset) { return Reg{base + offset}; }

// A bit field [Hi:Lo] of a register.
template <unsigned Hi, unsigned Lo>
struct Field {
  static_assert(Hi >= Lo && Hi < 32, "field out of the register");
  static constexpr unsigned lo = Lo;
  static constexpr std::uint32_t mask =
      (Hi - Lo == 31) ? 0xFFFFFFFFu : (((1u << (Hi - Lo + 1)) - 1u) << Lo);
  static constexpr std::uint32_t get(std::uint32_t reg) { return (reg & mask) >> Lo; }
  static constexpr std::uint32_t put(std::uint32_t value) { return (value << Lo) & mask; }
};

template <unsigned N>
inline constexpr std::uint32_t bit = 1u << N;

}  // namespace hw
