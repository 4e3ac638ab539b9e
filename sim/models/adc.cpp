/*
 * Guest register writes and the hardware trigger inputs both end in the pending_ bit mask, from
 * which start_next picks one sequencer and copies its settings into run_. All four sequencers
 * share that single run_, so one sequence converts at a time. advance_to then replays the run in
 * simulated time, reading the analog input at each sample's own moment, and finish_step puts the
 * averaged code in the FIFO, raises the interrupt and hands over to the next waiting sequencer.
 * Time has to be advanced before a trigger is queued, because a sequencer that still looks busy
 * refuses it.
 */
#include "models/adc.h"

#include <cmath>
#include <string>

#include "bus/hex.h"

namespace boardsim {
namespace {

// Sequencer n's registers start at 0x040 + 0x20 * n, so SSOP2 is at 0x080 + 0x10 = 0x090.
constexpr std::uint32_t kSequencerBase = 0x040, kSequencerStride = 0x20;
constexpr std::uint32_t kBusy = 1u << 16;
constexpr std::uint32_t kGsync = 1u << 31, kSyncwait = 1u << 27;
// The flags of one step in SSCTLn (nibble k for step k).
constexpr std::uint32_t kD = 1u << 0, kEnd = 1u << 1, kIe = 1u << 2, kTs = 1u << 3;
// SSFSTATn
constexpr std::uint32_t kFull = 1u << 12, kEmpty = 1u << 8;

constexpr std::uint32_t kPpValue = 0x00B020C7;
constexpr double kFullScaleVolts = 3.3;
constexpr std::uint16_t kMaxCode = 4095;
constexpr unsigned kMaxAverageLog2 = 6;
constexpr unsigned kPhaseSteps = 16;
constexpr Picos kSampleWindow = 4 * period_ps(16'000'000);  // 4 ADC clocks

constexpr unsigned kTriggerProcessor = 0x0, kTriggerPwm0 = 0x6, kTriggerAlways = 0xF;

bool is_reserved_trigger(unsigned code) { return code == 0x3 || (code >= 0xA && code <= 0xE); }

// Both limits are tested before rounding, so std::lround never sees a NaN or a value too large for
// its result type. A code such as 4094.6 still rounds to 4095, within range.
std::uint16_t clamp_code(double code) {
  if (!(code > 0.0)) return 0;  // also NaN
  if (code >= kMaxCode) return kMaxCode;
  return static_cast<std::uint16_t>(std::lround(code));
}

std::string n_str(unsigned n) { return std::to_string(n); }

}  // namespace

// Time of the next sample to take. With start 0, 4 samples per step and a 1 us period, step 1 with
// 2 samples taken gives (1 * 4 + 2) * 1 us + 250 ns = 6.25 us.
Picos Adc::Run::sample_time() const {
  return start + (static_cast<Picos>(step) * samples + taken) * period + kSampleWindow;
}

Adc::Adc(unsigned module, const ClockTree& clocks, SimLog& log, AnalogInput input)
    : RegisterModel(module == 0 ? "adc0" : "adc1", log), input_(std::move(input)) {
  (void)clocks;  // the converter runs from a 16 MHz clock whatever the system clock is
  // The named register pointers have no initial value until this call, so nothing may use them
  // earlier. The callbacks it installs capture `this`, so the object must stay at one address for
  // as long as they can run.
  declare_registers();
}

// Half scale, 1.65 V, gives 2047.5, which rounds away from zero to 2048.
std::uint16_t Adc::volts_to_code(double volts) { return clamp_code(volts / kFullScaleVolts * kMaxCode); }

// NaN is caught first because clamp_code would turn it into 0, the code for -3.3 V, instead of the
// midpoint. At +3.3 V the sum is 4096 and the clamp brings it to 4095.
std::uint16_t Adc::differential_code(double volts) {
  if (std::isnan(volts)) return 2048;
  return clamp_code(2048.0 + volts * 2048.0 / kFullScaleVolts);
}

// The code falls as the temperature rises: 25 C gives 122.5 * 4096 / 247.5 = 2027.3, so 2027, and
// 147.5 C or more gives 0.
std::uint16_t Adc::temperature_code(double celsius) {
  if (std::isnan(celsius)) return kTemperatureCode;
  return clamp_code((147.5 - celsius) * 4096.0 / (75.0 * kFullScaleVolts));
}

// One code is about 0.06 C, so a round trip is not exact: 2027 comes back as about 25.02 C.
double Adc::code_to_celsius(std::uint16_t code) { return 147.5 - 75.0 * kFullScaleVolts * code / 4096.0; }

// ---------------------------------------------------------------------------------------------
// Registers

void Adc::declare_registers() {
  // The addresses kept here are used for the life of the model, so the references from define()
  // must stay valid while more registers are added.
  actss_ = &regs_.define(0x000, "ACTSS", 0);
  ris_ = &regs_.define(0x004, "RIS", 0);
  im_ = &regs_.define(0x008, "IM", 0);
  Register& isc = regs_.define(0x00C, "ISC", 0);
  ostat_ = &regs_.define(0x010, "OSTAT", 0);
  ustat_ = &regs_.define(0x018, "USTAT", 0);
  for (unsigned n = 0; n < kSequencers; ++n) {
    actss_->flag("ASEN" + n_str(n), n, Access::ReadWrite);
    ris_->flag("INR" + n_str(n), n, Access::ReadOnly);
    im_->flag("MASK" + n_str(n), n, Access::ReadWrite);
    im_->flag("DCONSS" + n_str(n), 16 + n, Access::Unmodelled);
    isc.flag("IN" + n_str(n), n, Access::WriteOneToClear);
    isc.flag("DCINSS" + n_str(n), 16 + n, Access::WriteOneToClear);
    ostat_->flag("OV" + n_str(n), n, Access::WriteOneToClear);
    ustat_->flag("UV" + n_str(n), n, Access::WriteOneToClear);
  }
  // BUSY is worked out from run_ at each read and never stored. The write callback passes the old
  // value on so that write_actss can tell a newly set enable from one that was already set.
  actss_->flag("BUSY", 16, Access::ReadOnly)
      .on_read([this](Picos) { return actss_->value() | (run_ ? kBusy : 0); })
      .on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos now) { write_actss(old, now); });
  ris_->flag("INRDC", 16, Access::ReadOnly);
  // The lines are recomputed on a mask change, so unmasking an INR bit that is already set raises
  // its interrupt at once.
  im_->on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { update_irq(now); });
  isc.on_read([this](Picos) { return ris_->value() & im_->value() & 0xF; })
      .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t, Picos now) {
        // The bits are cleared whether or not they are masked in IM. The 0xF keeps the DCINSS
        // positions of the written value away from RIS.
        ris_->set(ris_->value() & ~(written & 0xF));
        update_irq(now);
      });

  emux_ = &regs_.define(0x014, "EMUX", 0);
  tssel_ = &regs_.define(0x01C, "TSSEL", 0);
  sspri_ = &regs_.define(0x020, "SSPRI", 0x3210);
  for (unsigned n = 0; n < kSequencers; ++n) {
    emux_->field("EM" + n_str(n), 4 * n + 3, 4 * n, Access::ReadWrite);
    tssel_->field("PS" + n_str(n), 8 * n + 5, 8 * n + 4, Access::ReadWrite);
    sspri_->field("SS" + n_str(n), 4 * n + 1, 4 * n, Access::ReadWrite);
  }
  emux_->on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos now) { write_emux(old, now); });
  tssel_->on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) {
    for (unsigned n = 0; n < kSequencers; ++n)
      if (((tssel_->value() >> (8 * n + 4)) & 3) > 1)
        regs_.guest_error("TSSEL.PS" + n_str(n) + ": reserved PWM module code (module 1 used)");
  });
  sspri_->on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) {
    // Collects the set of priorities in use, which is 0xF only if all four differ. 0x3211 uses 1,
    // 1, 2 and 3 and gives 0xE, so it is reported; start_next still works with such a value.
    unsigned seen = 0;
    for (unsigned n = 0; n < kSequencers; ++n) seen |= 1u << ((sspri_->value() >> (4 * n)) & 3);
    if (seen != 0xF) regs_.guest_error("SSPRI: the four priorities must differ (" + hex(sspri_->value()) + ")");
  });

  spc_ = &regs_.define(0x024, "SPC", 0);
  spc_->field("PHASE", 3, 0, Access::ReadWrite);
  Register& pssi = regs_.define(0x028, "PSSI", 0);
  for (unsigned n = 0; n < kSequencers; ++n) pssi.flag("SS" + n_str(n), n, Access::WriteOnly);
  pssi.flag("SYNCWAIT", 27, Access::WriteOnly)
      .flag("GSYNC", 31, Access::WriteOnly)
      .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t, Picos now) { write_pssi(written, now); });
  sac_ = &regs_.define(0x030, "SAC", 0);
  sac_->field("AVG", 2, 0, Access::ReadWrite).on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) {
    if (sac_->value() > kMaxAverageLog2) regs_.guest_error("SAC: reserved AVG code 7 (treated as x64)");
  });
  Register& dcisc = regs_.define(0x034, "DCISC", 0);
  for (unsigned k = 0; k < 8; ++k) dcisc.flag("DCINT" + n_str(k), k, Access::WriteOneToClear);
  regs_.define(0x038, "CTL", 0).flag("VREF", 0, Access::Unmodelled);

  for (unsigned n = 0; n < kSequencers; ++n) declare_sequencer(n);

  regs_.define(0xD00, "DCRIC", 0).field("DCINT", 7, 0, Access::WriteOnly).field("DCTRIG", 23, 16, Access::WriteOnly);
  for (unsigned k = 0; k < 8; ++k) {
    regs_.define(0xE00 + 4 * k, "DCCTL" + n_str(k), 0)
        .field("CIM", 1, 0, Access::Unmodelled)
        .field("CIC", 3, 2, Access::Unmodelled)
        .flag("CIE", 4, Access::Unmodelled)
        .field("CTM", 9, 8, Access::Unmodelled)
        .field("CTC", 11, 10, Access::Unmodelled)
        .flag("CTE", 12, Access::Unmodelled);
  }
  for (unsigned k = 0; k < 8; ++k) {
    regs_.define(0xE40 + 4 * k, "DCCMP" + n_str(k), 0)
        .field("COMP0", 11, 0, Access::ReadWrite)
        .field("COMP1", 27, 16, Access::ReadWrite);
  }

  regs_.define(0xFC0, "PP", kPpValue)
      .field("MSR", 3, 0, Access::ReadOnly)
      .field("CH", 9, 4, Access::ReadOnly)
      .field("DC", 15, 10, Access::ReadOnly)
      .field("TYPE", 17, 16, Access::ReadOnly)
      .field("RSL", 22, 18, Access::ReadOnly)
      .flag("TS", 23, Access::ReadOnly);
  pc_ = &regs_.define(0xFC4, "PC", 7);
  pc_->field("SR", 3, 0, Access::ReadWrite).on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) {
    const std::uint32_t sr = pc_->value();
    if (sr != 1 && sr != 3 && sr != 5 && sr != 7)
      regs_.guest_error("PC: reserved sample rate code " + hex(sr) + " (treated as the next valid code, at most 7)");
  });
  Register& cc = regs_.define(0xFC8, "CC", 0);
  // `cc` is a reference, so the capture refers to the Register that define() returned and not to a
  // local object; it remains usable after this function returns.
  cc.field("CS", 3, 0, Access::ReadWrite).on_write([this, &cc](std::uint32_t, std::uint32_t, std::uint32_t, Picos) {
    if (cc.value() > 1) regs_.guest_error("CC: reserved clock source " + hex(cc.value()));
  });
}

