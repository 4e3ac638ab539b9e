#include "models/pwm_generator.h"

#include <algorithm>
#include <utility>

#include "bus/hex.h"
#include "bus/register_block.h"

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

constexpr RegisterName kRegisterNames[] = {
    {kCtl, "CTL"},       {kInten, "INTEN"},   {kRis, "RIS"},         {kIsc, "ISC"},
    {kLoad, "LOAD"},     {kCount, "COUNT"},   {kCmpA, "CMPA"},       {kCmpB, "CMPB"},
    {kGenA, "GENA"},     {kGenB, "GENB"},     {kDbCtl, "DBCTL"},     {kDbRise, "DBRISE"},
    {kDbFall, "DBFALL"}, {kFltSrc0, "FLTSRC0"}, {kFltSrc1, "FLTSRC1"}, {kMinFltPer, "MINFLTPER"},
};

}  // namespace

std::optional<std::uint32_t> PwmGenerator::register_offset(std::string_view name) {
  for (const RegisterName& r : kRegisterNames)
    if (name == r.name) return r.offset;
  return std::nullopt;
}

namespace {

// Meaningful bits of each register, indexed by offset / 4.
constexpr std::array<std::uint32_t, 16> kValid = {0x7FFFF, 0x3F3F, 0x3F,  0x3F,  0xFFFF, 0xFFFF,
                                                  0xFFFF,  0xFFFF, 0xFFF, 0xFFF, 0x1,    0xFFF,
                                                  0xFFF,   0x3,    0xFF,  0xFFFF};

// CTL fields.
constexpr std::uint32_t kCtlEnable = 1u << 0;
constexpr std::uint32_t kCtlMode = 1u << 1;
constexpr std::uint32_t kCtlLoadUpd = 1u << 3;
constexpr std::uint32_t kCtlCmpAUpd = 1u << 4;
constexpr std::uint32_t kCtlCmpBUpd = 1u << 5;
constexpr unsigned kCtlGenAUpdShift = 6;  // GENBUPD follows at 8
constexpr std::uint32_t kCtlFltSrc = 1u << 16;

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
  if (second == kNothing) return first;
  if (second != kToggle) return second;
  switch (first) {
    case kNothing: return kToggle;
    case kToggle: return kNothing;
    case kDriveLow: return kDriveHigh;
    default: return kDriveLow;
  }
}

}  // namespace

PwmGenerator::PwmGenerator(PwmGeneratorConfig config, Picos tick, SimLog& log, SignalSink& signals)
    : config_(std::move(config)),
      index_(config_.index),
      prefix_("_" + std::to_string(config_.index) + "_"),
      log_(log, config_.module),
      signals_(signals) {
  timeline_.set_tick(tick, 0);
  timeline_.start(0);
  rebuild_plan();
}

// ---------------------------------------------------------------------------------------------
// Register access

std::uint32_t PwmGenerator::read(std::uint32_t reg, Picos now) const {
  if (!config_.counts) return read_plain(reg);
  switch (reg) {
    case kCtl: return ctl_;
    case kInten: return inten_;
    case kRis: return ris_;
    case kIsc: return ris_ & inten_ & kEvents;
    case kLoad: return load_.written;
    case kCount: return counter(now);
    case kCmpA: return cmpa_.written;
    case kCmpB: return cmpb_.written;
    case kGenA: return gen_[0].written;
    case kGenB: return gen_[1].written;
    case kDbCtl: return dbctl_;
    case kDbRise: return dbrise_;
    case kDbFall: return dbfall_;
    case kFltSrc0: return fltsrc0_;
    case kFltSrc1: return fltsrc1_;
    default: return minfltper_;
  }
}

// A generator that does not count: no events, a still counter.
std::uint32_t PwmGenerator::read_plain(std::uint32_t reg) const {
  if (reg == kRis || reg == kIsc || reg == kCount) return 0;
  return plain_[reg / 4];
}

void PwmGenerator::write(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Picos now) {
  if (config_.counts) {
    write_counting(reg, value, lanes, now);
  } else {
    write_plain(reg, value, lanes);
  }
}

void PwmGenerator::write_plain(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes) {
  switch (reg) {
    case kRis:
    case kCount: log_.read_only(block_offset(reg)); return;
    case kIsc: {
      std::uint32_t bits = 0;
      store(bits, reg, value, lanes);
      return;
    }
    default: {
      std::uint32_t& stored = plain_[reg / 4];
      const std::uint32_t before = stored;
      store(stored, reg, value, lanes);
      if (reg == kCtl) {
        log_.unimplemented_if_raised(before, stored, kCtlEnable,
                                     "PWM generator " + std::to_string(index_) + " (" + config_.counting_note + ")");
      }
      return;
    }
  }
}

