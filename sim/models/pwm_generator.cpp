/*
 * Simulates one generator by replaying each counter period as a short sorted list of action points
 * rather than tick by tick. rebuild_plan derives that list from the register values in force,
 * run_until walks it up to a given time, and begin_period crosses into the next period, where
 * waiting values take over. Register callbacks work on the same timeline, so it must stand at the
 * access's time before they run. Output levels pass from the actions through the optional dead
 * band, the inversion and the enable gate to the signal sink. Periods with nothing to report are
 * deferred, then accounted for in bulk by catch_up.
 */
#include "models/pwm_generator.h"

#include <algorithm>
#include <string>
#include <utility>

namespace boardsim {
namespace {

// Registers inside a generator block.
constexpr std::uint32_t kCtl = 0x00;
constexpr std::uint32_t kInten = 0x04;
constexpr std::uint32_t kRis = 0x08;
constexpr std::uint32_t kIsc = 0x0C;
constexpr std::uint32_t kLoad = 0x10;
constexpr std::uint32_t kCount = 0x14;
constexpr std::uint32_t kCmpA = 0x18;
constexpr std::uint32_t kCmpB = 0x1C;
constexpr std::uint32_t kGenA = 0x20;
constexpr std::uint32_t kGenB = 0x24;
constexpr std::uint32_t kDbCtl = 0x28;
constexpr std::uint32_t kDbRise = 0x2C;
constexpr std::uint32_t kDbFall = 0x30;
constexpr std::uint32_t kFltSrc0 = 0x34;
constexpr std::uint32_t kFltSrc1 = 0x38;
constexpr std::uint32_t kMinFltPer = 0x3C;

// CTL fields.
constexpr std::uint32_t kCtlEnable = 1u << 0;
constexpr std::uint32_t kCtlMode = 1u << 1;
constexpr std::uint32_t kCtlDebug = 1u << 2;
constexpr unsigned kCtlGenAUpdShift = 6;  // GENBUPD, DBCTLUPD, DBRISEUPD, DBFALLUPD follow, 2 bits each

// Events, as RIS bits.
constexpr std::uint8_t kZero = 1u << 0;
constexpr std::uint8_t kLoadEvent = 1u << 1;
constexpr std::uint8_t kCmpAUp = 1u << 2;
constexpr std::uint8_t kCmpADown = 1u << 3;
constexpr std::uint8_t kCmpBUp = 1u << 4;
constexpr std::uint8_t kCmpBDown = 1u << 5;
constexpr std::uint32_t kEvents = 0x3F;

// GENA/GENB action fields (2 bits each) and their codes.
constexpr unsigned kActZero = 0;
constexpr unsigned kActLoad = 2;
constexpr unsigned kActCmpAUp = 4;
constexpr unsigned kActCmpADown = 6;
constexpr unsigned kActCmpBUp = 8;
constexpr unsigned kActCmpBDown = 10;
constexpr std::uint8_t kNothing = 0;
constexpr std::uint8_t kToggle = 1;
constexpr std::uint8_t kDriveLow = 2;
constexpr std::uint8_t kDriveHigh = 3;

// `shift` is the low bit of a two-bit field. With gen = 0x8C, shift 2 (load) gives 3, drive high,
// and shift 6 (compare A down) gives 2, drive low.
std::uint8_t action_field(std::uint16_t gen, unsigned shift) { return (gen >> shift) & 3u; }

bool apply_action(std::uint8_t action, bool level) {
  switch (action) {
    case kToggle: return !level;
    case kDriveLow: return false;
    case kDriveHigh: return true;
    default: return level;
  }
}

// The single action equivalent to `first` followed by `second`.
std::uint8_t compose(std::uint8_t first, std::uint8_t second) {
  // A drive action hides whatever came before it, so only "nothing" and "toggle" depend on
  // `first`.
  if (second == kNothing) return first;
  if (second != kToggle) return second;
  // The second action is a toggle here, so it inverts the result of the first: two toggles cancel
  // out, and low followed by a toggle ends high.
  switch (first) {
    case kNothing: return kToggle;
    case kToggle: return kNothing;
    case kDriveLow: return kDriveHigh;
    default: return kDriveLow;
  }
}

// The GENx action fields, as the register sheet names them.
void declare_actions(Register& reg) {
  reg.field("ACTCMPBD", 11, 10, Access::ReadWrite)
      .field("ACTCMPBU", 9, 8, Access::ReadWrite)
      .field("ACTCMPAD", 7, 6, Access::ReadWrite)
      .field("ACTCMPAU", 5, 4, Access::ReadWrite)
      .field("ACTLOAD", 3, 2, Access::ReadWrite)
      .field("ACTZERO", 1, 0, Access::ReadWrite);
}

// The six event bits of INTEN's interrupt half, RIS and ISC.
void declare_events(Register& reg, Access access) {
  // These bit positions equal the event constants above, which lets event masks be ORed into RIS
  // and compared with INTEN without translation.
  reg.flag("INTCMPBD", 5, access)
      .flag("INTCMPBU", 4, access)
      .flag("INTCMPAD", 3, access)
      .flag("INTCMPAU", 2, access)
      .flag("INTCNTLOAD", 1, access)
      .flag("INTCNTZERO", 0, access);
}

}  // namespace

// index_ is read from config_ after the move, which relies on config_ being declared before index_
// in the class.
PwmGenerator::PwmGenerator(PwmGeneratorConfig config, Picos tick, SignalSink& signals)
    : config_(std::move(config)), index_(config_.index), signals_(signals) {
  timeline_.set_tick(tick, 0);
  timeline_.start(0);
}

// ---------------------------------------------------------------------------------------------
// Registers

void PwmGenerator::declare_registers(RegisterCollection& regs) {
  regs_ = &regs;
  // Generator 2, for example, gets base 0x040 + 2 * 0x40 = 0x0C0, which puts its LOAD at 0x0D0.
  const std::uint32_t base = kBlockBase + kBlockSize * index_;
  const std::string n = "_" + std::to_string(index_) + "_";
  // The register sheet keeps each SVD's field names, which differ between generator 0 and 1-3.
  const bool first = index_ == 0;
  ctl_ = &regs.define(base + kCtl, n + "CTL", 0)
              .flag("LATCH", 18, Access::ReadWrite)
              .flag("MINFLTPER", 17, Access::ReadWrite)
              .flag("FLTSRC", 16, Access::Unmodelled)
              .field("DBFALLUPD", 15, 14, Access::ReadWrite)
              .field("DBRISEUPD", 13, 12, Access::ReadWrite)
              .field("DBCTLUPD", 11, 10, Access::ReadWrite)
              .field("GENBUPD", 9, 8, Access::ReadWrite)
              .field("GENAUPD", 7, 6, Access::ReadWrite)
              .flag("CMPBUPD", 5, Access::ReadWrite)
              .flag("CMPAUPD", 4, Access::ReadWrite)
              .flag("LOADUPD", 3, Access::ReadWrite)
              .flag("DEBUG", 2, Access::ReadWrite)
              .flag("MODE", 1, Access::ReadWrite)
              .flag("ENABLE", 0, Access::ReadWrite)
              .on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos now) { write_ctl(old, now); });
  inten_ = &regs.define(base + kInten, n + "INTEN", 0)
                .flag("TRCMPBD", 13, Access::ReadWrite)
                .flag("TRCMPBU", 12, Access::ReadWrite)
                .flag("TRCMPAD", 11, Access::ReadWrite)
                .flag("TRCMPAU", 10, Access::ReadWrite)
                .flag("TRCNTLOAD", 9, Access::ReadWrite)
                .flag("TRCNTZERO", 8, Access::ReadWrite);
  declare_events(*inten_, Access::ReadWrite);
  ris_ = &regs.define(base + kRis, n + "RIS", 0);
  declare_events(*ris_, Access::ReadOnly);
  // ISC is computed from RIS and INTEN at each read. A write clears RIS bits, limited to the byte
  // lanes written, whether or not INTEN enables them: RIS 0x0B with 0x09 written leaves 0x02.
  Register& isc = regs.define(base + kIsc, n + "ISC", 0)
                      .on_read([this](Picos) { return static_cast<std::uint32_t>(ris() & inten() & kEvents); })
                      .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
                        set_ris(static_cast<std::uint8_t>(ris() & ~(written & lanes & kEvents)));
                      });
  declare_events(isc, Access::WriteOneToClear);

  // Ties a register to its buffered_ slot, so that written() can fetch the latest guest value when
  // an update falls due. The callbacks capture `this`, so the generator must stay at its address
  // while the collection can call them.
  auto define_buffered = [&](BufferedId id, std::uint32_t offset, const std::string& name) -> Register& {
    Register& reg = regs.define(base + offset, n + name, 0).on_write(
        [this, id](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { write_buffered(id, now); });
    buffered_[id].reg = &reg;
    return reg;
  };
  define_buffered(kLoadReg, kLoad, "LOAD").field("LOAD", 15, 0, Access::ReadWrite);
  regs.define(base + kCount, n + "COUNT", 0).field("COUNT", 15, 0, Access::ReadOnly).on_read([this](Picos now) {
    return static_cast<std::uint32_t>(counter(now));
  });
  define_buffered(kCmpAReg, kCmpA, "CMPA").field(first ? "CMPA" : "COMPA", 15, 0, Access::ReadWrite);
  define_buffered(kCmpBReg, kCmpB, "CMPB").field(first ? "CMPB" : "COMPB", 15, 0, Access::ReadWrite);
  declare_actions(define_buffered(kGenAReg, kGenA, "GENA"));
  declare_actions(define_buffered(kGenBReg, kGenB, "GENB"));
  define_buffered(kDbCtlReg, kDbCtl, "DBCTL").flag("ENABLE", 0, Access::ReadWrite);
  define_buffered(kDbRiseReg, kDbRise, "DBRISE").field(first ? "DELAY" : "RISEDELAY", 11, 0, Access::ReadWrite);
  define_buffered(kDbFallReg, kDbFall, "DBFALL").field(first ? "DELAY" : "FALLDELAY", 11, 0, Access::ReadWrite);
  // Fault sources: stored only (no fault input exists).
  regs.define(base + kFltSrc0, n + "FLTSRC0", 0).flag("FAULT1", 1, Access::ReadWrite).flag("FAULT0", 0, Access::ReadWrite);
  Register& fltsrc1 = regs.define(base + kFltSrc1, n + "FLTSRC1", 0);
  for (unsigned c = 8; c-- > 0;) fltsrc1.flag("DCMP" + std::to_string(c), c, Access::ReadWrite);
  regs.define(base + kMinFltPer, n + "MINFLTPER", 0).field(first ? "MINFLTPER" : "MFP", 15, 0, Access::ReadWrite);
  // Needs ctl_ and the buffered registers to exist. With everything 0 the plan is one tick long,
  // with a single point at position 0 carrying the zero, load and both compare-down events (0x2B).
  rebuild_plan();
}

