/*
 * A down counter drives a two-stage time-out: the first zero sets the raw flag and raises the
 * interrupt or NMI, and a further zero with the flag still set asks for a reset if RESEN is on.
 * Time-outs are worked out lazily: next_event predicts the next one that matters and catch_up
 * replays those due, with last_ marking how far that has gone. Guest writes, debug halts and
 * software resets catch up first, so they act on the state of their own time.
 */
#include "models/watchdog.h"

#include <string>

#include "bus/hex.h"

namespace boardsim {
namespace {

constexpr std::uint32_t kLoad = 0x000, kValue = 0x004, kCtl = 0x008, kIcr = 0x00C, kRis = 0x010, kMis = 0x014,
                        kTest = 0x418, kLock = 0xC00;
constexpr std::uint32_t kInten = 1u << 0, kResen = 1u << 1, kInttype = 1u << 2, kWrc = 1u << 31;
constexpr std::uint32_t kStall = 1u << 8;

}  // namespace

// The register handlers capture this and look up ris_ and test_ only when they run, so those
// pointers can be filled in further down. The object must stay at its address afterwards.
Watchdog::Watchdog(unsigned index, const ClockTree& clocks, SimLog& log)
    : RegisterModel("WDT" + std::to_string(index), log), index_(index), clocks_(clocks), counter_(Counter::Shape::Down, 0xFFFF'FFFF) {
  counter_.set_tick(clock_period(), 0);
  load_ = &regs_.define(kLoad, "LOAD", 0xFFFF'FFFF).field("LOAD", 31, 0, Access::ReadWrite);
  load_->on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { reload(now); });
  regs_.define(kValue, "VALUE", 0xFFFF'FFFF).field("VALUE", 31, 0, Access::ReadOnly).on_read([this](Picos now) {
    return static_cast<std::uint32_t>(counter_.value(now));
  });
  ctl_ = &regs_.define(kCtl, "CTL", index_ == 1 ? kWrc : 0);
  if (index_ == 1) {
    ctl_->flag("WRC", 31, Access::ReadOnly);
    ctl_->on_read([this](Picos now) { return (ctl_->value() & ~kWrc) | (now >= write_done_ ? kWrc : 0); });
  }
  ctl_->flag("INTTYPE", 2, Access::ReadWrite).flag("RESEN", 1, Access::ReadWrite).flag("INTEN", 0, Access::ReadWrite);
  ctl_->on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos now) {
    if (old & kInten) ctl_->set_bits(kInten, true);  // only a reset clears INTEN
    // Only INTEN going from 0 to 1 loads and starts the counter; later CTL writes leave the count
    // alone. The stall is applied last because it needs INTEN, so enabling under a debug halt with
    // STALL set stops the count at once.
    if (!(old & kInten) && (ctl_->value() & kInten)) {
      counter_.load(load_->value(), now);
      counter_.start(now);
      apply_stall(now);
    }
    update_irq(now);
  });
  regs_.define(kIcr, "ICR", 0).field("ICR", 31, 0, Access::WriteOnly).on_write(
      [this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
        // Any written value clears the flag and restarts the count, so the next zero is a first
        // time-out again.
        ris_->set(0);
        reload(now);
        update_irq(now);
      });
  ris_ = &regs_.define(kRis, "RIS", 0).flag("WDTRIS", 0, Access::ReadOnly);
  regs_.define(kMis, "MIS", 0).flag("WDTMIS", 0, Access::ReadOnly).on_read([this](Picos) {
    return (ctl_->value() & kInten) ? ris_->value() : 0u;
  });
  test_ = &regs_.define(kTest, "TEST", 0).flag("STALL", 8, Access::ReadWrite);
  test_->on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { apply_stall(now); });
  regs_.define(kLock, "LOCK", 0).field("LOCK", 31, 0, Access::ReadWrite).on_read([this](Picos) {
    return locked_ ? 1u : 0u;
  });
}

bool Watchdog::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  catch_up(now);
  if (index_ == 1 && now < write_done_)
    regs_.guest_error("write at " + hex(offset) + " before the previous write completed (CTL.WRC 0)");
  // Each write to watchdog 1 opens a new wait, even one that came too early or that the lock then
  // discards.
  if (index_ == 1) write_done_ = now + kWrcClocks * period_ps(ClockTree::kPioscHz);
  if (offset == kLock && size == 4) {
    locked_ = value != kUnlockKey;
    return true;
  }
  if (locked_ && offset != kLock) {
    regs_.guest_error("write to " + std::string(regs_.find(offset) ? regs_.find(offset)->name() : "a hole") +
                      " ignored: the registers are locked (LOCK)");
    return true;
  }
  return regs_.write(offset, size, value, now);
}

Picos Watchdog::clock_period() const {
  return period_ps(index_ == 0 ? clocks_.sysclk_hz() : ClockTree::kPioscHz);
}

void Watchdog::clock_changed(Picos now) {
  if (index_ == 0) counter_.set_tick(clock_period(), now);
}

void Watchdog::reload(Picos now) {
  counter_.set_top(load_->value(), now);
  counter_.load(load_->value(), now);
}

void Watchdog::apply_stall(Picos now) {
  const bool stall = halted_ && (test_->value() & kStall) && (ctl_->value() & kInten);
  // With INTEN clear both sides are false, so leaving a debug halt cannot start a counter that was
  // never enabled.
  if (stall == stalled_) return;
  stalled_ = stall;
  if (stall) counter_.stop(now);
  else counter_.start(now);
}

void Watchdog::set_debug_halted(bool halted, Picos now) {
  catch_up(now);
  halted_ = halted;
  apply_stall(now);
}

Picos Watchdog::next_event() const {
  if (!(ctl_->value() & kInten) || reset_requested_) return kNever;
  // A time-out with the flag set and no reset to make changes nothing.
  if ((ris_->value() & 1) && !(ctl_->value() & kResen)) return kNever;
  return counter_.next_zero(last_);
}

Picos Watchdog::reset_due() const {
  // Before the first time-out this is kNever even with RESEN set, since the next zero only sets
  // the flag.
  return (ris_->value() & 1) && (ctl_->value() & kResen) ? next_event() : kNever;
}

void Watchdog::catch_up(Picos now) {
  for (;;) {
    const Picos t = next_event();
    if (t == kNever || t > now) break;
    // last_ moves first so that the next search starts from this time-out.
    last_ = t;
    timeout(t);
  }
  if (now > last_) last_ = now;
}

void Watchdog::timeout(Picos t) {
  if (ris_->value() & 1) {  // the second time-out
    if (ctl_->value() & kResen) {
      // This makes next_event return kNever, which ends the catch_up loop and keeps the reset from
      // being requested twice.
      reset_requested_ = true;
      if (reset_) reset_(t, resc_bit());
    }
    return;
  }
  ris_->set(1);
  if ((ctl_->value() & kInttype) && nmi_) nmi_(t);
  update_irq(t);
}

bool Watchdog::software_reset(Picos now) {
  catch_up(now);
  regs_.reset();
  counter_.stop(now);
  counter_.set_top(0xFFFF'FFFF, now);
  counter_.load(0xFFFF'FFFF, now);
  locked_ = stalled_ = reset_requested_ = false;
  write_done_ = now;
  update_irq(now);
  return true;
}

void Watchdog::update_irq(Picos now) {
  const std::uint32_t c = ctl_->value();
  // With INTTYPE set this line stays low, although MIS still shows the flag.
  irq_.set((ris_->value() & 1) && (c & kInten) && !(c & kInttype), now);
}

}  // namespace boardsim