void PwmGenerator::write_counting(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Picos now) {
  switch (reg) {
    case kCtl: {
      std::uint32_t next = ctl_;
      store(next, reg, value, lanes);
      write_ctl(next, now);
      return;
    }
    case kInten: {
      std::uint32_t next = inten_;
      store(next, reg, value, lanes);
      write_inten(next);
      return;
    }
    case kRis:
    case kCount: log_.read_only(block_offset(reg)); return;
    case kIsc: {
      std::uint32_t bits = 0;
      store(bits, reg, value, lanes);
      ris_ = static_cast<std::uint8_t>(write_one_to_clear(ris_, bits, kEvents));
      return;
    }
    case kLoad:
    case kCmpA:
    case kCmpB: {
      Buffered& target = reg == kLoad ? load_ : reg == kCmpA ? cmpa_ : cmpb_;
      std::uint32_t next = target.written;
      store(next, reg, value, lanes);
      write_buffered(target, next);
      return;
    }
    case kGenA:
    case kGenB: {
      const int output = reg == kGenA ? 0 : 1;
      std::uint32_t next = gen_[output].written;
      store(next, reg, value, lanes);
      const unsigned code = (ctl_ >> (kCtlGenAUpdShift + 2 * output)) & 3u;
      write_gen_action(output, next, update_timing(code, nullptr), now);
      return;
    }
    case kDbCtl: {
      const std::uint32_t before = dbctl_;
      store(dbctl_, reg, value, lanes);
      if (((before ^ dbctl_) & 1u) != 0) restart_dead_band(now);
      return;
    }
    case kDbRise: store(dbrise_, reg, value, lanes); return;
    case kDbFall: store(dbfall_, reg, value, lanes); return;
    case kFltSrc0: store(fltsrc0_, reg, value, lanes); return;
    case kFltSrc1: store(fltsrc1_, reg, value, lanes); return;
    default: store(minfltper_, reg, value, lanes); return;
  }
}

void PwmGenerator::store(std::uint32_t& target, std::uint32_t reg, std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t valid = kValid[reg / 4];
  if (reserved_bits(value & lanes, valid)) {
    log_.guest("reserved bits set in a write to " + register_label(reg));
  }
  target = masked_write(target, value, lanes, valid);
}

// A plain generator's registers other than ISC are named by their module offset.
std::string PwmGenerator::register_label(std::uint32_t reg) const {
  if (!config_.counts && reg != kIsc) return prefix_ + "reg " + hex(block_offset(reg));
  return prefix_ + register_name(kRegisterNames, reg);
}

PwmGenerator::Timing PwmGenerator::update_timing(unsigned code, const char* what) {
  if (code == 1 && what != nullptr) {
    log_.guest(std::string(what) + " uses the reserved update code 1 (taken as immediate)");
  }
  if (code == 2) return Timing::NextZero;
  if (code == 3) return Timing::GlobalSync;
  return Timing::Immediate;
}

void PwmGenerator::write_ctl(std::uint32_t value, Picos now) {
  static constexpr std::array<const char*, 5> kUpdateFields = {"GENAUPD", "GENBUPD", "DBCTLUPD",
                                                               "DBRISEUPD", "DBFALLUPD"};
  for (unsigned field = 0; field < kUpdateFields.size(); ++field) {
    update_timing((value >> (kCtlGenAUpdShift + 2 * field)) & 3u, kUpdateFields[field]);
  }
  log_.unimplemented_if_raised(ctl_, value, kCtlFltSrc,
                               "PWM generator " + std::to_string(index_) +
                                   " fault sources (CTL.FLTSRC: no fault input exists, the fault condition never occurs)");
  const std::uint32_t changed = ctl_ ^ value;
  if ((changed & (kCtlEnable | kCtlMode)) == 0) {
    ctl_ = value;
    return;
  }
  if (counting()) hold(now);
  ctl_ = value;
  running_ = (value & kCtlEnable) != 0;
  if (changed & kCtlMode) rebuild_plan();
  if (counting()) resume(now);
}

void PwmGenerator::write_inten(std::uint32_t value) { inten_ = value; }

