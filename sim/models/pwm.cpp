#include "models/pwm.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bus/byte_lanes.h"
#include "bus/hex.h"
#include "bus/register_block.h"
#include "models/signals.h"

namespace boardsim {
namespace {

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

// Generator blocks; fault extension: 0x80 bytes each from 0x800.
constexpr std::uint32_t kGenBase = PwmGenerator::kBlockBase;
constexpr std::uint32_t kGenSize = PwmGenerator::kBlockSize;
constexpr std::uint32_t kGenEnd = kGenBase + Pwm::kGenerators * kGenSize;
constexpr std::uint32_t kFaultExtBase = 0x800;
constexpr std::uint32_t kFaultExtSize = 0x080;
constexpr std::uint32_t kFaultExtEnd = kFaultExtBase + Pwm::kGenerators * kFaultExtSize;

// Unconfirmed on this part: one-shot off, extended fault and sync present, one fault input,
// four generators.
constexpr std::uint32_t kPpValue = 0x0000'0314;

// The generators that count: all four (an entry set to false builds that generator as registers
// only, see pwm.h).
constexpr std::array<bool, Pwm::kGenerators> kCounting = {true, true, true, true};

// The signal each module output drives (generator n: outputs 2n and 2n+1); none for the outputs
// the chip's signal list leaves out.
constexpr std::array<std::array<std::optional<SignalId>, 2 * Pwm::kGenerators>, 2> kModuleSignals = {{
    {signal_id(Signal::M0Pwm0), signal_id(Signal::M0Pwm1), signal_id(Signal::M0Pwm2), signal_id(Signal::M0Pwm3),
     signal_id(Signal::M0Pwm4), signal_id(Signal::M0Pwm5), signal_id(Signal::M0Pwm6), signal_id(Signal::M0Pwm7)},
    {signal_id(Signal::M1Pwm0), signal_id(Signal::M1Pwm1), signal_id(Signal::M1Pwm2), signal_id(Signal::M1Pwm3),
     signal_id(Signal::M1Pwm4), signal_id(Signal::M1Pwm5), signal_id(Signal::M1Pwm6), signal_id(Signal::M1Pwm7)},
}};
constexpr const auto& kOutputSignals = kModuleSignals[0];

constexpr std::uint32_t outputs_without_signal() {
  std::uint32_t bits = 0;
  for (unsigned output = 0; output < kOutputSignals.size(); ++output)
    if (!kOutputSignals[output]) bits |= 1u << output;
  return bits;
}

// "only generator 1 runs": the note on the log line of a start of a generator that does not count.
std::string counting_note() {
  std::vector<unsigned> on;
  for (unsigned n = 0; n < Pwm::kGenerators; ++n)
    if (kCounting[n]) on.push_back(n);
  if (on.empty()) return "no generator runs";
  if (on.size() == 1) return "only generator " + std::to_string(on[0]) + " runs";
  std::string list;
  for (std::size_t i = 0; i < on.size(); ++i) {
    if (i > 0) list += i + 1 == on.size() ? " and " : ", ";
    list += std::to_string(on[i]);
  }
  return "only generators " + list + " run";
}

PwmGenerator make_generator(unsigned module, unsigned n, Picos tick, SimLog& log, SignalSink& signals) {
  const auto& outputs = kModuleSignals[module];
  return PwmGenerator({n, kCounting[n], {outputs[2 * n], outputs[2 * n + 1]}, counting_note(), module}, tick, log,
                      signals);
}

}  // namespace

Pwm::Pwm(unsigned module, const ClockTree& clocks, SimLog& log, SignalSink& signals)
    : module_(module),
      clocks_(clocks),
      log_(log, module),
      generators_{make_generator(module, 0, pwm_tick(), log, signals),
                  make_generator(module, 1, pwm_tick(), log, signals),
                  make_generator(module, 2, pwm_tick(), log, signals),
                  make_generator(module, 3, pwm_tick(), log, signals)} {
  for (PwmGenerator& generator : generators_) {
    generator.set_event_listener(
        [this](unsigned n, std::uint8_t events, Picos when) { on_generator_events(n, events, when); });
  }
}

std::string_view Pwm::name() const { return log_.name(); }

std::optional<std::uint32_t> Pwm::register_value(std::string_view name, Picos now) {
  constexpr RegisterName kMaster[] = {
      {kCtl, "CTL"},       {kSync, "SYNC"},     {kEnable, "ENABLE"}, {kInvert, "INVERT"},
      {kFault, "FAULT"},   {kInten, "INTEN"},   {kRis, "RIS"},       {kIsc, "ISC"},
      {kStatus, "STATUS"}, {kFaultVal, "FAULTVAL"}, {kEnUpd, "ENUPD"}, {kPp, "PP"},
  };
  std::optional<std::uint32_t> offset;
  for (const RegisterName& r : kMaster)
    if (name == r.name) offset = r.offset;
  // "_n_NAME": generator n's register.
  if (!offset && name.size() > 3 && name[0] == '_' && name[2] == '_' && name[1] >= '0' &&
      name[1] < static_cast<char>('0' + kGenerators)) {
    if (const auto reg = PwmGenerator::register_offset(name.substr(3)))
      offset = kGenBase + kGenSize * static_cast<std::uint32_t>(name[1] - '0') + *reg;
  }
  if (!offset) return std::nullopt;
  std::uint32_t value = 0;
  read(*offset, 4, now, value);
  return value;
}

Picos Pwm::pwm_tick() const {
  const std::uint32_t hz = clocks_.pwm_clock_hz();
  return hz != 0 ? period_ps(hz) : 0;
}

// ---------------------------------------------------------------------------------------------
// Time

void Pwm::catch_up(Picos now) {
  for (PwmGenerator& generator : generators_) generator.catch_up(now);
  update_irq(now);
}

void Pwm::advance_to(Picos now) {
  for (PwmGenerator& generator : generators_) generator.advance_to(now);
  update_irq(now);
}

// INTPWMn: generator n's ISC nonzero, enabled by master INTEN bit n. The fault line stays low.
void Pwm::update_irq(Picos now) {
  for (unsigned n = 0; n < kGenerators; ++n)
    irq_[n].set(((inten_ >> n) & 1u) != 0 && generators_[n].interrupt_pending(), now);
  irq_[kGenerators].set(false, now);
}

void Pwm::on_generator_events(unsigned generator, std::uint8_t events, Picos when) {
  update_irq(when);
  if (adc_trigger_ && generators_[generator].triggers_adc(events)) adc_trigger_(module_, generator, when);
}

Picos Pwm::next_event() const {
  Picos next = kNever;
  for (const PwmGenerator& generator : generators_) next = std::min(next, generator.next_event());
  return next;
}

void Pwm::clock_changed(Picos now) {
  const Picos tick = pwm_tick();
  for (PwmGenerator& generator : generators_) generator.clock_changed(now, tick);
}

std::uint16_t Pwm::counter(Picos now) const { return generators_[1].counter(now); }

// ---------------------------------------------------------------------------------------------
// Register access

// A refused access leaves the generators where they are: only a carried-out one catches them up.
bool Pwm::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  return read_lanes(
      offset, size, value,
      [&](std::uint32_t reg) {
        catch_up(now);
        return read_register(reg, now);
      },
      [&] { log_.guest("misaligned read of " + std::to_string(size) + " bytes at " + hex(offset)); });
}

