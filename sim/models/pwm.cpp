#include "models/pwm.h"
#include "bus/hex.h"

#include "bus/byte_lanes.h"
#include "bus/register_block.h"
#include "models/signals.h"

#include <cstdio>
#include <utility>

namespace boardsim {
namespace {

constexpr std::string_view kName = "pwm0";

// Master registers.
constexpr std::uint32_t kCtl = 0x000;
constexpr std::uint32_t kSync = 0x004;
constexpr std::uint32_t kEnable = 0x008;
constexpr std::uint32_t kInvert = 0x00C;
constexpr std::uint32_t kFault = 0x010;
constexpr std::uint32_t kInten = 0x014;
constexpr std::uint32_t kRis = 0x018;
constexpr std::uint32_t kIsc = 0x01C;
constexpr std::uint32_t kStatus = 0x020;
constexpr std::uint32_t kFaultVal = 0x024;
constexpr std::uint32_t kEnUpd = 0x028;
constexpr std::uint32_t kPp = 0xFC0;

// Generator blocks: 0x40 bytes each from 0x040; fault extension: 0x80 bytes each from 0x800.
constexpr std::uint32_t kGenBase = 0x040;
constexpr std::uint32_t kGenSize = 0x040;
constexpr std::uint32_t kGenEnd = kGenBase + 4 * kGenSize;
constexpr std::uint32_t kFaultExtBase = 0x800;
constexpr std::uint32_t kFaultExtSize = 0x080;
constexpr std::uint32_t kFaultExtEnd = kFaultExtBase + 4 * kFaultExtSize;

// Registers inside a generator block.
constexpr std::uint32_t kGenCtl = 0x00;
constexpr std::uint32_t kGenInten = 0x04;
constexpr std::uint32_t kGenRis = 0x08;
constexpr std::uint32_t kGenIsc = 0x0C;
constexpr std::uint32_t kGenLoad = 0x10;
constexpr std::uint32_t kGenCount = 0x14;
constexpr std::uint32_t kGenCmpA = 0x18;
constexpr std::uint32_t kGenCmpB = 0x1C;
constexpr std::uint32_t kGenGenA = 0x20;
constexpr std::uint32_t kGenGenB = 0x24;
constexpr std::uint32_t kGenDbCtl = 0x28;
constexpr std::uint32_t kGenDbRise = 0x2C;
constexpr std::uint32_t kGenDbFall = 0x30;
constexpr std::uint32_t kGenFltSrc0 = 0x34;
constexpr std::uint32_t kGenFltSrc1 = 0x38;
constexpr std::uint32_t kGenMinFltPer = 0x3C;

// Meaningful bits of each generator register, indexed by offset / 4.
constexpr std::array<std::uint32_t, 16> kGenValid = {0x7FFFF, 0x3F3F, 0x3F,  0x3F,  0xFFFF, 0xFFFF,
                                                     0xFFFF,  0xFFFF, 0xFFF, 0xFFF, 0x1,    0xFFF,
                                                     0xFFF,   0x3,    0xFF,  0xFFFF};

// Unconfirmed on this part: one-shot off, extended fault and sync present, one fault input,
// four generators.
constexpr std::uint32_t kPpValue = 0x0000'0314;

// _1_CTL fields.
constexpr std::uint32_t kCtlEnable = 1u << 0;
constexpr std::uint32_t kCtlMode = 1u << 1;
constexpr std::uint32_t kCtlLoadUpd = 1u << 3;
constexpr std::uint32_t kCtlCmpAUpd = 1u << 4;
constexpr std::uint32_t kCtlCmpBUpd = 1u << 5;
constexpr unsigned kCtlGenAUpdShift = 6;  // GENBUPD follows at 8
constexpr unsigned kGeneratorOne = 1;

// Events, as _1_RIS bits.
constexpr std::uint8_t kZero = 1u << 0;
constexpr std::uint8_t kLoad = 1u << 1;
constexpr std::uint8_t kCmpAUp = 1u << 2;
constexpr std::uint8_t kCmpADown = 1u << 3;
constexpr std::uint8_t kCmpBUp = 1u << 4;
constexpr std::uint8_t kCmpBDown = 1u << 5;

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

constexpr std::array<SignalId, 2> kOutputSignal = {signal_id(Signal::M0Pwm2), signal_id(Signal::M0Pwm3)};
constexpr std::array<std::uint32_t, 2> kOutputBit = {1u << 2, 1u << 3};  // PWM2, PWM3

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

Pwm::Pwm(const ClockTree& clocks, SimLog& log, SignalSink& signals)
    : clocks_(clocks), log_(log), signals_(signals) {
  const std::uint32_t hz = clocks_.pwm_clock_hz();
  tick_ = hz != 0 ? period_ps(hz) : 0;
  rebuild_plan();
}

std::string_view Pwm::name() const { return kName; }

// ---------------------------------------------------------------------------------------------
// Register access

bool Pwm::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  value = 0;
  const auto lanes = byte_lanes(offset, size);
  if (!lanes) {
    log_.guest_error(kName,
                     "misaligned read of " + std::to_string(size) + " bytes at " + hex(offset));
    return true;
  }
  catch_up(now);
  value = lanes->extract(read_register(lanes->reg, now));
  return true;
}

bool Pwm::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  const auto lanes = byte_lanes(offset, size);
  if (!lanes) {
    log_.guest_error(kName,
                     "misaligned write of " + std::to_string(size) + " bytes at " + hex(offset));
    return true;
  }
  catch_up(now);
  write_register(lanes->reg, lanes->place(value), lanes->mask, now);
  return true;
}