void Adc::declare_sequencer(unsigned n) {
  const std::uint32_t base = kSequencerBase + kSequencerStride * n;
  const std::string s = n_str(n);
  mux_[n] = &regs_.define(base + 0x00, "SSMUX" + s, 0);
  ctl_[n] = &regs_.define(base + 0x04, "SSCTL" + s, 0);
  Register& op = regs_.define(base + 0x10, "SSOP" + s, 0);
  Register& dc = regs_.define(base + 0x14, "SSDC" + s, 0);
  // Only the nibbles of steps that exist get fields: eight for sequencer 0, but just MUX0 and its
  // flags for sequencer 3.
  for (unsigned k = 0; k < kDepth[n]; ++k) {
    const std::string step = n_str(k);
    mux_[n]->field("MUX" + step, 4 * k + 3, 4 * k, Access::ReadWrite);
    ctl_[n]->flag("D" + step, 4 * k, Access::ReadWrite)
        .flag("END" + step, 4 * k + 1, Access::ReadWrite)
        .flag("IE" + step, 4 * k + 2, Access::ReadWrite)
        .flag("TS" + step, 4 * k + 3, Access::ReadWrite);
    op.flag("S" + step + "DCOP", 4 * k, Access::Unmodelled);
    dc.field("S" + step + "DCSEL", 4 * k + 3, 4 * k, Access::ReadWrite);
  }
  mux_[n]->on_write([this, n](std::uint32_t, std::uint32_t, std::uint32_t, Picos) { check_mux(n); });
  ctl_[n]->on_write([this, n](std::uint32_t, std::uint32_t, std::uint32_t, Picos) { missing_end_reported_[n] = false; });
  // Reading this register changes state: each read takes one entry out of the FIFO, or records an
  // underflow.
  regs_.define(base + 0x08, "SSFIFO" + s, 0)
      .field("DATA", 11, 0, Access::ReadOnly)
      .on_read([this, n](Picos) { return pop_fifo(n); });
  regs_.define(base + 0x0C, "SSFSTAT" + s, kEmpty)
      .field("TPTR", 3, 0, Access::ReadOnly)
      .field("HPTR", 7, 4, Access::ReadOnly)
      .flag("EMPTY", 8, Access::ReadOnly)
      .flag("FULL", 12, Access::ReadOnly)
      .on_read([this, n](Picos) { return fifo_status(n); });
}

