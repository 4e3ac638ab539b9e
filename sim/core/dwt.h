// The data watchpoint and trace unit's cycle counter, 0xE0001000, its registers declared on a
// register collection ("dwt"): CTRL (reset 0x40000000: four comparators, a cycle counter and
// profiling counters present; CYCCNTENA counts, the other enables are stored only, logged once
// when set) and CYCCNT, which counts core cycles while DEMCR.TRCENA and CTRL.CYCCNTENA are both
// set (not while the core sleeps), wrapping at 2^32.
// Lazy: the count is a base and the cycle it was taken at, settled on every access. TRCENA is
// looked at on each DWT access (firmware sets it before it enables the counter).
// Not modelled: the profiling counters, PCSR, the comparators and the ID registers (declared,
// read 0, writes ignored, the first access logged once). Kept across a system reset, as the debug
// domain.
#pragma once

#include <cstdint>

#include "bus/register_collection.h"

namespace boardsim {

class Dwt {
 public:
  static constexpr std::uint32_t kBase = 0xE000'1000, kSize = 0x1000;
  static constexpr std::uint32_t kCtrl = 0x000, kCyccnt = 0x004;
  static constexpr std::uint32_t kCtrlReset = 0x4000'0000, kCycCntEna = 1u << 0;

  explicit Dwt(SimLog& log);

  static bool owns(std::uint32_t address) { return address >= kBase && address - kBase < kSize; }

  // A bus access at `offset`. `cycles`: the core's running cycle count (sleep excluded);
  // `trace_enabled`: DEMCR.TRCENA.
  bool read(std::uint32_t offset, unsigned size, std::uint64_t cycles, bool trace_enabled, std::uint32_t& value);
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, std::uint64_t cycles, bool trace_enabled);
  const RegisterCollection& registers() const { return regs_; }

 private:
  void settle(std::uint64_t cycles, bool trace_enabled);

  RegisterCollection regs_;
  std::uint32_t count_ = 0;
  std::uint64_t since_ = 0;
  bool counting_ = false;
};

}  // namespace boardsim