std::uint32_t Pwm::read_register(std::uint32_t offset, Picos now) {
  std::uint32_t value = 0;
  if (read_master(offset, value)) return value;
  if (offset >= kGenBase && offset < kGenEnd) {
    const unsigned gen = (offset - kGenBase) / kGenSize;
    const std::uint32_t reg = (offset - kGenBase) % kGenSize;
    if (gen == kGeneratorOne) return read_generator1(reg, now);
    // Stopped generators: no events, a still counter.
    if (reg == kGenRis || reg == kGenIsc || reg == kGenCount) return 0;
    return other_gen_[gen][reg / 4];
  }
  if (offset >= kFaultExtBase && offset < kFaultExtEnd) {
    const unsigned gen = (offset - kFaultExtBase) / kFaultExtSize;
    const std::uint32_t reg = (offset - kFaultExtBase) % kFaultExtSize;
    if (reg == 0) return fltsen_[gen];
    if (reg == 4 || reg == 8) return 0;  // fault status: no fault inputs, never set
  }
  if (offset == kPp) return kPpValue;
  reserved_access(offset, false);
  return 0;
}

bool Pwm::read_master(std::uint32_t offset, std::uint32_t& value) const {
  const bool gen1_pending = (ris1_ & inten1_ & 0x3Fu) != 0;
  switch (offset) {
    case kCtl: value = global_sync_pending_ ? 1u << kGeneratorOne : 0; return true;
    case kSync: value = 0; return true;
    case kEnable: value = enable_; return true;
    case kInvert: value = invert_; return true;
    case kFault: value = fault_; return true;
    case kInten: value = inten_; return true;
    case kRis: value = gen1_pending ? 1u << kGeneratorOne : 0; return true;
    case kIsc: value = (gen1_pending ? 1u << kGeneratorOne : 0) & inten_; return true;
    case kStatus: value = 0; return true;
    case kFaultVal: value = faultval_; return true;
    case kEnUpd: value = enupd_; return true;
    default: return false;
  }
}

std::uint32_t Pwm::read_generator1(std::uint32_t reg, Picos now) const {
  switch (reg) {
    case kGenCtl: return ctl1_;
    case kGenInten: return inten1_;
    case kGenRis: return ris1_;
    case kGenIsc: return ris1_ & inten1_ & 0x3Fu;
    case kGenLoad: return load_.written;
    case kGenCount: return counter(now);
    case kGenCmpA: return cmpa_.written;
    case kGenCmpB: return cmpb_.written;
    case kGenGenA: return gen_[0].written;
    case kGenGenB: return gen_[1].written;
    case kGenDbCtl: return dbctl1_;
    case kGenDbRise: return dbrise1_;
    case kGenDbFall: return dbfall1_;
    case kGenFltSrc0: return fltsrc0_1_;
    case kGenFltSrc1: return fltsrc1_1_;
    default: return minfltper1_;
  }
}