// This only reports; the register keeps the value, and take_sample deals with a channel that does
// not exist when the step runs.
void Adc::check_mux(unsigned n) {
  for (unsigned k = 0; k < kDepth[n]; ++k) {
    const unsigned channel = (mux_[n]->value() >> (4 * k)) & 0xF;
    if (channel >= kChannels)
      regs_.guest_error("SSMUX" + n_str(n) + ": MUX" + n_str(k) + " selects analog input " + n_str(channel) +
                        ", which does not exist");
  }
}

// run_ is left alone here, which is what lets a sequence already converting finish after its
// enable bit is cleared.
void Adc::write_actss(std::uint32_t old, Picos now) {
  const std::uint32_t enabled_now = actss_->value() & 0xF;
  pending_ &= enabled_now;  // a queued trigger of a disabled sequencer is dropped
  armed_ &= enabled_now;
  for (unsigned n = 0; n < kSequencers; ++n) {
    // Rewriting a set enable bit does not count as enabling: old 0x1 and new 0x3 give a new enable
    // for sequencer 1 alone. write_emux covers the opposite order, where the sequencer is enabled
    // first and set to always-trigger later.
    const bool newly = ((enabled_now & ~old) >> n) & 1;
    if (newly && emux_code(n) == kTriggerAlways) queue(n);
  }
  start_next(now);
}