// The update mode of a buffered register, from CTL.
PwmGenerator::Timing PwmGenerator::timing_of(BufferedId id) const {
  switch (id) {
    case kLoadReg: return (ctl() & (1u << 3)) ? Timing::GlobalSync : Timing::NextZero;
    case kCmpAReg: return (ctl() & (1u << 4)) ? Timing::GlobalSync : Timing::NextZero;
    case kCmpBReg: return (ctl() & (1u << 5)) ? Timing::GlobalSync : Timing::NextZero;
    default: break;
  }
  // The two-bit codes lie in CTL in the same order as the ids from kGenAReg on, so the enum order
  // matters: DBRISE is three places after GENA and its code sits at bit 6 + 2 * 3 = 12.
  const unsigned code = (ctl() >> (kCtlGenAUpdShift + 2 * (id - kGenAReg))) & 3u;
  if (code == 2) return Timing::NextZero;
  if (code == 3) return Timing::GlobalSync;
  return Timing::Immediate;  // 0, and the reserved 1 (a guest error at the CTL write)
}

// A waiting value will change the period after the next zero, so hand_over_waves must not promise
// a repeating wave while this is true.
bool PwmGenerator::any_waiting() const {
  return std::any_of(buffered_.begin(), buffered_.end(), [](const Buffered& b) { return b.waiting; });
}