void Pwm::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes,
                         Picos now) {
  if (write_master(offset, value, lanes, now)) return;
  if (offset >= kGenBase && offset < kGenEnd) {
    const unsigned gen = (offset - kGenBase) / kGenSize;
    const std::uint32_t reg = (offset - kGenBase) % kGenSize;
    if (gen == kGeneratorOne) {
      write_generator1(reg, value, lanes, now);
    } else {
      write_other_generator(static_cast<int>(gen), reg, value, lanes);
    }
    return;
  }
  if (offset >= kFaultExtBase && offset < kFaultExtEnd &&
      (offset - kFaultExtBase) % kFaultExtSize <= 8) {
    write_fault_extension(offset, value, lanes);
    return;
  }
  if (offset == kPp) {
    read_only(offset);
    return;
  }
  reserved_access(offset, true);
}

bool Pwm::write_master(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Picos now) {
  switch (offset) {
    case kCtl: {
      std::uint32_t bits = 0;
      masked_store(bits, value, lanes, 0xFu, "CTL");
      if (bits & (1u << kGeneratorOne)) global_sync_pending_ = true;
      return true;
    }
    case kSync: {
      std::uint32_t bits = 0;
      masked_store(bits, value, lanes, 0xFu, "SYNC");
      if (bits & (1u << kGeneratorOne)) sync_counter(now);
      return true;
    }
    case kEnable: {
      std::uint32_t next = enable_;
      masked_store(next, value, lanes, 0xFFu, "ENABLE");
      write_enable(next, now);
      return true;
    }
    case kInvert:
      masked_store(invert_, value, lanes, 0xFFu, "INVERT");
      emit_outputs(now);
      return true;
    case kFault: masked_store(fault_, value, lanes, 0xFFu, "FAULT"); return true;
    case kInten: {
      const std::uint32_t before = inten_;
      masked_store(inten_, value, lanes, 0x3000Fu, "INTEN");
      log_unimplemented_if_raised(before, inten_, 0x3000Fu, "PWM interrupt delivery (INTEN)");
      return true;
    }
    case kIsc: {
      std::uint32_t bits = 0;  // fault flags are never set; generator flags clear per generator
      masked_store(bits, value, lanes, 0x3000Fu, "ISC");
      return true;
    }
    case kRis:
    case kStatus: read_only(offset); return true;
    case kFaultVal: masked_store(faultval_, value, lanes, 0xFFu, "FAULTVAL"); return true;
    case kEnUpd: {
      masked_store(enupd_, value, lanes, 0xFFFFu, "ENUPD");
      for (unsigned output = 0; output < 8; ++output) {
        if (((enupd_ >> (2 * output)) & 3u) == 1) {
          log_.guest_error(kName, "ENUPD" + std::to_string(output) +
                                      " uses the reserved code 1 (taken as immediate)");
        }
      }
      return true;
    }
    default: return false;
  }
}

void Pwm::write_generator1(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Picos now) {
  const std::uint32_t valid = kGenValid[reg / 4];
  switch (reg) {
    case kGenCtl: {
      std::uint32_t next = ctl1_;
      masked_store(next, value, lanes, valid, "_1_CTL");
      write_ctl1(next, now);
      return;
    }
    case kGenInten: {
      std::uint32_t next = inten1_;
      masked_store(next, value, lanes, valid, "_1_INTEN");
      write_inten1(next);
      return;
    }
    case kGenRis:
    case kGenCount: read_only(kGenBase + kGenSize + reg); return;
    case kGenIsc: {
      std::uint32_t bits = 0;
      masked_store(bits, value, lanes, valid, "_1_ISC");
      ris1_ &= static_cast<std::uint8_t>(~bits);
      return;
    }
    case kGenLoad:
    case kGenCmpA:
    case kGenCmpB: {
      Buffered& target = reg == kGenLoad ? load_ : reg == kGenCmpA ? cmpa_ : cmpb_;
      std::uint32_t next = target.written;
      masked_store(next, value, lanes, valid,
                   reg == kGenLoad   ? "_1_LOAD"
                   : reg == kGenCmpA ? "_1_CMPA"
                                     : "_1_CMPB");
      write_buffered(target, next);
      return;
    }
    case kGenGenA:
    case kGenGenB: {
      const int output = reg == kGenGenA ? 0 : 1;
      std::uint32_t next = gen_[output].written;
      masked_store(next, value, lanes, valid, output == 0 ? "_1_GENA" : "_1_GENB");
      const unsigned code = (ctl1_ >> (kCtlGenAUpdShift + 2 * output)) & 3u;
      write_gen_action(output, next, update_timing(code, nullptr), now);
      return;
    }
    case kGenDbCtl: {
      const std::uint32_t before = dbctl1_;
      masked_store(dbctl1_, value, lanes, valid, "_1_DBCTL");
      log_unimplemented_if_raised(before, dbctl1_, 1u,
                                  "dead-band generator (outputs pass through undelayed)");
      return;
    }
    case kGenDbRise: masked_store(dbrise1_, value, lanes, valid, "_1_DBRISE"); return;
    case kGenDbFall: masked_store(dbfall1_, value, lanes, valid, "_1_DBFALL"); return;
    case kGenFltSrc0: masked_store(fltsrc0_1_, value, lanes, valid, "_1_FLTSRC0"); return;
    case kGenFltSrc1: masked_store(fltsrc1_1_, value, lanes, valid, "_1_FLTSRC1"); return;
    default: masked_store(minfltper1_, value, lanes, valid, "_1_MINFLTPER"); return;
  }
}