void Adc::write_emux(std::uint32_t old, Picos now) {
  for (unsigned n = 0; n < kSequencers; ++n) {
    const unsigned code = emux_code(n);
    // Unchanged nibbles are skipped, so a write meant for one sequencer does not repeat the
    // messages or the triggers of the others.
    if (code == ((old >> (4 * n)) & 0xF)) continue;
    if (is_reserved_trigger(code)) {
      regs_.guest_error("EMUX.EM" + n_str(n) + ": reserved trigger code " + hex(code) +
                        " (sequencer " + n_str(n) + " is never triggered)");
    } else if (code == static_cast<unsigned>(Trigger::Comparator0) ||
               code == static_cast<unsigned>(Trigger::Comparator1)) {
      regs_.unimplemented_once("the analog comparator triggers (EMUX 0x1, 0x2): the comparators are not modelled");
    } else if (code == kTriggerAlways && enabled(n)) {
      queue(n);
    }
  }
  // Called after the loop, not inside it, so that sequencers queued by the same write compete by
  // SSPRI and not by their number. The other trigger paths do the same.
  start_next(now);
}

void Adc::write_pssi(std::uint32_t value, Picos now) {
  unsigned bits = value & 0xF;
  // Arming adds up over writes: SYNCWAIT with 0x1, then SYNCWAIT with 0x2, then GSYNC alone
  // triggers both. The enable and trigger-source checks are made at the GSYNC write, not when
  // arming.
  if (value & kSyncwait) {
    armed_ |= bits;  // started by a later write with GSYNC
    return;
  }
  if (value & kGsync) {
    regs_.unimplemented_once("PSSI.GSYNC across modules: only this module's armed sequencers start");
    bits |= armed_;
    armed_ = 0;
  }
  for (unsigned n = 0; n < kSequencers; ++n)
    if ((bits >> n) & 1) processor_trigger(n, now);
  start_next(now);
}

