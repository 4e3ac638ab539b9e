/*
 * Presents one PWM module's registers and spreads their effects over its four generators, which do
 * the counting and drive the outputs. Master register writes are cut into per-generator bits and
 * passed down, while status reads are assembled from the generators' current state. In the other
 * direction, generator events come back through a listener that refreshes the interrupt lines and
 * may trigger the ADC. Time enters through catch_up() and advance_to(), and next_event() reports
 * when a generator next needs attention. The interrupt lines are recomputed from INTEN and the
 * generators after these steps, not tracked separately.
 */
#include "models/pwm.h"

#include <algorithm>
#include <optional>
#include <string>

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

// Fault extension: 0x80 bytes per generator from 0x800 (FLTSEN, FLTSTAT0, FLTSTAT1).
constexpr std::uint32_t kFaultExtBase = 0x800;
constexpr std::uint32_t kFaultExtSize = 0x080;
// Generators 0 and 1 get an FLTSEN register; the status registers of the extension are declared
// for all four.
constexpr unsigned kGeneratorsWithFltSen = 2;

// Unconfirmed on this part: one-shot off, extended fault and sync present, one fault input,
// four generators.
constexpr std::uint32_t kPpValue = 0x0000'0314;

// The signal each module output drives (generator n: outputs 2n and 2n+1).
constexpr std::array<std::array<SignalId, 2 * Pwm::kGenerators>, 2> kModuleSignals = {{
    {signal_id(Signal::M0Pwm0), signal_id(Signal::M0Pwm1), signal_id(Signal::M0Pwm2), signal_id(Signal::M0Pwm3),
     signal_id(Signal::M0Pwm4), signal_id(Signal::M0Pwm5), signal_id(Signal::M0Pwm6), signal_id(Signal::M0Pwm7)},
    {signal_id(Signal::M1Pwm0), signal_id(Signal::M1Pwm1), signal_id(Signal::M1Pwm2), signal_id(Signal::M1Pwm3),
     signal_id(Signal::M1Pwm4), signal_id(Signal::M1Pwm5), signal_id(Signal::M1Pwm6), signal_id(Signal::M1Pwm7)},
}};

// Generator 2, for example, gets outputs 4 and 5. The module number indexes a two-row table
// without a check, so it must be 0 or 1.
PwmGeneratorConfig generator_config(unsigned module, unsigned n) {
  const auto& outputs = kModuleSignals[module];
  return {n, {outputs[2 * n], outputs[2 * n + 1]}};
}

std::string module_name(unsigned module) { return module == 0 ? "pwm0" : "pwm1"; }

// Fields one bit per output (PWM7... PWM0 with `suffix`), or per generator.
void per_output(Register& reg, const char* prefix, const char* suffix, Access access) {
  // The test decrements as it compares, so n runs from 7 down to 0 and the loop still ends with an
  // unsigned counter. With "PWM" and "EN" the first flag is PWM7EN at bit 7.
  for (unsigned n = 8; n-- > 0;) reg.flag(prefix + std::to_string(n) + suffix, n, access);
}
void per_generator(Register& reg, const char* prefix, Access access) {
  for (unsigned n = Pwm::kGenerators; n-- > 0;) reg.flag(prefix + std::to_string(n), n, access);
}

}  // namespace

// The generators' initialisers call pwm_tick(), which reads clocks_, so clocks_ has to be declared
// before generators_ in the class.
Pwm::Pwm(unsigned module, const ClockTree& clocks, SimLog& log, SignalSink& signals)
    : RegisterModel(module_name(module), log),
      module_(module),
      clocks_(clocks),
      generators_{PwmGenerator(generator_config(module, 0), pwm_tick(), signals),
                  PwmGenerator(generator_config(module, 1), pwm_tick(), signals),
                  PwmGenerator(generator_config(module, 2), pwm_tick(), signals),
                  PwmGenerator(generator_config(module, 3), pwm_tick(), signals)} {
  // Registers come before listeners: an event leads to update_irq(), which dereferences the inten_
  // pointer set in here.
  declare_registers();
  for (PwmGenerator& generator : generators_) {
    // The listener captures this, as do the register handlers, so a Pwm must stay at its address
    // once built.
    generator.set_event_listener(
        [this](unsigned n, std::uint8_t events, Picos when) { on_generator_events(n, events, when); });
  }
}