void PwmGenerator::write_ctl(std::uint32_t old, Picos now) {
  static constexpr std::array<const char*, 5> kUpdateFields = {"GENAUPD", "GENBUPD", "DBCTLUPD", "DBRISEUPD",
                                                               "DBFALLUPD"};
  // The register already holds the new value when this runs; `old` is what it held before the
  // write.
  const std::uint32_t value = ctl();
  for (unsigned field = 0; field < kUpdateFields.size(); ++field) {
    if (((value >> (kCtlGenAUpdShift + 2 * field)) & 3u) == 1)
      regs_->guest_error(ctl_->name() + "." + kUpdateFields[field] +
                         " uses the reserved update code 1 (taken as immediate)");
  }
  const std::uint32_t changed = old ^ value;
  if ((changed & (kCtlEnable | kCtlMode)) != 0) {
    // The count so far ran under the old mode.
    ctl_->set(old);
    // hold turns the position into a count through the MODE bit, hence the old CTL value is put
    // back for this call. With LOAD = 100, position 30 is count 71 when counting down but count 30
    // in up/down mode.
    if (counting()) hold(now);
    ctl_->set(value);
    running_ = (value & kCtlEnable) != 0;
    if (changed & kCtlMode) rebuild_plan();
    if (counting()) resume(now);
  }
  // Comes after running_ is updated, because the debug stop ends differently for a generator that
  // was just disabled.
  if (changed & (kCtlDebug | kCtlEnable)) update_debug_stop(now);
}

// A write of LOAD ... DBFALL: in force at once while stopped or in immediate mode, else at a zero.
void PwmGenerator::write_buffered(BufferedId id, Picos now) {
  Buffered& reg = buffered(id);
  // The value itself is not saved here. It is read from the register when the zero comes, so of
  // several writes before that zero the last one counts.
  if (running_ && timing_of(id) != Timing::Immediate) {
    reg.waiting = true;
    return;
  }
  put_in_force(id, now);
}

void PwmGenerator::put_in_force(BufferedId id, Picos now) {
  Buffered& reg = buffered(id);
  // Taken before `active` changes, so that rewriting DBCTL with the same enable bit does not
  // restart the dead band and drop an edge still to come.
  const bool dead_band_before = dead_band();
  reg.active = reg.written();
  reg.waiting = false;
  if (id == kDbCtlReg) {
    if (dead_band() != dead_band_before) restart_dead_band(now);
    return;
  }
  if (id == kDbRiseReg || id == kDbFallReg) return;  // the next edges take the delay in force
  rebuild_plan();
  // An immediate GENA or GENB write can land in mid-period, and points at or before the current
  // position must not run again. LOAD and the comparators need no such step: they come into force
  // at a zero, where begin_period resets the index, or while stopped, where resume finds it.
  if (counting() && (id == kGenAReg || id == kGenBReg)) next_point_ = first_point_after(current_pos(now));
}