// Reports the first reason for refusing and stops there. On success it only queues; the caller
// starts the conversion.
void Adc::processor_trigger(unsigned n, Picos now) {
  (void)now;
  const std::string which = "PSSI.SS" + n_str(n) + " ignored: sequencer " + n_str(n);
  if (!enabled(n)) return regs_.guest_error(which + " is disabled (ACTSS.ASEN" + n_str(n) + "=0)");
  if (emux_code(n) != kTriggerProcessor)
    return regs_.guest_error(which + "'s trigger (EMUX.EM" + n_str(n) + ") is not the processor");
  if (busy(n)) return regs_.guest_error(which + " is still converting");
  queue(n);
}

// ---------------------------------------------------------------------------------------------
// Hardware triggers

void Adc::trigger(Trigger source, Picos when) {
  // A run that ends at or before `when` has to be finished first; otherwise its sequencer would
  // still be busy and queue() would drop this trigger.
  advance_to(when);
  for (unsigned n = 0; n < kSequencers; ++n)
    if (emux_code(n) == static_cast<unsigned>(source)) queue(n);
  start_next(when);
}

void Adc::pwm_trigger(unsigned pwm_module, unsigned generator, Picos when) {
  // A larger generator number would match reserved EMUX codes (0x6 + 4 = 0xA) and shift TSSEL by
  // 36 bits, more than its width allows.
  if (generator >= 4) return;
  advance_to(when);
  for (unsigned n = 0; n < kSequencers; ++n) {
    // The PS field belongs to the generator, not to the sequencer: generator 2 uses bits 21:20.
    // Any nonzero code selects module 1.
    const unsigned module = ((tssel_->value() >> (8 * generator + 4)) & 3) != 0 ? 1 : 0;
    if (emux_code(n) == kTriggerPwm0 + generator && module == pwm_module) queue(n);
  }
  start_next(when);
}

// ---------------------------------------------------------------------------------------------
// Arbitration and conversion

void Adc::queue(unsigned n) {
  // This is the one place that sets a pending_ bit, so a sequencer is enabled and idle when it
  // joins the queue. A refused trigger leaves no trace.
  if (enabled(n) && !busy(n)) pending_ |= 1u << n;  // a trigger is never counted twice
}