void Pwm::declare_registers() {
  // A read reports which generators still have a global sync pending, not the word last written.
  Register& ctl = regs_.define(kCtl, "CTL", 0).on_read([this](Picos) {
    return generator_bits(&PwmGenerator::global_sync_pending);
  });
  per_generator(ctl, "GLOBALSYNC", Access::ReadWrite);
  // Masking with the lanes limits the effect to the bytes the access covers. Writing 0x5 requests
  // a sync of generators 0 and 2; a zero bit does not withdraw an earlier request.
  ctl.on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
    for (unsigned n = 0; n < kGenerators; ++n)
      if (written & lanes & (1u << n)) generators_[n].request_global_sync();
  });
  Register& sync = regs_.define(kSync, "SYNC", 0);
  per_generator(sync, "SYNC", Access::WriteOnly);
  // Unlike CTL, this acts at once: the chosen generators are synced with the same time, which
  // keeps them aligned with each other.
  sync.on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos now) {
    for (unsigned n = 0; n < kGenerators; ++n)
      if (written & lanes & (1u << n)) generators_[n].sync(now);
  });
  // Uses the register's value instead of the written word, so a narrow write still hands over
  // complete bits; this relies on the store being updated before the handler runs. Generator n
  // takes bits 2n+1 to 2n, so 0x30 enables both outputs of generator 2.
  enable_ = &regs_.define(kEnable, "ENABLE", 0).on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
    for (unsigned n = 0; n < kGenerators; ++n) generators_[n].write_enable((enable_->value() >> (2 * n)) & 3u, now);
  });
  per_output(*enable_, "PWM", "EN", Access::ReadWrite);
  invert_ = &regs_.define(kInvert, "INVERT", 0).on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
    for (unsigned n = 0; n < kGenerators; ++n) generators_[n].write_invert((invert_->value() >> (2 * n)) & 3u, now);
  });
  per_output(*invert_, "PWM", "INV", Access::ReadWrite);
  per_output(regs_.define(kFault, "FAULT", 0), "FAULT", "", Access::ReadWrite);
  inten_ = &regs_.define(kInten, "INTEN", 0).flag("INTFAULT1", 17, Access::ReadWrite).flag("INTFAULT0", 16, Access::ReadWrite);
  per_generator(*inten_, "INTPWM", Access::ReadWrite);
  Register& ris = regs_.define(kRis, "RIS", 0)
                      .flag("INTFAULT1", 17, Access::ReadOnly)
                      .flag("INTFAULT0", 16, Access::ReadOnly)
                      .on_read([this](Picos) { return generator_bits(&PwmGenerator::interrupt_pending); });
  per_generator(ris, "INTPWM", Access::ReadOnly);
  // The fault flags are W1C (and never set); the generator flags clear through their ISC.
  Register& isc = regs_.define(kIsc, "ISC", 0)
                      .flag("INTFAULT1", 17, Access::WriteOneToClear)
                      .flag("INTFAULT0", 16, Access::WriteOneToClear)
                      .on_read([this](Picos) {
                        // Masked by INTEN, unlike RIS: with generators 1 and 2 pending and INTEN
                        // at 0x3, RIS reads 0x6 and ISC reads 0x2.
                        return generator_bits(&PwmGenerator::interrupt_pending) & inten_->value() & 0xFu;
                      });
  per_generator(isc, "INTPWM", Access::ReadOnly);
  regs_.define(kStatus, "STATUS", 0).flag("FAULT1", 1, Access::ReadOnly).flag("FAULT0", 0, Access::ReadOnly);
  per_output(regs_.define(kFaultVal, "FAULTVAL", 0), "PWM", "", Access::ReadWrite);
  enupd_ = &regs_.define(kEnUpd, "ENUPD", 0).on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) {
    write_enupd();
  });
  for (unsigned n = 8; n-- > 0;) enupd_->field("ENUPD" + std::to_string(n), 2 * n + 1, 2 * n, Access::ReadWrite);

  // The generators add their own registers to the same collection, so their offsets and names must
  // not collide with those defined here.
  for (PwmGenerator& generator : generators_) generator.declare_registers(regs_);

  for (unsigned n = 0; n < kGenerators; ++n) {
    // Generator 2 has its base at 0x900, so its FLTSTAT0 is at 0x904 and its FLTSTAT1 at 0x908.
    const std::uint32_t base = kFaultExtBase + kFaultExtSize * n;
    const std::string prefix = "_" + std::to_string(n) + "_";
    if (n < kGeneratorsWithFltSen)
      regs_.define(base, prefix + "FLTSEN", 0).flag("FAULT1", 1, Access::ReadWrite).flag("FAULT0", 0, Access::ReadWrite);
    regs_.define(base + 4, prefix + "FLTSTAT0", 0)
        .flag("FAULT1", 1, Access::WriteOneToClear)
        .flag("FAULT0", 0, Access::WriteOneToClear);
    Register& fltstat1 = regs_.define(base + 8, prefix + "FLTSTAT1", 0);
    for (unsigned c = 8; c-- > 0;) fltstat1.flag("DCMP" + std::to_string(c), c, Access::WriteOneToClear);
  }
  // The value 0x314 splits into GCNT 4, FCNT 1, ESYNC and EFAULT set, and ONE clear.
  regs_.define(kPp, "PP", kPpValue)
      .flag("ONE", 10, Access::ReadOnly)
      .flag("EFAULT", 9, Access::ReadOnly)
      .flag("ESYNC", 8, Access::ReadOnly)
      .field("FCNT", 7, 4, Access::ReadOnly)
      .field("GCNT", 3, 0, Access::ReadOnly);
}