// ---------------------------------------------------------------------------------------------
// The master registers' parts

void PwmGenerator::write_enable(std::uint32_t bits, Picos now) {
  enable_ = bits;
  for (unsigned output = 0; output < 2; ++output) {
    const std::uint32_t bit = 1u << output;
    // The requested state is already in effect, so an earlier request still waiting is dropped. An
    // output that is off, written on with code 2 and written off again before the zero stays off.
    if (((bits ^ enable_active_) & bit) == 0) {
      enable_waiting_ &= ~bit;
      continue;
    }
    const unsigned code = (enable_codes_ >> (2 * output)) & 3u;
    // A stopped generator has no zero to wait for, so its enables change at once whatever the
    // code.
    if (running_ && (code == 2 || code == 3)) {
      enable_waiting_ |= bit;
    } else {
      enable_active_ = (enable_active_ & ~bit) | (bits & bit);
      enable_waiting_ &= ~bit;
    }
  }
  emit_outputs(now);
}

void PwmGenerator::write_invert(std::uint32_t bits, Picos now) {
  invert_ = bits;
  emit_outputs(now);
}

// ---------------------------------------------------------------------------------------------
// Debug halt: with DEBUG = 0 the counter stops at its next zero while the core is halted.

void PwmGenerator::set_debug_halted(bool halted, Picos now) {
  // Zeros before `now` must be replayed under the old halt state, otherwise the counter would stop
  // at one that came before the halt.
  catch_up(now);
  debug_halted_ = halted;
  update_debug_stop(now);
}

// The zero's events and actions are done: the count holds at 0 until the halt ends.
void PwmGenerator::stop_at_zero_for_debug() {
  held_count_ = 0;
  held_down_ = true;
  // The zero's point has been applied, so resume must continue after it and not raise the zero
  // event a second time.
  held_fresh_ = false;
  debug_stopped_ = true;
}

void PwmGenerator::update_debug_stop(Picos now) {
  if (debug_stopped_ && (!stops_for_debug() || !running_)) {
    debug_stopped_ = false;
    // If the generator was disabled instead, only the flag is dropped and the held count of 0
    // stays for the next enable.
    if (running_) resume(now);
  }
}
// ---------------------------------------------------------------------------------------------
// Period plan

std::uint32_t PwmGenerator::period_length(std::uint16_t load) const {
  // LOAD = 4 gives 5 ticks counting down and 8 in up/down mode. Zero is handled apart because 2 *
  // 0 would give an empty period, and the length is used as a divisor elsewhere.
  if (load == 0) return 1;
  return updown() ? 2u * load : load + 1u;
}

