// SysTick, the core's 24-bit down-counter (SCS offsets 0x010-0x01F: CSR, RVR, CVR, CALIB).
//
// Models: ENABLE, TICKINT, CLKSOURCE (1: the core clock, 0: PIOSC / 4 = 4 MHz on this chip),
// COUNTFLAG (set when the count goes from 1 to 0; cleared by a read of CSR or any write to CVR),
// RELOAD, CURRENT counting RELOAD ... 1, 0 with a period of RELOAD + 1 clocks, a write to CVR
// clearing it (the next clock loads RELOAD, no exception), RELOAD = 0 stopping after the counter
// reaches 0, CALIB reading 0 (no calibration value known for this chip), the SysTick exception
// (15) pended when TICKINT is set and the count reaches 0.
// Lazy, on the shared Counter (bus/counter.h, counting down from RELOAD): advance_to() catches up
// the flag and the exception, next_event() is the next count to 0 that would change either (once
// one has passed, the next is a period later while nothing was written: a delay polls every
// period). A
// clock change (core clock, or a CLKSOURCE write) keeps the count; the tick in progress restarts
// under the new clock.
// Reset values: CSR 0 (CLKSOURCE 0 on this chip's reset is not confirmed), RVR and CVR 0 (unknown
// on the chip).
#pragma once

#include <cstdint>
#include <functional>

#include "bus/counter.h"
#include "bus/peripheral.h"

namespace boardsim {

class SysTick {
 public:
  static constexpr std::uint32_t kCsr = 0x010, kRvr = 0x014, kCvr = 0x018, kCalib = 0x01C;
  static constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2;
  static constexpr std::uint32_t kCountFlag = 1u << 16;
  static constexpr std::uint32_t kMax = 0x00FF'FFFF;
  static constexpr std::uint32_t kPioscQuarterHz = 4'000'000;

  explicit SysTick(std::function<void()> pend_exception) : pend_(std::move(pend_exception)) {}
  void reset();

  std::uint32_t read(std::uint32_t offset, Picos now);
  void write(std::uint32_t offset, std::uint32_t value, Picos now);
  // CSR as a read would return it, without clearing COUNTFLAG.
  std::uint32_t csr(Picos now);
  std::uint32_t current(Picos now);

  void advance_to(Picos now);
  Picos next_event() const;
  // The next count to 0 that pends the exception (TICKINT set), for the core's interrupt timing.
  Picos next_exception() const { return (csr_ & kTickInt) ? next_event() : kNever; }
  bool tick_interrupt() const { return csr_ & kTickInt; }
  // A read of CSR returns the same value with no effect until next_event() (COUNTFLAG is clear).
  bool csr_steady() const { return !(csr_ & kCountFlag); }
  // For the poll-loop fast-forward: while COUNTFLAG is clear, a read of CSR at any time from `now`
  // up to the returned time (exclusive) returns `value`, with no effect; 0 when a read now might
  // return something else (the flag is set, or the count to 0 is due by now). Changes nothing.
  Picos steady_csr(Picos now, std::uint32_t& value) const;
  void set_core_clock(std::uint32_t hz, Picos now);

 private:
  Picos tick_period() const { return period_ps((csr_ & kClkSource) ? core_hz_ : kPioscQuarterHz); }
  bool enabled() const { return csr_ & kEnable; }
  // RELOAD = 0 holds the counter at 0 once there: no more counts to 0.
  bool held_at_zero(Picos now) const { return reload_ == 0 && counter_.value(now) == 0; }

  // The first count to 0 after seen_, kept until the counter changes or time passes it (the
  // counter's arithmetic is 128-bit; every access and the core's event limit ask for it).
  Picos next_zero() const;
  void forget_next_zero() { zero_at_ = kUnknownZero; }
  void step_next_zero();
  static constexpr Picos kUnknownZero = 0;  // a count to 0 is always after seen_ >= 0

  std::function<void()> pend_;
  std::uint32_t csr_ = 0, reload_ = 0;
  std::uint32_t core_hz_ = 16'000'000;
  Counter counter_{Counter::Shape::Down, 0};
  Picos seen_ = 0;  // counts to 0 up to here are accounted for
  mutable Picos zero_at_ = kUnknownZero;
};

}  // namespace boardsim