void Pwm::write_other_generator(int gen, std::uint32_t reg, std::uint32_t value,
                                std::uint32_t lanes) {
  const std::string prefix = "_" + std::to_string(gen) + "_";
  const std::uint32_t offset = kGenBase + kGenSize * static_cast<std::uint32_t>(gen) + reg;
  std::uint32_t& stored = other_gen_[gen][reg / 4];
  switch (reg) {
    case kGenRis:
    case kGenCount: read_only(offset); return;
    case kGenIsc: {
      std::uint32_t bits = 0;
      masked_store(bits, value, lanes, kGenValid[reg / 4], (prefix + "ISC").c_str());
      return;
    }
    default: {
      const std::uint32_t before = stored;
      masked_store(stored, value, lanes, kGenValid[reg / 4],
                   (prefix + "reg " + hex(offset)).c_str());
      if (reg == kGenCtl) {
        log_unimplemented_if_raised(
            before, stored, kCtlEnable,
            "PWM generator " + std::to_string(gen) + " (only generator 1 runs)");
      }
      return;
    }
  }
}

void Pwm::write_fault_extension(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  const unsigned gen = (offset - kFaultExtBase) / kFaultExtSize;
  if ((offset - kFaultExtBase) % kFaultExtSize == 0) {
    masked_store(fltsen_[gen], value, lanes, 0xFu, "FLTSEN");
    return;
  }
  std::uint32_t bits = 0;  // fault status is W1C and never set
  masked_store(bits, value, lanes, 0xFFu, "FLTSTAT");
}

void Pwm::masked_store(std::uint32_t& reg, std::uint32_t value, std::uint32_t lanes,
                       std::uint32_t valid, const char* what) {
  if (value & lanes & ~valid) {
    log_.guest_error(kName, std::string("reserved bits set in a write to ") + what);
  }
  reg = masked_write(reg, value, lanes, valid);
}

void Pwm::reserved_access(std::uint32_t offset, bool is_write) {
  log_.guest_error(
      kName, std::string(is_write ? "write to" : "read of") + " reserved offset " + hex(offset));
}

void Pwm::read_only(std::uint32_t offset) {
  log_.guest_error(kName, "write to read-only register at " + hex(offset));
}

Pwm::Timing Pwm::update_timing(unsigned code, const char* what) {
  if (code == 1 && what != nullptr) {
    log_.guest_error(kName,
                     std::string(what) + " uses the reserved update code 1 (taken as immediate)");
  }
  if (code == 2) return Timing::NextZero;
  if (code == 3) return Timing::GlobalSync;
  return Timing::Immediate;
}

void Pwm::log_unimplemented_if_raised(std::uint32_t before, std::uint32_t after, std::uint32_t bits,
                                      const std::string& what) {
  if (after & ~before & bits) log_.unimplemented(kName, what + " is not modelled");
}

// ---------------------------------------------------------------------------------------------
// Generator 1 configuration

void Pwm::write_ctl1(std::uint32_t value, Picos now) {
  static constexpr std::array<const char*, 5> kUpdateFields = {"GENAUPD", "GENBUPD", "DBCTLUPD",
                                                               "DBRISEUPD", "DBFALLUPD"};
  for (unsigned field = 0; field < kUpdateFields.size(); ++field) {
    update_timing((value >> (kCtlGenAUpdShift + 2 * field)) & 3u, kUpdateFields[field]);
  }
  const std::uint32_t changed = ctl1_ ^ value;
  if ((changed & (kCtlEnable | kCtlMode)) == 0) {
    ctl1_ = value;
    return;
  }
  if (counting()) hold(now);
  ctl1_ = value;
  running_ = (value & kCtlEnable) != 0;
  if (changed & kCtlMode) rebuild_plan();
  if (counting()) resume(now);
}