// Replaces the plan but leaves next_point_ alone. A caller that does this in mid-period has to
// find the index again.
void PwmGenerator::rebuild_plan() {
  const std::uint16_t load = this->load();
  const std::uint16_t a = buffered(kCmpAReg).active;
  const std::uint16_t b = buffered(kCmpBReg).active;
  const std::array<std::uint16_t, 2> gen = {buffered(kGenAReg).active, buffered(kGenBReg).active};
  Plan plan;
  plan.length = period_length(load);
  auto actions_of = [&](unsigned field) {
    return std::array<std::uint8_t, 2>{action_field(gen[0], field), action_field(gen[1], field)};
  };
  auto add = [&](std::uint32_t pos, std::uint8_t events, std::array<std::uint8_t, 2> actions) {
    // The array holds six points, which up/down mode can fill: zero, load, and an up and a down
    // match for each of two comparators. Another kind of point would need a larger array.
    plan.points[plan.size++] = ActionPoint{pos, events, actions};
    plan.events |= events;
  };
  auto down_matches = [&](std::uint16_t count) {
    return static_cast<std::uint8_t>((a == count ? kCmpADown : 0) | (b == count ? kCmpBDown : 0));
  };
  auto up_matches = [&](std::uint16_t count) {
    return static_cast<std::uint8_t>((a == count ? kCmpAUp : 0) | (b == count ? kCmpBUp : 0));
  };
  // Compare values strictly inside (0, LOAD): on 0 and LOAD the zero/load action wins. Where both
  // comparators match, comparator A's field acts.
  const std::array<std::uint16_t, 2> compares = {a, b};
  // Equal comparators share one point. The match helpers still set both event bits for it, while
  // the action comes from comparator A.
  const unsigned distinct = a == b ? 1 : 2;
  if (load == 0) {
    const auto zero = actions_of(kActZero);
    const auto top = actions_of(kActLoad);
    // Zero and load fall on the same tick here, so their actions are merged into one: zero low and
    // load toggle gives drive high.
    add(0, kZero | kLoadEvent | down_matches(0), {compose(zero[0], top[0]), compose(zero[1], top[1])});
  } else if (!updown()) {
    add(0, kZero | down_matches(0), actions_of(kActZero));
    // The counter reloads one tick after zero, so the load point is at position 1. With LOAD = 4
    // and CMPA = 2 the points are zero at 0, load at 1 and the match at 5 - 2 = 3, in a period of
    // 5.
    add(1, kLoadEvent | down_matches(load), actions_of(kActLoad));
    for (unsigned i = 0; i < distinct; ++i) {
      const std::uint16_t c = compares[i];
      if (c == 0 || c >= load) continue;
      add(load + 1u - c, down_matches(c), actions_of(a == c ? kActCmpADown : kActCmpBDown));
    }
  } else {
    add(0, kZero | down_matches(0), actions_of(kActZero));
    // With LOAD = 4 and CMPA = 1 the points are zero at 0, up match at 1, load at 4 and down match
    // at 8 - 1 = 7, in a period of 8.
    add(load, kLoadEvent | up_matches(load), actions_of(kActLoad));
    for (unsigned i = 0; i < distinct; ++i) {
      const std::uint16_t c = compares[i];
      if (c == 0 || c >= load) continue;
      add(c, up_matches(c), actions_of(a == c ? kActCmpAUp : kActCmpBUp));
      add(2u * load - c, down_matches(c), actions_of(a == c ? kActCmpADown : kActCmpBDown));
    }
  }
  // At most six points: sort by position.
  for (std::uint8_t i = 1; i < plan.size; ++i) {
    // run_until stops at the first point later than its limit, so the order must be ascending. The
    // positions are distinct, and the zero stays first at position 0.
    for (std::uint8_t j = i; j > 0 && plan.points[j].pos < plan.points[j - 1].pos; --j) {
      std::swap(plan.points[j], plan.points[j - 1]);
    }
  }
  plan_ = plan;
}

std::uint32_t PwmGenerator::first_point_after(std::uint32_t pos) const {
  std::uint32_t i = 0;
  while (i < plan_.size && plan_.points[i].pos <= pos) ++i;
  // Equals plan_.size when nothing is left in this period, which run_until takes as the cue to go
  // on to the period's end.
  return i;
}

std::uint32_t PwmGenerator::first_point_at_or_after(std::uint32_t pos) const {
  std::uint32_t i = 0;
  while (i < plan_.size && plan_.points[i].pos < pos) ++i;
  return i;
}

// The inverse of count_at_pos, for counts no greater than LOAD; resume makes sure of that first.
// With LOAD = 4, count 3 is position 2 counting down; in up/down mode it is position 3 on the way
// up and 5 on the way down.
std::uint32_t PwmGenerator::pos_of_count(std::uint16_t count, bool down) const {
  const std::uint16_t load = this->load();
  if (load == 0 || count == 0) return 0;
  if (!updown()) return load + 1u - count;
  if (count == load) return load;
  return down ? 2u * load - count : count;
}

// LOAD is a parameter because counter also asks about periods after the next zero, which may run
// with a value not yet in force.
std::uint16_t PwmGenerator::count_at_pos(std::uint32_t pos, std::uint16_t load) const {
  if (load == 0) return 0;
  if (!updown()) return static_cast<std::uint16_t>(pos == 0 ? 0 : load + 1u - pos);
  return static_cast<std::uint16_t>(pos <= load ? pos : 2u * load - pos);
}

// ---------------------------------------------------------------------------------------------
// Counter timeline

std::uint16_t PwmGenerator::counter(Picos now) const {
  if (!counting()) return held_count_;
  std::uint64_t pos = timeline_.anchored_position(now);
  if (pos < plan_.length) return count_at_pos(static_cast<std::uint32_t>(pos), load());
  // Past this period's end: the periods after the next zero run with the updated LOAD.
  pos -= plan_.length;
  const Buffered& reg = buffered(kLoadReg);
  // Mirrors the rule in apply_zero_updates without changing any state, and the two must agree.
  // Counting down with LOAD = 4 and 9 waiting for the next zero, position 7 is position 2 of a
  // 10-tick period, so the count is 10 - 2 = 8.
  const bool load_due = reg.waiting && (timing_of(kLoadReg) != Timing::GlobalSync || global_sync_pending_);
  const std::uint16_t next_load = load_due ? reg.written() : reg.active;
  return count_at_pos(static_cast<std::uint32_t>(pos % period_length(next_load)), next_load);
}

std::uint32_t PwmGenerator::current_pos(Picos now) const {
  return static_cast<std::uint32_t>(timeline_.anchored_position(now));
}

// While both outputs are quiet nothing observable happens until the next register access or
// clock change, so the board's frequent calls return at once; `catch_up` replays exactly.
void PwmGenerator::advance_to(Picos now) {
  // This is the one caller that lets run_until defer; catch_up asks for the exact state at `now`.
  if (!quiet_ && !waving_) run_until(now, true);
}

