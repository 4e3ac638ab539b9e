#include "core/systick.h"

namespace boardsim {

void SysTick::reset() {
  csr_ = reload_ = 0;
  anchor_ = 0;
  anchor_value_ = 0;
  zeros_seen_ = 0;
}

// From value v the counter reaches 0 after v clocks (v > 0), then every RELOAD + 1 clocks; from 0
// it first loads RELOAD. With RELOAD = 0 it stays at 0 once there.
std::uint64_t SysTick::ticks_to_zero(std::uint64_t k) const {
  const std::uint64_t period = std::uint64_t{reload_} + 1;
  if (anchor_value_ > 0) {
    if (k == 0) return anchor_value_;
    return reload_ == 0 ? 0 : anchor_value_ + k * period;
  }
  return reload_ == 0 ? 0 : (k + 1) * period;
}

std::uint32_t SysTick::value_after(std::uint64_t ticks) const {
  if (ticks == 0) return anchor_value_;
  if (anchor_value_ > 0 && ticks <= anchor_value_) return anchor_value_ - static_cast<std::uint32_t>(ticks);
  if (reload_ == 0) return 0;
  const std::uint64_t period = std::uint64_t{reload_} + 1;
  const std::uint64_t since_zero = anchor_value_ > 0 ? ticks - anchor_value_ : ticks;  // 0 = at zero
  const std::uint64_t phase = since_zero % period;
  return phase == 0 ? 0 : reload_ + 1 - static_cast<std::uint32_t>(phase);
}

void SysTick::advance_to(Picos now) {
  if (!counting() || now <= anchor_) return;
  const Picos period = tick_period();
  const std::uint64_t ticks = (now - anchor_) / period;
  bool reached = false;
  for (;;) {  // at most one pass that pends: the flag and the pending bit are sticky
    const std::uint64_t at = ticks_to_zero(zeros_seen_);
    if (at == 0 || at > ticks) break;
    reached = true;
    // Skip the zeros up to `ticks` at once.
    if (reload_ != 0 && ticks > at) zeros_seen_ += (ticks - at) / (std::uint64_t{reload_} + 1);
    ++zeros_seen_;
  }
  if (reached) {
    csr_ |= kCountFlag;
    if ((csr_ & kTickInt) && pend_) pend_();
  }
  // Re-anchor so the arithmetic stays small.
  if (ticks > 0) {
    anchor_value_ = value_after(ticks);
    anchor_ += ticks * period;
    zeros_seen_ = 0;
  }
}

Picos SysTick::next_event() const {
  if (!counting()) return kNever;
  if (!(csr_ & kTickInt) && (csr_ & kCountFlag)) return kNever;  // nothing visible would change
  const std::uint64_t at = ticks_to_zero(zeros_seen_);
  if (at == 0) return kNever;
  return anchor_ + at * tick_period();
}

void SysTick::restart(Picos now) {
  advance_to(now);
  if (counting()) anchor_value_ = value_after((now - anchor_) / tick_period());
  anchor_ = now;
  zeros_seen_ = 0;
}

void SysTick::set_core_clock(std::uint32_t hz, Picos now) {
  if (hz == 0 || hz == core_hz_) return;
  restart(now);
  core_hz_ = hz;
}

std::uint32_t SysTick::csr(Picos now) {
  advance_to(now);
  return csr_;
}

std::uint32_t SysTick::current(Picos now) {
  advance_to(now);
  return counting() ? value_after(0) : anchor_value_;
}

std::uint32_t SysTick::read(std::uint32_t offset, Picos now) {
  switch (offset) {
    case kCsr: {
      const std::uint32_t v = csr(now);
      csr_ &= ~kCountFlag;
      return v;
    }
    case kRvr: return reload_;
    case kCvr: return current(now);
    default: return 0;  // CALIB: no calibration value
  }
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, Picos now) {
  switch (offset) {
    case kCsr: {
      restart(now);
      csr_ = (csr_ & kCountFlag) | (value & (kEnable | kTickInt | kClkSource));
      return;
    }
    case kRvr:
      advance_to(now);
      restart(now);
      reload_ = value & kMax;
      return;
    case kCvr:
      restart(now);
      anchor_value_ = 0;
      csr_ &= ~kCountFlag;
      return;
    default: return;  // CALIB is read-only (the SCS logs the write)
  }
}

}  // namespace boardsim