void Adc::start_next(Picos now) {
  // With a run in progress the waiting bits simply stay set; finish_step calls here again when
  // that run ends.
  if (run_ || !pending_) return;
  // Priorities are 0 to 3, so starting from 4 guarantees that some pending sequencer wins. The
  // strict comparison gives a tie to the lowest number. With SSPRI 0x0123 and sequencers 0 and 3
  // pending, their priorities are 3 and 0, so 3 goes first.
  unsigned best = kSequencers, best_priority = 4;
  for (unsigned n = 0; n < kSequencers; ++n) {
    const unsigned priority = (sspri_->value() >> (4 * n)) & 3;
    if (((pending_ >> n) & 1) && priority < best_priority) best = n, best_priority = priority;
  }
  pending_ &= ~(1u << best);

  const std::uint32_t ctl = ctl_[best]->value();
  unsigned steps = kDepth[best];
  // The first END bit sets the length: SSCTL 0x0060 has END and IE in nibble 1, so two steps run.
  for (unsigned k = 0; k < kDepth[best]; ++k) {
    if ((ctl >> (4 * k)) & kEnd) {
      steps = k + 1;
      break;
    }
  }
  // A full-length run can also come from an END bit on the last step, so that bit is tested again
  // before reporting.
  if (steps == kDepth[best] && !((ctl >> (4 * (steps - 1))) & kEnd) && !missing_end_reported_[best]) {
    regs_.guest_error("sequencer " + n_str(best) + " runs without an END bit (SSCTL" + n_str(best) +
                      "); all its steps are taken");
    missing_end_reported_[best] = true;
  }
  // Eight steps need a separate case because shifting a 32-bit value by 32 is undefined. Three
  // steps give 0xFFF, so SSOP bits of steps that will not run are ignored.
  const std::uint32_t used_steps = steps >= 8 ? ~0u : (1u << (4 * steps)) - 1;
  if (regs_.value(kSequencerBase + kSequencerStride * best + 0x10) & used_steps)
    regs_.unimplemented_once("SSOP: the digital comparators are not modelled; the result goes to the FIFO");
  const unsigned average_log2 = sac_->value() > kMaxAverageLog2 ? kMaxAverageLog2 : sac_->value();
  const Picos period = sample_period();
  // The delay is multiplied before it is divided, to keep the fraction: a 1 us period with PHASE 3
  // gives 187.5 ns. Register writes during the run do not alter this copy.
  run_ = Run{.ss = best,
             .start = now + period * spc_->value() / kPhaseSteps,  // the sample phase delays it all
             .period = period,
             .samples = 1u << average_log2,
             .steps = steps,
             .mux = mux_[best]->value(),
             .ctl = ctl};
}

void Adc::advance_to(Picos now) {
  // finish_step may move to the next step, end the run or start another, so run_ is tested and
  // bound again on each pass; a reference kept across that call could be stale. One large jump in
  // time can therefore complete several sequences.
  while (run_) {
    Run& r = *run_;
    while (r.taken < r.samples && r.sample_time() <= now) {
      // The sample's own time is passed, not `now`, so the result does not depend on how far apart
      // the calls are.
      r.sum += take_sample(r, r.sample_time());
      ++r.taken;
    }
    if (r.step_end() > now) return;
    finish_step(r.step_end());
  }
}

// Returns the same times that advance_to compares with, so advancing exactly to this time always
// makes progress.
Picos Adc::next_event() const {
  if (!run_) return kNever;
  return run_->taken < run_->samples ? run_->sample_time() : run_->step_end();
}

void Adc::finish_step(Picos when) {
  Run& r = *run_;
  const std::uint32_t flags = (r.ctl >> (4 * r.step)) & 0xF;
  // Adding half the divisor rounds to nearest: a sum of 10 over 4 samples gives (10 + 2) / 4 = 3.
  // The largest sum, 64 * 4095, fits easily in 32 bits. The result is stored before the interrupt
  // is raised, so it is already there when the line goes up.
  push_result(r.ss, static_cast<std::uint16_t>((r.sum + r.samples / 2) / r.samples));
  if (flags & kIe) {
    ris_->set_bits(1u << r.ss, true);
    update_irq(when);
  }
  if (r.step + 1 < r.steps) {
    ++r.step;
    r.taken = 0;
    r.sum = 0;
    return;
  }
  // The number is copied because reset() destroys the Run that `r` refers to. The reset must come
  // before queue(), which would refuse a sequencer that is still running.
  const unsigned ss = r.ss;
  run_.reset();
  // The trigger code is read live, not from the run's copy, so changing EMUX or clearing the
  // enable during a run stops the repetition. The requeued sequencer competes by priority with
  // those already waiting.
  if (emux_code(ss) == kTriggerAlways) queue(ss);  // continuous: straight back into the queue
  start_next(when);
}