bool Pwm::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  return write_lanes(
      offset, size, value,
      [&](std::uint32_t reg, std::uint32_t bits, std::uint32_t mask) {
        catch_up(now);
        write_register(reg, bits, mask, now);
      },
      [&] { log_.guest("misaligned write of " + std::to_string(size) + " bytes at " + hex(offset)); });
}

std::uint32_t Pwm::read_register(std::uint32_t offset, Picos now) {
  std::uint32_t value = 0;
  if (read_master(offset, value)) return value;
  if (offset >= kGenBase && offset < kGenEnd) {
    return generators_[(offset - kGenBase) / kGenSize].read((offset - kGenBase) % kGenSize, now);
  }
  if (offset >= kFaultExtBase && offset < kFaultExtEnd) {
    const unsigned gen = (offset - kFaultExtBase) / kFaultExtSize;
    const std::uint32_t reg = (offset - kFaultExtBase) % kFaultExtSize;
    if (reg == 0) return fltsen_[gen];
    if (reg == 4 || reg == 8) return 0;  // fault status: no fault inputs, never set
  }
  if (offset == kPp) return kPpValue;
  log_.reserved_access(offset, false);
  return 0;
}

// Bit n set where generator n's `flag` holds.
std::uint32_t Pwm::generator_bits(bool (PwmGenerator::*flag)() const) const {
  std::uint32_t bits = 0;
  for (unsigned n = 0; n < kGenerators; ++n)
    if ((generators_[n].*flag)()) bits |= 1u << n;
  return bits;
}

