// The data watchpoint and trace unit's cycle counter, 0xE0001000: CTRL (reset 0x40000000: four
// comparators, nothing enabled; CYCCNTENA writable) and CYCCNT, which counts core cycles while
// DEMCR.TRCENA and CTRL.CYCCNTENA are both set (not while the core sleeps), wrapping at 2^32.
// Lazy: the count is a base and the cycle it was taken at. TRCENA is looked at on each DWT
// access (firmware sets it before it enables the counter). Other DWT registers read 0 and ignore
// writes (logged by the core as unimplemented). Kept across a system reset, as the debug domain.
#pragma once

#include <cstdint>

namespace boardsim {

class Dwt {
 public:
  static constexpr std::uint32_t kBase = 0xE000'1000, kSize = 0x1000;
  static constexpr std::uint32_t kCtrl = 0x000, kCyccnt = 0x004;
  static constexpr std::uint32_t kCtrlReset = 0x4000'0000, kCycCntEna = 1u << 0;

  static bool owns(std::uint32_t address) { return address >= kBase && address - kBase < kSize; }
  static bool modelled(std::uint32_t offset) { return offset == kCtrl || offset == kCyccnt; }

  // `cycles`: the core's running cycle count (sleep excluded); `trace_enabled`: DEMCR.TRCENA.
  std::uint32_t read(std::uint32_t offset, std::uint64_t cycles, bool trace_enabled) {
    settle(cycles, trace_enabled);
    if (offset == kCtrl) return ctrl_;
    if (offset == kCyccnt) return count_;
    return 0;
  }
  void write(std::uint32_t offset, std::uint32_t value, std::uint64_t cycles, bool trace_enabled) {
    settle(cycles, trace_enabled);
    if (offset == kCtrl) ctrl_ = (ctrl_ & ~kCycCntEna) | (value & kCycCntEna);
    if (offset == kCyccnt) count_ = value;
    settle(cycles, trace_enabled);
  }

 private:
  void settle(std::uint64_t cycles, bool trace_enabled) {
    if (counting_) count_ += static_cast<std::uint32_t>(cycles - since_);
    since_ = cycles;
    counting_ = trace_enabled && (ctrl_ & kCycCntEna);
  }

  std::uint32_t ctrl_ = kCtrlReset, count_ = 0;
  std::uint64_t since_ = 0;
  bool counting_ = false;
};

}  // namespace boardsim
