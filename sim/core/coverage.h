// Which halfwords of flash the core has executed, for firmware coverage. Filled from unicorn's
// block hook, only when coverage was asked for: a translated block that starts runs to its end
// unless a fault or a host stop cuts it short, so a block counts as executed when it is entered
// (a cut-short block marks the rest of itself; the loss is at most the tail of one block per
// fault). Code outside flash is not recorded.
#pragma once

#include <cstdint>
#include <vector>

namespace boardsim {

class ExecutedCode {
 public:
  explicit ExecutedCode(std::uint32_t flash_size) : bits_((flash_size / 2 + 63) / 64, 0), halfwords_(flash_size / 2) {}
  void mark(std::uint32_t address, std::uint32_t size) {
    for (std::uint32_t h = address / 2, end = (address + size + 1) / 2; h < end && h < halfwords_; ++h)
      bits_[h / 64] |= std::uint64_t{1} << (h % 64);
  }
  // Whether the halfword at `address` (the first of an instruction) ran.
  bool ran(std::uint32_t address) const {
    const std::uint32_t h = address / 2;
    return h < halfwords_ && ((bits_[h / 64] >> (h % 64)) & 1) != 0;
  }
  // Whether any halfword in [begin, end) ran.
  bool any_ran(std::uint32_t begin, std::uint32_t end) const {
    for (std::uint32_t a = begin & ~1u; a < end; a += 2)
      if (ran(a)) return true;
    return false;
  }

 private:
  std::vector<std::uint64_t> bits_;
  std::uint32_t halfwords_;
};

}  // namespace boardsim