bool Pwm::read_master(std::uint32_t offset, std::uint32_t& value) const {
  switch (offset) {
    case kCtl: value = generator_bits(&PwmGenerator::global_sync_pending); return true;
    case kSync: value = 0; return true;
    case kEnable: value = enable_; return true;
    case kInvert: value = invert_; return true;
    case kFault: value = fault_; return true;
    case kInten: value = inten_; return true;
    case kRis: value = generator_bits(&PwmGenerator::interrupt_pending); return true;
    case kIsc: value = generator_bits(&PwmGenerator::interrupt_pending) & inten_; return true;
    case kStatus: value = 0; return true;
    case kFaultVal: value = faultval_; return true;
    case kEnUpd: value = enupd_; return true;
    default: return false;
  }
}

void Pwm::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Picos now) {
  write_register_only(offset, value, lanes, now);
  update_irq(now);
}

void Pwm::write_register_only(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Picos now) {
  if (write_master(offset, value, lanes, now)) return;
  if (offset >= kGenBase && offset < kGenEnd) {
    generators_[(offset - kGenBase) / kGenSize].write((offset - kGenBase) % kGenSize, value, lanes, now);
    return;
  }
  if (offset >= kFaultExtBase && offset < kFaultExtEnd && (offset - kFaultExtBase) % kFaultExtSize <= 8) {
    write_fault_extension(offset, value, lanes);
    return;
  }
  if (offset == kPp) {
    log_.read_only(offset);
    return;
  }
  log_.reserved_access(offset, true);
}

bool Pwm::write_master(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Picos now) {
  switch (offset) {
    case kCtl: {
      std::uint32_t bits = 0;
      log_.masked_store(bits, value, lanes, 0xFu, "CTL");
      for (unsigned n = 0; n < kGenerators; ++n)
        if (bits & (1u << n)) generators_[n].request_global_sync();
      return true;
    }
    case kSync: {
      std::uint32_t bits = 0;
      log_.masked_store(bits, value, lanes, 0xFu, "SYNC");
      for (unsigned n = 0; n < kGenerators; ++n)
        if (bits & (1u << n)) generators_[n].sync(now);
      return true;
    }
    case kEnable: {
      std::uint32_t next = enable_;
      log_.masked_store(next, value, lanes, 0xFFu, "ENABLE");
      write_enable(next, now);
      return true;
    }
    case kInvert:
      log_.masked_store(invert_, value, lanes, 0xFFu, "INVERT");
      write_invert(now);
      return true;
    case kFault: log_.masked_store(fault_, value, lanes, 0xFFu, "FAULT"); return true;
    case kInten: {
      log_.masked_store(inten_, value, lanes, 0x3000Fu, "INTEN");
      return true;
    }
    case kIsc: {
      std::uint32_t bits = 0;  // fault flags are never set; generator flags clear per generator
      log_.masked_store(bits, value, lanes, 0x3000Fu, "ISC");
      return true;
    }
    case kRis:
    case kStatus: log_.read_only(offset); return true;
    case kFaultVal: log_.masked_store(faultval_, value, lanes, 0xFFu, "FAULTVAL"); return true;
    case kEnUpd:
      log_.masked_store(enupd_, value, lanes, 0xFFFFu, "ENUPD");
      write_enupd();
      return true;
    default: return false;
  }
}

void Pwm::write_enable(std::uint32_t value, Picos now) {
  const std::uint32_t before = enable_;
  enable_ = value;
  log_.unimplemented_if_raised(before, value, outputs_without_signal(), "PWM output other than 2 and 3 (no signal)");
  for (unsigned n = 0; n < kGenerators; ++n) generators_[n].write_enable((value >> (2 * n)) & 3u, now);
}

void Pwm::write_invert(Picos now) {
  for (unsigned n = 0; n < kGenerators; ++n) generators_[n].write_invert((invert_ >> (2 * n)) & 3u, now);
}

void Pwm::write_enupd() {
  for (unsigned output = 0; output < 2 * kGenerators; ++output) {
    if (((enupd_ >> (2 * output)) & 3u) == 1) {
      log_.guest("ENUPD" + std::to_string(output) + " uses the reserved code 1 (taken as immediate)");
    }
  }
  for (unsigned n = 0; n < kGenerators; ++n) generators_[n].set_enable_timing((enupd_ >> (4 * n)) & 0xFu);
}

void Pwm::write_fault_extension(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  const unsigned gen = (offset - kFaultExtBase) / kFaultExtSize;
  if ((offset - kFaultExtBase) % kFaultExtSize == 0) {
    log_.masked_store(fltsen_[gen], value, lanes, 0xFu, "FLTSEN");
    return;
  }
  std::uint32_t bits = 0;  // fault status is W1C and never set
  log_.masked_store(bits, value, lanes, 0xFFu, "FLTSTAT");
}

}  // namespace boardsim
