/*
 * Keeps a 32-bit cycle counter behind a register bank without being called on every cycle. The
 * count is brought up to date only when something asks: each read or write passes in the core's
 * cycle total, and the cycles since the last call are added if counting was on over that stretch.
 * The remaining registers are defined as unmodelled.
 */
#include "core/dwt.h"

#include <string>

namespace boardsim {

Dwt::Dwt(SimLog& log) : regs_("dwt", log) {
  regs_.define(kCtrl, "CTRL", kCtrlReset)
      .field("NUMCOMP", 31, 28, Access::ReadOnly)
      .flag("NOTRCPKT", 27, Access::ReadOnly)
      .flag("NOEXTTRIG", 26, Access::ReadOnly)
      .flag("NOCYCCNT", 25, Access::ReadOnly)
      .flag("NOPRFCNT", 24, Access::ReadOnly)
      .flag("CYCEVTENA", 22, Access::Unmodelled)
      .flag("FOLDEVTENA", 21, Access::Unmodelled)
      .flag("LSUEVTENA", 20, Access::Unmodelled)
      .flag("SLEEPEVTENA", 19, Access::Unmodelled)
      .flag("EXCEVTENA", 18, Access::Unmodelled)
      .flag("CPIEVTENA", 17, Access::Unmodelled)
      .flag("EXCTRCENA", 16, Access::Unmodelled)
      .flag("PCSAMPLENA", 12, Access::Unmodelled)
      .field("SYNCTAP", 11, 10, Access::Unmodelled)
      .flag("CYCTAP", 9, Access::Unmodelled)
      .field("POSTINIT", 8, 5, Access::Unmodelled)
      .field("POSTPRESET", 4, 1, Access::Unmodelled)
      .flag("CYCCNTENA", 0, Access::ReadWrite);
  // The live count is in count_, not in the bank, so reads fetch it from there and a write copies
  // the bank's new value into it.
  regs_.define(kCyccnt, "CYCCNT", 0)
      .field("CYCCNT", 31, 0, Access::ReadWrite)
      .on_read([this](Picos) { return count_; })
      .on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) { count_ = regs_.value(kCyccnt); });
  // The profiling counters, the PC sample register and the comparators.
  const char* const counters[] = {"CPICNT", "EXCCNT", "SLEEPCNT", "LSUCNT", "FOLDCNT", "PCSR"};
  for (unsigned i = 0; i < 6; ++i) regs_.define(0x008 + 4 * i, counters[i], 0).unmodelled("profiling is not modelled");
  for (unsigned n = 0; n < 4; ++n) {
    const std::string k = std::to_string(n);
    regs_.define(0x020 + 0x10 * n, "COMP" + k, 0).unmodelled("watchpoints are not modelled");
    regs_.define(0x024 + 0x10 * n, "MASK" + k, 0).unmodelled("watchpoints are not modelled");
    regs_.define(0x028 + 0x10 * n, "FUNCTION" + k, 0).unmodelled("watchpoints are not modelled");
  }
  // The CoreSight identification registers (their values on this chip are not known).
  for (unsigned n = 0; n < 4; ++n) {
    const std::string k = std::to_string(n);
    // PID4 to PID7 sit below PID0 to PID3: n = 0 gives PID4 at 0xFD0 and PID0 at 0xFE0.
    regs_.define(0xFD0 + 4 * n, "PID" + std::to_string(n + 4), 0).unmodelled("identification values not known");
    regs_.define(0xFE0 + 4 * n, "PID" + k, 0).unmodelled("identification values not known");
    regs_.define(0xFF0 + 4 * n, "CID" + k, 0).unmodelled("identification values not known");
  }
}

void Dwt::settle(std::uint64_t cycles, bool trace_enabled) {
  // Uses the state left by the previous call, since that held over the elapsed stretch; the sum
  // wraps at 32 bits. Cycles must not run backwards between calls.
  if (counting_) count_ += static_cast<std::uint32_t>(cycles - since_);
  since_ = cycles;
  counting_ = trace_enabled && (regs_.value(kCtrl) & kCycCntEna);
}

bool Dwt::read(std::uint32_t offset, unsigned size, std::uint64_t cycles, bool trace_enabled, std::uint32_t& value) {
  settle(cycles, trace_enabled);
  // The time passed is 0 because the CYCCNT handlers ignore it.
  return regs_.read(offset, size, 0, value);
}

bool Dwt::write(std::uint32_t offset, unsigned size, std::uint32_t value, std::uint64_t cycles, bool trace_enabled) {
  // Counts up to the write under the old enable: on since 1000 with count 50, a disable at 1200
  // leaves 250.
  settle(cycles, trace_enabled);
  const bool ok = regs_.write(offset, size, value, 0);
  settle(cycles, trace_enabled);  // CYCCNTENA may have changed
  return ok;
}

}  // namespace boardsim