// Length of one PWM clock period in picoseconds, 50,000 at 20 MHz. A frequency of 0 yields 0
// instead of a period, so generators must accept a tick of 0.
Picos Pwm::pwm_tick() const {
  const std::uint32_t hz = clocks_.pwm_clock_hz();
  return hz != 0 ? period_ps(hz) : 0;
}

// ---------------------------------------------------------------------------------------------
// Time

void Pwm::catch_up(Picos now) {
  // The lines are refreshed after the loop so that they reflect every generator at the same time.
  for (PwmGenerator& generator : generators_) generator.catch_up(now);
  update_irq(now);
}

void Pwm::advance_to(Picos now) {
  for (PwmGenerator& generator : generators_) generator.advance_to(now);
  update_irq(now);
}

// INTPWMn: generator n's ISC nonzero, enabled by master INTEN bit n. The fault line stays low.
void Pwm::update_irq(Picos now) {
  // INTEN bits 0 to 3 gate the generator lines. The last line, at index kGenerators, belongs to
  // the fault interrupt.
  const std::uint32_t inten = inten_->value();
  for (unsigned n = 0; n < kGenerators; ++n)
    irq_[n].set(((inten >> n) & 1u) != 0 && generators_[n].interrupt_pending(), now);
  irq_[kGenerators].set(false, now);
}

void Pwm::on_generator_events(unsigned generator, std::uint8_t events, Picos when) {
  // The interrupt line is updated before the ADC is triggered, and both carry the time of the
  // event itself. The trigger callback is optional, hence the test before the call.
  update_irq(when);
  if (adc_trigger_ && generators_[generator].triggers_adc(events)) adc_trigger_(module_, generator, when);
}

Picos Pwm::next_event() const {
  // The earliest generator decides; kNever remains if none has an event due.
  Picos next = kNever;
  for (const PwmGenerator& generator : generators_) next = std::min(next, generator.next_event());
  return next;
}

void Pwm::clock_changed(Picos now) {
  // The clock tree must already hold the new frequency when this is called. The tick is read once,
  // so the generators all change to the same one.
  const Picos tick = pwm_tick();
  for (PwmGenerator& generator : generators_) generator.clock_changed(now, tick);
}

void Pwm::set_debug_halted(bool halted, Picos now) {
  for (PwmGenerator& generator : generators_) generator.set_debug_halted(halted, now);
  update_irq(now);
}

// Reports generator 1 in either module; the other counters are not reachable through this call.
std::uint16_t Pwm::counter(Picos now) const { return generators_[1].counter(now); }

// ---------------------------------------------------------------------------------------------
// Register access

bool Pwm::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  const bool ok = RegisterModel::write(offset, size, value, now);
  // A write may change INTEN or clear a generator's interrupt, so the lines are refreshed before
  // returning, whether or not the write succeeded.
  update_irq(now);
  return ok;
}

// Bit n set where generator n's `flag` holds.
std::uint32_t Pwm::generator_bits(bool (PwmGenerator::*flag)() const) const {
  // Generators 0 and 3 alone give 0x9. CTL, RIS and ISC share this, differing in the predicate or
  // mask.
  std::uint32_t bits = 0;
  for (unsigned n = 0; n < kGenerators; ++n)
    if ((generators_[n].*flag)()) bits |= 1u << n;
  return bits;
}

void Pwm::write_enupd() {
  const std::uint32_t codes = enupd_->value();
  for (unsigned output = 0; output < 2 * kGenerators; ++output) {
    // The whole register is checked on each write, so a reserved code left in another byte is
    // reported again. A value of 0x4 names ENUPD1. The code is still passed on below.
    if (((codes >> (2 * output)) & 3u) == 1)
      regs_.guest_error("ENUPD.ENUPD" + std::to_string(output) + " uses the reserved update code 1 (taken as immediate)");
  }
  // A generator takes four bits, two per output: 0xB0 gives generator 1 the value 0xB, which is
  // code 3 for output 2 and code 2 for output 3.
  for (unsigned n = 0; n < kGenerators; ++n) generators_[n].set_enable_timing((codes >> (4 * n)) & 0xFu);
}

}  // namespace boardsim