Picos PwmGenerator::next_event() const {
  Picos delayed = kNever;
  for (const std::optional<Picos>& edge : delayed_rise_)
    if (edge) delayed = std::min(delayed, *edge);
  // Delayed dead-band edges are still reported when the counter is stopped, since they fall due by
  // time and not by count.
  if (quiet_ || waving_ || !counting()) return delayed;
  if (next_point_ < plan_.size) return std::min(delayed, time_of(plan_.points[next_point_].pos));
  return std::min(delayed, time_of(plan_.length));
}

void PwmGenerator::catch_up(Picos now) {
  // A quiet stretch stands at a period's start with no point done, so run_until can walk one
  // period normally and let skip_quiet_periods jump over the rest.
  quiet_ = false;
  if (waving_) return end_waves_now(now);
  run_until(now, false);
}

// The waves repeat the period they started with: whole periods change nothing but RIS, the rest
// is replayed without signal calls (the sink knows those edges), then the waves end at `now`.
void PwmGenerator::end_waves_now(Picos now) {
  waving_ = false;
  const Picos period = plan_.length * tick();
  const Picos start = timeline_.anchor_time();
  if (now > start) {
    // With a 10-tick period and `now` 37 ticks after the start, three whole periods are skipped,
    // the anchor moves to tick 30 and the points up to tick 37 are replayed. Levels need no change
    // for the skipped part because each wave period ends where it began.
    const Picos whole = (now - start) / period;
    if (whole > 0) {
      set_ris(ris() | plan_.events);
      timeline_.load(0, start + whole * period);
    }
  }
  silent_ = true;
  run_until(now, false);
  silent_ = false;
  // The silent replay has kept signal_ up to date, so later calls to emit_outputs compare against
  // the level the wave really ended on.
  for (int output = 0; output < 2; ++output) {
    if (!wave_on_[output]) continue;
    wave_on_[output] = false;
    signals_.signal_wave_end(*config_.outputs[output], now);
  }
}

// Tries one period on copies of the levels and commits only if both outputs repeat. It must be
// called at a period's start with no point done and nothing due to change at the next zero.
bool PwmGenerator::hand_over_waves() {
  if (!signals_.takes_waves() || any_waiting() || global_sync_pending_ || enable_waiting_ != 0 || next_point_ != 0 ||
      timeline_.anchor_position() != 0)
    return false;
  std::array<PeriodicWave, 2> waves{};
  for (int output = 0; output < 2; ++output) {
    PeriodicWave& w = waves[output];
    // A difference means a change, such as a new output enable, is still to be emitted at the
    // coming point, so this period is not yet the repeating one.
    if (signal_[output] != output_signal(output)) return false;
    const bool inverted = (invert_ & (1u << output)) != 0;
    bool level = level_[output];
    bool signal = signal_[output];
    for (std::uint8_t i = 0; i < plan_.size; ++i) {
      level = apply_action(plan_.points[i].action[output], level);
      const bool next = gate_open(output) && (level != inverted);
      if (next == signal) continue;
      if (w.count == PeriodicWave::kMaxEdges) return false;
      w.offsets[w.count++] = plan_.points[i].pos * tick();
      signal = next;
    }
    // A single toggle per period, for example, repeats only after two periods and cannot be
    // described by this wave.
    if (level != level_[output] || signal != signal_[output]) return false;  // not periodic in one period
    w.start = timeline_.anchor_time();
    w.period = plan_.length * tick();
    w.initial = signal_[output];
  }
  for (int output = 0; output < 2; ++output) {
    // This second loop runs after both outputs have passed, so the sink is not left with one wave
    // when the other output fails.
    if (waves[output].count == 0 || !config_.outputs[output]) continue;
    wave_on_[output] = true;
    signals_.signal_wave(*config_.outputs[output], waves[output]);
  }
  // Set even if neither output received a wave: outputs that toggle without being routed let the
  // generator idle too.
  waving_ = true;
  return true;
}

void PwmGenerator::run_until(Picos now, bool may_defer) {
  if (!counting()) return apply_delayed_edges(now);
  for (;;) {
    if (next_point_ < plan_.size) {
      const ActionPoint point = plan_.points[next_point_];
      const Picos when = time_of(point.pos);
      if (when > now) return apply_delayed_edges(now);
      // Edges due exactly at the point are held back, so a falling edge at that same time can
      // still cancel them. With a delay of 3 ticks, a pulse from tick 10 to 13 is swallowed.
      apply_delayed_edges(when - 1);
      ++next_point_;
      apply_point(point, when);
      if (point.pos == 0 && stops_for_debug()) {
        stop_at_zero_for_debug();
        return apply_delayed_edges(now);
      }
      continue;
    }
    const Picos end = time_of(plan_.length);
    if (end > now) return apply_delayed_edges(now);
    begin_period(end);
    // Tested only just after begin_period, because the deferred state must stand at a period's
    // start. No delayed edge is left behind: needs_events is true while the dead band is on, and
    // turning it off clears them.
    if (may_defer && !needs_events() && output_quiet(0) && output_quiet(1)) {
      quiet_ = true;
      return;
    }
    if (may_defer && !needs_events() && hand_over_waves()) return;
    skip_quiet_periods(now);
  }
}

