#include "core/systick.h"

namespace boardsim {

void SysTick::reset() {
  csr_ = reload_ = 0;
  counter_ = Counter(Counter::Shape::Down, 0);
  counter_.set_tick(tick_period(), 0);
  seen_ = 0;
  forget_next_zero();
}

// While the counter is unchanged, the first count to 0 after seen_ stays the same as seen_ moves
// up to it; a count to 0 in (seen_, now] is one at or before `now`.
Picos SysTick::next_zero() const {
  if (zero_at_ == kUnknownZero) zero_at_ = counter_.next_zero(seen_);
  return zero_at_;
}

void SysTick::advance_to(Picos now) {
  if (now <= seen_) return;
  if (counter_.counting() && !held_at_zero(seen_) && next_zero() <= now) {
    csr_ |= kCountFlag;
    if ((csr_ & kTickInt) && pend_) pend_();
  }
  seen_ = now;
  if (zero_at_ != kUnknownZero && zero_at_ <= seen_) step_next_zero();
}

// The count to 0 after the one just passed, while the counter runs as it was set: one period of
// the present RELOAD later (every write and clock change forgets it, and the counter's periods
// after the first all have that top); when that is passed too, the counter works it out.
void SysTick::step_next_zero() {
  const Picos next = zero_at_ + counter_.tick() * static_cast<Picos>(counter_.period_ticks());
  zero_at_ = reload_ != 0 && next > seen_ ? next : kUnknownZero;
}

Picos SysTick::next_event() const {
  if (!counter_.counting() || held_at_zero(seen_)) return kNever;
  if (!(csr_ & kTickInt) && (csr_ & kCountFlag)) return kNever;  // nothing visible would change
  return next_zero();
}

void SysTick::set_core_clock(std::uint32_t hz, Picos now) {
  if (hz == 0 || hz == core_hz_) return;
  advance_to(now);
  core_hz_ = hz;
  counter_.set_tick(tick_period(), now);
  forget_next_zero();
}

// A read at t advances to t and sets the flag only for a count to 0 at or before t; until then CSR
// stays as the last access left it.
Picos SysTick::steady_csr(Picos now, std::uint32_t& value) const {
  if (!csr_steady() || now < seen_) return 0;
  const Picos until = next_event();
  if (until <= now) return 0;
  value = csr_;
  return until;
}

std::uint32_t SysTick::csr(Picos now) {
  advance_to(now);
  return csr_;
}

std::uint32_t SysTick::current(Picos now) {
  advance_to(now);
  return static_cast<std::uint32_t>(counter_.value(now));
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
  advance_to(now);
  forget_next_zero();  // every write but CALIB's changes the counter
  switch (offset) {
    case kCsr: {
      csr_ = (csr_ & kCountFlag) | (value & (kEnable | kTickInt | kClkSource));
      counter_.set_tick(tick_period(), now);
      if (enabled()) counter_.start(now);
      else counter_.stop(now);
      return;
    }
    case kRvr: {
      const bool was_held = held_at_zero(now);
      reload_ = value & kMax;
      counter_.set_top(reload_, now);  // from the next reload on
      if (was_held) counter_.load(0, now);  // a count held at 0 loads the new RELOAD on the next clock
      return;
    }
    case kCvr:
      counter_.load(0, now);  // the next clock loads RELOAD
      csr_ &= ~kCountFlag;
      return;
    default: return;  // CALIB is read-only (the SCS logs the write)
  }
}

}  // namespace boardsim