void PwmGenerator::write_buffered(Buffered& reg, std::uint32_t value) {
  reg.written = static_cast<std::uint16_t>(value);
  if (running_) {
    reg.waiting = true;
    return;
  }
  reg.active = reg.written;
  reg.waiting = false;
  rebuild_plan();
}

void PwmGenerator::write_gen_action(int output, std::uint32_t value, Timing timing, Picos now) {
  Buffered& reg = gen_[output];
  reg.written = static_cast<std::uint16_t>(value);
  if (running_ && timing != Timing::Immediate) {
    reg.waiting = true;
    return;
  }
  reg.active = reg.written;
  reg.waiting = false;
  rebuild_plan();
  if (counting()) next_point_ = first_point_after(current_pos(now));
}

// ---------------------------------------------------------------------------------------------
// The master registers' parts

void PwmGenerator::write_enable(std::uint32_t bits, Picos now) {
  enable_ = bits;
  for (unsigned output = 0; output < 2; ++output) {
    const std::uint32_t bit = 1u << output;
    if (((bits ^ enable_active_) & bit) == 0) {
      enable_waiting_ &= ~bit;
      continue;
    }
    const unsigned code = (enable_codes_ >> (2 * output)) & 3u;
    if (running_ && update_timing(code, nullptr) != Timing::Immediate) {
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

void PwmGenerator::request_global_sync() {
  if (config_.counts) global_sync_pending_ = true;
}

// ---------------------------------------------------------------------------------------------
// Period plan

std::uint32_t PwmGenerator::period_length(std::uint16_t load) const {
  if (load == 0) return 1;
  return updown() ? 2u * load : load + 1u;
}

void PwmGenerator::rebuild_plan() {
  const std::uint16_t load = load_.active;
  const std::uint16_t a = cmpa_.active;
  const std::uint16_t b = cmpb_.active;
  const std::array<std::uint16_t, 2> gen = {gen_[0].active, gen_[1].active};
  Plan plan;
  plan.length = period_length(load);
  auto actions_of = [&](unsigned field) {
    return std::array<std::uint8_t, 2>{action_field(gen[0], field), action_field(gen[1], field)};
  };
  auto add = [&](std::uint32_t pos, std::uint8_t events, std::array<std::uint8_t, 2> actions) {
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
  const unsigned distinct = a == b ? 1 : 2;
  if (load == 0) {
    const auto zero = actions_of(kActZero);
    const auto top = actions_of(kActLoad);
    add(0, kZero | kLoadEvent | down_matches(0), {compose(zero[0], top[0]), compose(zero[1], top[1])});
  } else if (!updown()) {
    add(0, kZero | down_matches(0), actions_of(kActZero));
    add(1, kLoadEvent | down_matches(load), actions_of(kActLoad));
    for (unsigned i = 0; i < distinct; ++i) {
      const std::uint16_t c = compares[i];
      if (c == 0 || c >= load) continue;
      add(load + 1u - c, down_matches(c), actions_of(a == c ? kActCmpADown : kActCmpBDown));
    }
  } else {
    add(0, kZero | down_matches(0), actions_of(kActZero));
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
    for (std::uint8_t j = i; j > 0 && plan.points[j].pos < plan.points[j - 1].pos; --j) {
      std::swap(plan.points[j], plan.points[j - 1]);
    }
  }
  plan_ = plan;
}

std::uint32_t PwmGenerator::first_point_after(std::uint32_t pos) const {
  std::uint32_t i = 0;
  while (i < plan_.size && plan_.points[i].pos <= pos) ++i;
  return i;
}

std::uint32_t PwmGenerator::first_point_at_or_after(std::uint32_t pos) const {
  std::uint32_t i = 0;
  while (i < plan_.size && plan_.points[i].pos < pos) ++i;
  return i;
}

std::uint32_t PwmGenerator::pos_of_count(std::uint16_t count, bool down) const {
  const std::uint16_t load = load_.active;
  if (load == 0 || count == 0) return 0;
  if (!updown()) return load + 1u - count;
  if (count == load) return load;
  return down ? 2u * load - count : count;
}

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
  if (pos < plan_.length) return count_at_pos(static_cast<std::uint32_t>(pos), load_.active);
  // Past this period's end: the periods after the next zero run with the updated LOAD.
  pos -= plan_.length;
  const bool load_due = load_.waiting && ((ctl_ & kCtlLoadUpd) == 0 || global_sync_pending_);
  const std::uint16_t next_load = load_due ? load_.written : load_.active;
  return count_at_pos(static_cast<std::uint32_t>(pos % period_length(next_load)), next_load);
}

std::uint32_t PwmGenerator::current_pos(Picos now) const {
  return static_cast<std::uint32_t>(timeline_.anchored_position(now));
}

// While both outputs are quiet nothing observable happens until the next register access or
// clock change, so the board's frequent calls return at once; `catch_up` replays exactly.
void PwmGenerator::advance_to(Picos now) {
  if (!quiet_ && !waving_) run_until(now, true);
}

Picos PwmGenerator::next_event() const {
  Picos delayed = kNever;
  for (const std::optional<Picos>& edge : delayed_rise_)
    if (edge) delayed = std::min(delayed, *edge);
  if (quiet_ || waving_ || !counting()) return delayed;
  if (next_point_ < plan_.size) return std::min(delayed, time_of(plan_.points[next_point_].pos));
  return std::min(delayed, time_of(plan_.length));
}

void PwmGenerator::catch_up(Picos now) {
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
    const Picos whole = (now - start) / period;
    if (whole > 0) {
      ris_ |= plan_.events;
      timeline_.load(0, start + whole * period);
    }
  }
  silent_ = true;
  run_until(now, false);
  silent_ = false;
  for (int output = 0; output < 2; ++output) {
    if (!wave_on_[output]) continue;
    wave_on_[output] = false;
    signals_.signal_wave_end(*config_.outputs[output], now);
  }
}

bool PwmGenerator::hand_over_waves() {
  if (!signals_.takes_waves() || load_.waiting || cmpa_.waiting || cmpb_.waiting || gen_[0].waiting ||
      gen_[1].waiting || global_sync_pending_ || enable_waiting_ != 0 || next_point_ != 0 ||
      timeline_.anchor_position() != 0)
    return false;
  std::array<PeriodicWave, 2> waves{};
  for (int output = 0; output < 2; ++output) {
    PeriodicWave& w = waves[output];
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
    if (level != level_[output] || signal != signal_[output]) return false;  // not periodic in one period
    w.start = timeline_.anchor_time();
    w.period = plan_.length * tick();
    w.initial = signal_[output];
  }
  for (int output = 0; output < 2; ++output) {
    if (waves[output].count == 0 || !config_.outputs[output]) continue;
    wave_on_[output] = true;
    signals_.signal_wave(*config_.outputs[output], waves[output]);
  }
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
      apply_delayed_edges(when - 1);
      ++next_point_;
      apply_point(point, when);
      continue;
    }
    const Picos end = time_of(plan_.length);
    if (end > now) return apply_delayed_edges(now);
    begin_period(end);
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
  if (tick == this->tick()) return;
  if (counting()) hold(now);
  timeline_.set_tick(tick, now);
  if (counting()) resume(now);
}

void PwmGenerator::begin_period(Picos when) {
  apply_zero_updates();
  timeline_.restart(Counter::Shape::Up, plan_.length - 1, when);
  next_point_ = 0;
}

void PwmGenerator::apply_zero_updates() {
  const bool global = global_sync_pending_;
  global_sync_pending_ = false;
  bool reshaped = false;
  auto settle = [&](Buffered& reg, bool waits_for_global) {
    if (!reg.waiting || (waits_for_global && !global)) return;
    reg.active = reg.written;
    reg.waiting = false;
    reshaped = true;
  };
  settle(load_, (ctl_ & kCtlLoadUpd) != 0);
  settle(cmpa_, (ctl_ & kCtlCmpAUpd) != 0);
  settle(cmpb_, (ctl_ & kCtlCmpBUpd) != 0);
  for (unsigned output = 0; output < 2; ++output) {
    const unsigned gen_code = (ctl_ >> (kCtlGenAUpdShift + 2 * output)) & 3u;
    settle(gen_[output], gen_code == 3);
    const std::uint32_t bit = (1u << output);
    const unsigned enable_code = (enable_codes_ >> (2 * output)) & 3u;
    if ((enable_waiting_ & bit) && (enable_code != 3 || global)) {
      enable_active_ = (enable_active_ & ~bit) | (enable_ & bit);
      enable_waiting_ &= ~bit;
    }
  }
  if (reshaped) rebuild_plan();
  // A changed output enable shows at this zero's point, applied next.
}

// Whole periods in which no output signal changes cost O(1) whatever their number.
void PwmGenerator::skip_quiet_periods(Picos now) {
  const Picos period = plan_.length * tick();
  const Picos start = timeline_.anchor_time();
  const Picos whole = (now - start) / period;
  if (whole == 0 || needs_events() || !output_quiet(0) || !output_quiet(1)) return;
  for (int output = 0; output < 2; ++output) {
    std::uint8_t total = kNothing;
    for (std::uint8_t i = 0; i < plan_.size; ++i)
      total = compose(total, plan_.points[i].action[output]);
    const bool flips = total == kToggle && (whole % 2) == 1;
    level_[output] = total == kToggle ? (flips ? !level_[output] : level_[output])
                                      : apply_action(total, level_[output]);
  }
  ris_ |= plan_.events;
  timeline_.load(0, start + whole * period);
}

bool PwmGenerator::output_quiet(int output) const {
  if (!gate_open(output)) return true;
  if (signal_[output] != output_signal(output)) return false;
  bool level = level_[output];
  for (std::uint8_t i = 0; i < plan_.size; ++i) {
    if (apply_action(plan_.points[i].action[output], level) != level) return false;
  }
  return true;
}

void PwmGenerator::apply_point(const ActionPoint& point, Picos when) {
  ris_ |= point.events;
  const bool a_before = level_[0];
  level_[0] = apply_action(point.action[0], level_[0]);
  if (dead_band() && level_[0] != a_before) dead_band_input(level_[0], when);
  level_[1] = apply_action(point.action[1], level_[1]);
  emit_outputs(when);
  const std::uint32_t watched = (inten_ | (inten_ >> 8)) & kEvents;
  if ((point.events & watched) != 0 && listener_) listener_(index_, point.events, when);
}

bool PwmGenerator::needs_events() const {
  if (dead_band() || (inten_ & (kEvents << 8)) != 0) return true;
  return (inten_ & kEvents) != 0 && (ris_ & inten_ & kEvents) == 0;
}

void PwmGenerator::hold(Picos now) {
  const std::uint32_t pos = current_pos(now);
  held_count_ = count_at_pos(pos, load_.active);
  held_down_ = !updown() || pos >= load_.active;
  held_fresh_ = false;
}

void PwmGenerator::resume(Picos now) {
  bool fresh = held_fresh_;
  held_fresh_ = false;
  if (held_count_ > load_.active) {
    held_count_ = 0;
    fresh = true;
  }
  const std::uint32_t pos = pos_of_count(held_count_, held_down_);
  timeline_.restart(Counter::Shape::Up, plan_.length - 1, now);
  timeline_.load(pos, now);
  if (fresh && pos == 0) {
    begin_period(now);
  } else {
    next_point_ = fresh ? first_point_at_or_after(pos) : first_point_after(pos);
  }
  catch_up(now);
}

void PwmGenerator::sync(Picos now) {
  if (!config_.counts) return;
  if (counting()) {
    begin_period(now);
    catch_up(now);
    return;
  }
  held_count_ = 0;
  held_down_ = !updown();
  held_fresh_ = true;
}

// ---------------------------------------------------------------------------------------------
// Dead band: A follows pwmA with its rising edges delayed by DBRISE ticks, B is the inverse of pwmA
// with its rising edges delayed by DBFALL ticks; a pulse no longer than the delay is swallowed.

void PwmGenerator::restart_dead_band(Picos now) {
  delayed_rise_ = {};
  dead_level_ = {level_[0], !level_[0]};
  emit_outputs(now);
}

void PwmGenerator::dead_band_input(bool a_level, Picos when) {
  const int rising = a_level ? 0 : 1;  // the output whose rising edge this change starts
  const int falling = 1 - rising;
  delayed_rise_[falling].reset();
  dead_level_[falling] = false;
  const std::uint32_t delay = rising == 0 ? dbrise_ : dbfall_;
  if (delay == 0) {
    dead_level_[rising] = true;
  } else {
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
    const Picos when = *delayed_rise_[next];
    delayed_rise_[next].reset();
    dead_level_[next] = true;
    emit_outputs(when);
  }
}

// ---------------------------------------------------------------------------------------------
// Outputs

bool PwmGenerator::output_signal(int output) const {
  const bool inverted = (invert_ & (1u << output)) != 0;
  const bool level = dead_band() ? dead_level_[output] : level_[output];
  return gate_open(output) && (level != inverted);
}

void PwmGenerator::emit_outputs(Picos when) {
  for (int output = 0; output < 2; ++output) {
    const bool level = output_signal(output);
    if (level == signal_[output]) continue;
    signal_[output] = level;
    if (!silent_ && config_.outputs[output]) signals_.signal_changed(*config_.outputs[output], level, when);
  }
}

}  // namespace boardsim