void PwmGenerator::clock_changed(Picos now, Picos tick) {
  catch_up(now);
  // With the tick unchanged the count keeps its phase; going on would restart the tick in
  // progress.
  if (tick == this->tick()) return;
  // The count is saved under the old tick. If the new tick is 0, counting() turns false and the
  // count stays held until a later clock change resumes it.
  if (counting()) hold(now);
  timeline_.set_tick(tick, now);
  if (counting()) resume(now);
}

void PwmGenerator::begin_period(Picos when) {
  // Must come first, since a new LOAD or comparator rebuilds the plan and the timeline is
  // restarted with the new length.
  apply_zero_updates(when);
  timeline_.restart(Counter::Shape::Up, plan_.length - 1, when);
  next_point_ = 0;
}

void PwmGenerator::apply_zero_updates(Picos when) {
  // The request is used up by this zero even if nothing was waiting for it.
  const bool global = global_sync_pending_;
  global_sync_pending_ = false;
  for (unsigned id = 0; id < kBuffered; ++id) {
    const Buffered& reg = buffered_[id];
    if (reg.waiting && (global || timing_of(static_cast<BufferedId>(id)) != Timing::GlobalSync))
      put_in_force(static_cast<BufferedId>(id), when);
  }
  for (unsigned output = 0; output < 2; ++output) {
    const std::uint32_t bit = (1u << output);
    const unsigned enable_code = (enable_codes_ >> (2 * output)) & 3u;
    // The code is read again at the zero, so an enable that was waiting for a global sync is
    // released here if ENUPD has since been changed to another code.
    if ((enable_waiting_ & bit) && (enable_code != 3 || global)) {
      enable_active_ = (enable_active_ & ~bit) | (enable_ & bit);
      enable_waiting_ &= ~bit;
    }
  }
  // A changed output enable shows at this zero's point, applied next.
}

// Whole periods in which no output signal changes cost O(1) whatever their number.
void PwmGenerator::skip_quiet_periods(Picos now) {
  const Picos period = plan_.length * tick();
  const Picos start = timeline_.anchor_time();
  const Picos whole = (now - start) / period;
  if (whole == 0 || needs_events() || !output_quiet(0) || !output_quiet(1)) return;
  for (int output = 0; output < 2; ++output) {
    // A gated-off output may still change its level unseen, so the net action of a period is
    // worked out instead of assuming the level is constant.
    std::uint8_t total = kNothing;
    for (std::uint8_t i = 0; i < plan_.size; ++i)
      total = compose(total, plan_.points[i].action[output]);
    // Net toggles cancel in pairs: five skipped periods flip the level, four leave it. Other net
    // actions give the same level after one period as after many.
    const bool flips = total == kToggle && (whole % 2) == 1;
    level_[output] = total == kToggle ? (flips ? !level_[output] : level_[output])
                                      : apply_action(total, level_[output]);
  }
  set_ris(ris() | plan_.events);
  timeline_.load(0, start + whole * period);
}

bool PwmGenerator::output_quiet(int output) const {
  if (!gate_open(output)) return true;
  // An open output whose signal lags behind its computed value has a change to emit at the next
  // point.
  if (signal_[output] != output_signal(output)) return false;
  bool level = level_[output];
  for (std::uint8_t i = 0; i < plan_.size; ++i) {
    // Comparing with the starting level is enough, because the first action that would change it
    // ends the check. Driving high an output that is already high counts as quiet.
    if (apply_action(plan_.points[i].action[output], level) != level) return false;
  }
  return true;
}

void PwmGenerator::apply_point(const ActionPoint& point, Picos when) {
  // Set before the listener runs, so that interrupt_pending already sees these events.
  set_ris(ris() | point.events);
  const bool a_before = level_[0];
  level_[0] = apply_action(point.action[0], level_[0]);
  if (dead_band() && level_[0] != a_before) dead_band_input(level_[0], when);
  // pwmB is tracked even while the dead band ignores it, so that its level is right when the dead
  // band is turned off.
  level_[1] = apply_action(point.action[1], level_[1]);
  emit_outputs(when);
  // Folds the trigger bits 13:8 onto the interrupt bits 5:0. INTEN = 0x0402 gives 0x06: the load
  // event for its interrupt and the compare A up event for its trigger. The listener receives the
  // point's full event set, not just the watched ones.
  const std::uint32_t watched = (inten() | (inten() >> 8)) & kEvents;
  if ((point.events & watched) != 0 && listener_) listener_(index_, point.events, when);
}