std::uint16_t Adc::take_sample(const Run& run, Picos when) const {
  const std::uint32_t flags = (run.ctl >> (4 * run.step)) & 0xF;
  const int channel = static_cast<int>((run.mux >> (4 * run.step)) & 0xF);
  // The temperature flag is tested first, so it overrides both the differential flag and the MUX
  // nibble.
  if (flags & kTs) return temperature_code(die_celsius_);
  if (flags & kD) {
    // Pair 5 uses inputs 10 and 11, the last ones; pair 6 would need input 13.
    if (2 * channel + 1 >= kChannels) return 0;
    return differential_code(input(2 * channel, when) - input(2 * channel + 1, when));
  }
  if (channel >= kChannels) return 0;
  return volts_to_code(input(channel, when));
}

// An empty std::function would throw when called, so a model built without an input reads 0 V.
double Adc::input(int channel, Picos when) const { return input_ ? input_(channel, when) : 0.0; }

Picos Adc::sample_period() const {
  // SR 1, 3, 5, 7 = 125, 250, 500, 1000 ksps; a reserved even code behaves as the next odd one.
  const std::uint32_t code = (pc_->value() | 1) > 7 ? 7 : (pc_->value() | 1);
  // Code 4 is first raised to 5, then 125000 << 2 gives 500000 samples per second, a period of 2
  // us.
  const std::uint64_t samples_per_second = 125'000ull << (code / 2);
  return kPicosPerSecond / samples_per_second;
}

// ---------------------------------------------------------------------------------------------
// FIFOs and interrupts

void Adc::push_result(unsigned n, std::uint16_t result) {
  // `head` is the next slot to write and `tail` the next to read. They are equal both when the
  // FIFO is empty and when it is full, so `count` tells the two apart.
  Fifo& f = fifo_[n];
  if (f.count == kDepth[n]) {
    ostat_->set_bits(1u << n, true);  // the newest result is dropped
    return;
  }
  f.data[f.head] = result;
  f.head = (f.head + 1) % kDepth[n];
  ++f.count;
}

std::uint32_t Adc::pop_fifo(unsigned n) {
  Fifo& f = fifo_[n];
  if (f.count == 0) {
    ustat_->set_bits(1u << n, true);
    return 0;
  }
  const std::uint16_t result = f.data[f.tail];
  f.tail = (f.tail + 1) % kDepth[n];
  --f.count;
  return result;
}

// In a 4-deep FIFO, three results and one read leave head 3 and tail 1, so the value is 0x31.
std::uint32_t Adc::fifo_status(unsigned n) const {
  const Fifo& f = fifo_[n];
  return (f.count == kDepth[n] ? kFull : 0) | (f.count == 0 ? kEmpty : 0) | (f.head << 4) | f.tail;
}

// Drives all four lines from the current RIS and IM, so it has to follow every change to either
// register.
void Adc::update_irq(Picos now) {
  const std::uint32_t masked = ris_->value() & im_->value();
  for (unsigned n = 0; n < kSequencers; ++n) irq_[n].set(((masked >> n) & 1) != 0, now);
}

bool Adc::software_reset(Picos now) {
  // RIS and IM return to 0 here, before update_irq reads them, so all four lines drop. A
  // conversion in progress is abandoned without storing a result.
  regs_.reset();
  fifo_ = {};
  pending_ = armed_ = 0;
  run_.reset();
  missing_end_reported_ = {};
  update_irq(now);
  return true;
}

}  // namespace boardsim