void Pwm::write_inten1(std::uint32_t value) {
  const std::uint32_t before = inten1_;
  inten1_ = value;
  log_unimplemented_if_raised(before, value, 0x3Fu, "PWM generator 1 interrupt delivery");
  log_unimplemented_if_raised(before, value, 0x3F00u, "PWM generator 1 ADC trigger");
}

void Pwm::write_buffered(Buffered& reg, std::uint32_t value) {
  reg.written = static_cast<std::uint16_t>(value);
  if (running_) {
    reg.waiting = true;
    return;
  }
  reg.active = reg.written;
  reg.waiting = false;
  rebuild_plan();
}

void Pwm::write_gen_action(int output, std::uint32_t value, Timing timing, Picos now) {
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

void Pwm::write_enable(std::uint32_t value, Picos now) {
  const std::uint32_t before = enable_;
  enable_ = value;
  log_unimplemented_if_raised(before, value, ~(kOutputBit[0] | kOutputBit[1]) & 0xFFu,
                              "PWM output other than 2 and 3 (no signal)");
  for (unsigned output = 0; output < 2; ++output) {
    const std::uint32_t bit = kOutputBit[output];
    if (((value ^ enable_active_) & bit) == 0) {
      enable_waiting_ &= ~bit;
      continue;
    }
    const unsigned code = (enupd_ >> (2 * (output + 2))) & 3u;
    if (running_ && update_timing(code, nullptr) != Timing::Immediate) {
      enable_waiting_ |= bit;
    } else {
      enable_active_ = (enable_active_ & ~bit) | (value & bit);
      enable_waiting_ &= ~bit;
    }
  }
  emit_outputs(now);
}

// ---------------------------------------------------------------------------------------------
// Period plan

std::uint32_t Pwm::period_length(std::uint16_t load) const {
  if (load == 0) return 1;
  return updown() ? 2u * load : load + 1u;
}

void Pwm::rebuild_plan() {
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
    add(0, kZero | kLoad | down_matches(0), {compose(zero[0], top[0]), compose(zero[1], top[1])});
  } else if (!updown()) {
    add(0, kZero | down_matches(0), actions_of(kActZero));
    add(1, kLoad | down_matches(load), actions_of(kActLoad));
    for (unsigned i = 0; i < distinct; ++i) {
      const std::uint16_t c = compares[i];
      if (c == 0 || c >= load) continue;
      add(load + 1u - c, down_matches(c), actions_of(a == c ? kActCmpADown : kActCmpBDown));
    }
  } else {
    add(0, kZero | down_matches(0), actions_of(kActZero));
    add(load, kLoad | up_matches(load), actions_of(kActLoad));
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

std::uint32_t Pwm::first_point_after(std::uint32_t pos) const {
  std::uint32_t i = 0;
  while (i < plan_.size && plan_.points[i].pos <= pos) ++i;
  return i;
}

std::uint32_t Pwm::first_point_at_or_after(std::uint32_t pos) const {
  std::uint32_t i = 0;
  while (i < plan_.size && plan_.points[i].pos < pos) ++i;
  return i;
}

std::uint32_t Pwm::pos_of_count(std::uint16_t count, bool down) const {
  const std::uint16_t load = load_.active;
  if (load == 0 || count == 0) return 0;
  if (!updown()) return load + 1u - count;
  if (count == load) return load;
  return down ? 2u * load - count : count;
}

std::uint16_t Pwm::count_at_pos(std::uint32_t pos, std::uint16_t load) const {
  if (load == 0) return 0;
  if (!updown()) return static_cast<std::uint16_t>(pos == 0 ? 0 : load + 1u - pos);
  return static_cast<std::uint16_t>(pos <= load ? pos : 2u * load - pos);
}

// ---------------------------------------------------------------------------------------------
// Counter timeline

std::uint16_t Pwm::counter(Picos now) const {
  if (!counting()) return held_count_;
  const Picos elapsed = now > base_time_ ? now - base_time_ : 0;
  std::uint64_t pos = base_pos_ + elapsed / tick_;
  if (pos < plan_.length) return count_at_pos(static_cast<std::uint32_t>(pos), load_.active);
  // Past this period's end: the periods after the next zero run with the updated LOAD.
  pos -= plan_.length;
  const bool load_due = load_.waiting && ((ctl1_ & kCtlLoadUpd) == 0 || global_sync_pending_);
  const std::uint16_t next_load = load_due ? load_.written : load_.active;
  return count_at_pos(static_cast<std::uint32_t>(pos % period_length(next_load)), next_load);
}

std::uint32_t Pwm::current_pos(Picos now) const {
  const Picos elapsed = now > base_time_ ? now - base_time_ : 0;
  return base_pos_ + static_cast<std::uint32_t>(elapsed / tick_);
}

// While both outputs are quiet nothing observable happens until the next register access or
// clock change, so the board's frequent calls return at once; `catch_up` replays exactly.
void Pwm::advance_to(Picos now) {
  if (!quiet_ && !waving_) run_until(now, true);
}

Picos Pwm::next_event() const {
  if (quiet_ || waving_ || !counting()) return kNever;
  if (next_point_ < plan_.size) return time_of(plan_.points[next_point_].pos);
  return time_of(plan_.length);
}

void Pwm::catch_up(Picos now) {
  quiet_ = false;
  if (waving_) return end_waves_now(now);
  run_until(now, false);
}

// The waves repeat the period they started with: whole periods change nothing but RIS, the rest
// is replayed without signal calls (the sink knows those edges), then the waves end at `now`.
void Pwm::end_waves_now(Picos now) {
  waving_ = false;
  const Picos period = plan_.length * tick_;
  if (now > base_time_) {
    const Picos whole = (now - base_time_) / period;
    if (whole > 0) {
      ris1_ |= plan_.events;
      base_time_ += whole * period;
    }
  }
  silent_ = true;
  run_until(now, false);
  silent_ = false;
  for (int output = 0; output < 2; ++output) {
    if (!wave_on_[output]) continue;
    wave_on_[output] = false;
    signals_.signal_wave_end(kOutputSignal[output], now);
  }
}

bool Pwm::hand_over_waves() {
  if (!signals_.takes_waves() || load_.waiting || cmpa_.waiting || cmpb_.waiting || gen_[0].waiting ||
      gen_[1].waiting || global_sync_pending_ || enable_waiting_ != 0 || next_point_ != 0 || base_pos_ != 0)
    return false;
  std::array<PeriodicWave, 2> waves{};
  for (int output = 0; output < 2; ++output) {
    PeriodicWave& w = waves[output];
    if (signal_[output] != output_signal(output)) return false;
    const bool inverted = (invert_ & kOutputBit[output]) != 0;
    bool level = level_[output];
    bool signal = signal_[output];
    for (std::uint8_t i = 0; i < plan_.size; ++i) {
      level = apply_action(plan_.points[i].action[output], level);
      const bool next = gate_open(output) && (level != inverted);
      if (next == signal) continue;
      if (w.count == PeriodicWave::kMaxEdges) return false;
      w.offsets[w.count++] = plan_.points[i].pos * tick_;
      signal = next;
    }
    if (level != level_[output] || signal != signal_[output]) return false;  // not periodic in one period
    w.start = base_time_;
    w.period = plan_.length * tick_;
    w.initial = signal_[output];
  }
  for (int output = 0; output < 2; ++output) {
    if (waves[output].count == 0) continue;
    wave_on_[output] = true;
    signals_.signal_wave(kOutputSignal[output], waves[output]);
  }
  waving_ = true;
  return true;
}

void Pwm::run_until(Picos now, bool may_defer) {
  if (!counting()) return;
  for (;;) {
    if (next_point_ < plan_.size) {
      const ActionPoint point = plan_.points[next_point_];
      const Picos when = time_of(point.pos);
      if (when > now) return;
      ++next_point_;
      apply_point(point, when);
      continue;
    }
    const Picos end = time_of(plan_.length);
    if (end > now) return;
    begin_period(end);
    if (may_defer && output_quiet(0) && output_quiet(1)) {
      quiet_ = true;
      return;
    }
    if (may_defer && hand_over_waves()) return;
    skip_quiet_periods(now);
  }
}

void Pwm::clock_changed(Picos now) {
  catch_up(now);
  const std::uint32_t hz = clocks_.pwm_clock_hz();
  const Picos tick = hz != 0 ? period_ps(hz) : 0;
  if (tick == tick_) return;
  if (counting()) hold(now);
  tick_ = tick;
  if (counting()) resume(now);
}

void Pwm::begin_period(Picos when) {
  base_time_ = when;
  base_pos_ = 0;
  apply_zero_updates();
  next_point_ = 0;
}

void Pwm::apply_zero_updates() {
  const bool global = global_sync_pending_;
  global_sync_pending_ = false;
  bool reshaped = false;
  auto settle = [&](Buffered& reg, bool waits_for_global) {
    if (!reg.waiting || (waits_for_global && !global)) return;
    reg.active = reg.written;
    reg.waiting = false;
    reshaped = true;
  };
  settle(load_, (ctl1_ & kCtlLoadUpd) != 0);
  settle(cmpa_, (ctl1_ & kCtlCmpAUpd) != 0);
  settle(cmpb_, (ctl1_ & kCtlCmpBUpd) != 0);
  for (unsigned output = 0; output < 2; ++output) {
    const unsigned gen_code = (ctl1_ >> (kCtlGenAUpdShift + 2 * output)) & 3u;
    settle(gen_[output], gen_code == 3);
    const std::uint32_t bit = kOutputBit[output];
    const unsigned enable_code = (enupd_ >> (2 * (output + 2))) & 3u;
    if ((enable_waiting_ & bit) && (enable_code != 3 || global)) {
      enable_active_ = (enable_active_ & ~bit) | (enable_ & bit);
      enable_waiting_ &= ~bit;
    }
  }
  if (reshaped) rebuild_plan();
  // A changed output enable shows at this zero's point, applied next.
}

// Whole periods in which no output signal changes cost O(1) whatever their number.
void Pwm::skip_quiet_periods(Picos now) {
  const Picos period = plan_.length * tick_;
  const Picos whole = (now - base_time_) / period;
  if (whole == 0 || !output_quiet(0) || !output_quiet(1)) return;
  for (int output = 0; output < 2; ++output) {
    std::uint8_t total = kNothing;
    for (std::uint8_t i = 0; i < plan_.size; ++i)
      total = compose(total, plan_.points[i].action[output]);
    const bool flips = total == kToggle && (whole % 2) == 1;
    level_[output] = total == kToggle ? (flips ? !level_[output] : level_[output])
                                      : apply_action(total, level_[output]);
  }
  ris1_ |= plan_.events;
  base_time_ += whole * period;
}

bool Pwm::output_quiet(int output) const {
  if (!gate_open(output)) return true;
  if (signal_[output] != output_signal(output)) return false;
  bool level = level_[output];
  for (std::uint8_t i = 0; i < plan_.size; ++i) {
    if (apply_action(plan_.points[i].action[output], level) != level) return false;
  }
  return true;
}

void Pwm::apply_point(const ActionPoint& point, Picos when) {
  ris1_ |= point.events;
  level_[0] = apply_action(point.action[0], level_[0]);
  level_[1] = apply_action(point.action[1], level_[1]);
  emit_outputs(when);
}

void Pwm::hold(Picos now) {
  const std::uint32_t pos = current_pos(now);
  held_count_ = count_at_pos(pos, load_.active);
  held_down_ = !updown() || pos >= load_.active;
  held_fresh_ = false;
}

void Pwm::resume(Picos now) {
  base_time_ = now;
  bool fresh = held_fresh_;
  held_fresh_ = false;
  if (held_count_ > load_.active) {
    held_count_ = 0;
    fresh = true;
  }
  base_pos_ = pos_of_count(held_count_, held_down_);
  if (fresh && base_pos_ == 0) {
    begin_period(now);
  } else {
    next_point_ = fresh ? first_point_at_or_after(base_pos_) : first_point_after(base_pos_);
  }
  catch_up(now);
}

void Pwm::sync_counter(Picos now) {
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
// Outputs

bool Pwm::gate_open(int output) const { return (enable_active_ & kOutputBit[output]) != 0; }

bool Pwm::output_signal(int output) const {
  const bool inverted = (invert_ & kOutputBit[output]) != 0;
  return gate_open(output) && (level_[output] != inverted);
}

void Pwm::emit_outputs(Picos when) {
  for (int output = 0; output < 2; ++output) {
    const bool level = output_signal(output);
    if (level == signal_[output]) continue;
    signal_[output] = level;
    if (!silent_) signals_.signal_changed(kOutputSignal[output], level, when);
  }
}

}  // namespace boardsim