bool PwmGenerator::needs_events() const {
  // Dead-band edges fall at times of their own that the plan does not contain, so those periods
  // have to be walked.
  if (dead_band() || stops_for_debug() || (inten() & (kEvents << 8)) != 0) return true;
  return (inten() & kEvents) != 0 && (ris() & inten() & kEvents) == 0;
}

void PwmGenerator::hold(Picos now) {
  const std::uint32_t pos = current_pos(now);
  held_count_ = count_at_pos(pos, load());
  // In up/down mode each count strictly between 0 and LOAD occurs twice per period, so the
  // direction is kept to find the right position again.
  held_down_ = !updown() || pos >= load();
  held_fresh_ = false;
}

void PwmGenerator::resume(Picos now) {
  bool fresh = held_fresh_;
  held_fresh_ = false;
  // LOAD can be lowered while stopped. A held count above it has no position in the new plan, so
  // counting starts from a new zero with its events.
  if (held_count_ > load()) {
    held_count_ = 0;
    fresh = true;
  }
  const std::uint32_t pos = pos_of_count(held_count_, held_down_);
  timeline_.restart(Counter::Shape::Up, plan_.length - 1, now);
  // The restart sets the new period's range, then this places the count inside it at `now`.
  timeline_.load(pos, now);
  if (fresh && pos == 0) {
    // Starting a fresh zero through begin_period also releases the values waiting for a zero;
    // otherwise the events of the held count have already happened and the walk goes on after it.
    begin_period(now);
  } else {
    next_point_ = fresh ? first_point_at_or_after(pos) : first_point_after(pos);
  }
  // Carries out a point due at this very instant, such as the zero event when the generator is
  // first enabled.
  catch_up(now);
}

void PwmGenerator::sync(Picos now) {
  if (counting()) {
    // The forced zero acts like a natural one: waiting values come into force, and catch_up then
    // applies its events and actions at `now`.
    begin_period(now);
    catch_up(now);
    return;
  }
  held_count_ = 0;
  held_down_ = !updown();
  // While the counter is not running the zero is only noted; its events happen when counting
  // starts again.
  held_fresh_ = true;
}

// ---------------------------------------------------------------------------------------------
// Dead band: A follows pwmA with its rising edges delayed by DBRISE ticks, B is the inverse of pwmA
// with its rising edges delayed by DBFALL ticks; a pulse no longer than the delay is swallowed.

void PwmGenerator::restart_dead_band(Picos now) {
  delayed_rise_ = {};
  // Both levels are taken from pwmA at once, without a delay. The same call serves for turning the
  // band off, where output_signal goes back to the generator levels.
  dead_level_ = {level_[0], !level_[0]};
  emit_outputs(now);
}

void PwmGenerator::dead_band_input(bool a_level, Picos when) {
  const int rising = a_level ? 0 : 1;  // the output whose rising edge this change starts
  const int falling = 1 - rising;
  // The side that goes low does so at once and loses any rise still pending. With DBRISE = 3 and
  // DBFALL = 2, pwmA high from tick 10 to 20 drops B at 10, raises A at 13, drops A at 20 and
  // raises B at 22.
  delayed_rise_[falling].reset();
  dead_level_[falling] = false;
  const std::uint32_t delay = buffered(rising == 0 ? kDbRiseReg : kDbFallReg).active;
  if (delay == 0) {
    dead_level_[rising] = true;
  } else {
    // The due time is fixed with the delay in force now. apply_point emits the side that changed
    // at once, and apply_delayed_edges emits this one later.
    delayed_rise_[rising] = when + delay * tick();
  }
}

// The delayed rising edges due by `limit`, in time order.
void PwmGenerator::apply_delayed_edges(Picos limit) {
  for (;;) {
    int next = -1;
    for (int output = 0; output < 2; ++output) {
      const auto& edge = delayed_rise_[output];
      if (edge && *edge <= limit && (next < 0 || *edge < *delayed_rise_[next])) next = output;
    }
    if (next < 0) return;
    // The change is reported at the edge's own due time, since `limit` may lie well after it.
    const Picos when = *delayed_rise_[next];
    delayed_rise_[next].reset();
    dead_level_[next] = true;
    emit_outputs(when);
  }
}

// ---------------------------------------------------------------------------------------------
// Outputs

bool PwmGenerator::output_signal(int output) const {
  // Inversion comes before the gate, so a disabled output is low even when inverted, while an
  // enabled inverted output at level 0 is high.
  const bool inverted = (invert_ & (1u << output)) != 0;
  const bool level = dead_band() ? dead_level_[output] : level_[output];
  return gate_open(output) && (level != inverted);
}

void PwmGenerator::emit_outputs(Picos when) {
  for (int output = 0; output < 2; ++output) {
    const bool level = output_signal(output);
    if (level == signal_[output]) continue;
    // Recorded even when no signal is sent, because the quiet and wave checks compare against it.
    signal_[output] = level;
    if (!silent_ && config_.outputs[output]) signals_.signal_changed(*config_.outputs[output], level, when);
  }
}

}  // namespace boardsim
