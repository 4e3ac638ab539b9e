// ADC0 (0x40038000) and ADC1 (0x40039000): the four sample sequencers, their triggers,
// arbitration, FIFOs and interrupts.
//
// Models: ACTSS (ASENn, BUSY while a sequence runs); the sequencers SS0-SS3 with 8, 4, 4 and 1
// steps (SSMUXn, SSCTLn with Dn/ENDn/IEn/TSn per step, SSFIFOn/SSFSTATn with FIFOs as deep as the
// sequencer, HPTR/TPTR/EMPTY/FULL); RIS.INRn, IM.MASKn, ISC (reads RIS & IM, W1C clears INRn) and
// one interrupt line per sequencer (outputs 0-3 = SS0-SS3); OSTAT/USTAT (W1C); SSPRI arbitration
// (triggered sequencers wait, the smallest SSPRI value goes next, a running sequence is never
// interrupted); EMUX trigger sources: processor (PSSI, with SYNCWAIT/GSYNC within the module),
// GPIO pins (0x4), timers (0x5), PWM generators 0-3 (0x6-0x9, module chosen by TSSEL.PSn) and
// always (0xF: the sequencer starts again as soon as it finishes); the hardware sources arrive
// through trigger() and pwm_trigger(). SPC.PHASE, SAC hardware averaging, PC sample rate, CC.
// The temperature sensor gives the code of the settable die temperature (default 25 C; the board
// sets both ADCs' from --die-temp, a scenario or the web API) by
// TEMP = 147.5 - 75 * 3.3 * code / 4096, inverted and rounded. A differential step (Dn) with MUXn
// = p samples AIN(2p) - AIN(2p+1): code 2048 at 0 V, 0 at -3.3 V, 4095 at +3.3 V.
//
// Timing: a sequence started at time t runs its steps back to back; step k takes 2^AVG samples,
// the sample phase delays all of it by p = PHASE * T / 16; sample i of step k is taken at t + p +
// (k * 2^AVG + i) * T + 250 ns (the end of a 4-clock sampling window at the 16 MHz ADC clock),
// where T is the sample period PC.SR selects (1 Msps = 1 us, 500, 250, 125 ksps). Step k's result
// (the mean, rounded to nearest) enters the FIFO, and INRn is set when IEk is, at t + p + (k + 1) *
// 2^AVG * T. The
// sequence ends with the first step whose END bit is set; the next queued sequencer starts at that
// time. The configuration (MUX, CTL, AVG, rate, phase) is taken when the sequence starts. The ADC
// clock is 16 MHz from both sources; a bypassed PLL with a system clock other than 16 MHz would
// slow the real converter, which is not modelled.
//
// Choices where the chip is not documented: a trigger that arrives while its sequencer is queued
// or running is not counted twice (a processor trigger then is a guest error); PSSI.SSn of a
// sequencer whose EMUX code is not 0 is ignored (guest error); clearing ASENn drops a queued
// trigger but lets a running sequence finish; a sequence without an END bit runs all its steps
// (guest error, once per SSCTLn write); an overflowing result is dropped (OSTAT.OVn) and the
// sequence goes on; a read of an empty FIFO returns 0 and sets USTAT.UVn; an input channel 12-15
// (or a differential pair 6-15) converts as 0.
//
// Not modelled (logged on the "unimplemented" channel when first set or used): the analog
// comparator triggers (EMUX 0x1/0x2: such a sequencer is never triggered), GSYNC across the two
// modules, the external reference (CTL.VREF), the digital comparators (DCCTLn, SSOPn, IM.DCONSSn:
// a step sent to a comparator still goes to the FIFO).
//
// Guest errors (logged, never fatal): the register collection's (read-only registers, reserved
// bits, holes, misaligned accesses), a PSSI trigger of a disabled, not processor-triggered or busy
// sequencer, a run without END, reserved EMUX/SAC/PC/CC codes, SSPRI with equal priorities, a
// MUX nibble above 11.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bus/irq_line.h"
#include "bus/register_model.h"

namespace boardsim {

class Adc : public RegisterModel {
 public:
  // Volts on analog input `channel` (0..11) at time `when`.
  using AnalogInput = std::function<double(int channel, Picos when)>;

  // Hardware trigger sources with an EMUX code of their own (the PWM generators: pwm_trigger).
  enum class Trigger : std::uint8_t { Comparator0 = 0x1, Comparator1 = 0x2, Gpio = 0x4, Timer = 0x5 };

  static constexpr unsigned kSequencers = 4;
  static constexpr std::array<unsigned, kSequencers> kDepth = {8, 4, 4, 1};
  static constexpr int kChannels = 12;
  static constexpr std::uint16_t kTemperatureCode = 2027;  // 25 C
  static constexpr double kDefaultDieCelsius = 25.0;

  // `module` 0 or 1 (ADC0, ADC1).
  Adc(unsigned module, const ClockTree& clocks, SimLog& log, AnalogInput input);
  Adc(const ClockTree& clocks, SimLog& log, AnalogInput input) : Adc(0, clocks, log, input) {}

  void advance_to(Picos now) override;
  Picos next_event() const override;
  IrqLine* irq_output(unsigned index) override { return index < kSequencers ? &irq_[index] : nullptr; }
  bool software_reset(Picos now) override;

  // Trigger inputs, for the models that drive them (at the event's time, in time order): every
  // enabled sequencer whose EMUX code is the source's is queued. A trigger changes next_event():
  // whoever wires the source to this input has the bus ask again (PeripheralBus::refresh_events).
  void trigger(Trigger source, Picos when);
  // Generator `generator` (0-3) of PWM module `pwm_module` (0-1) asserted its ADC trigger.
  void pwm_trigger(unsigned pwm_module, unsigned generator, Picos when);

  // The die temperature the sensor reports (degrees C); kept across resets.
  void set_die_temperature(double celsius) { die_celsius_ = celsius; }
  double die_temperature() const { return die_celsius_; }

  static std::uint16_t volts_to_code(double volts);           // 0..3.3 V -> 0..4095, clamped, rounded
  static std::uint16_t differential_code(double volts);       // -3.3..3.3 V -> 0..4095, 2048 at 0
  static std::uint16_t temperature_code(double celsius);      // the sensor's code, clamped
  static double code_to_celsius(std::uint16_t code);          // TEMP = 147.5 - 247.5 * code / 4096

 private:
  struct Fifo {
    std::array<std::uint16_t, 8> data{};
    unsigned head = 0, tail = 0, count = 0;
  };
  struct Run {
    unsigned ss;
    Picos start;
    Picos period;
    unsigned samples;  // per step
    unsigned steps;
    std::uint32_t mux, ctl;
    unsigned step = 0, taken = 0;
    std::uint32_t sum = 0;
    Picos sample_time() const;
    Picos step_end() const { return start + (step + 1) * samples * period; }
  };

  void catch_up(Picos now) override { advance_to(now); }
  void declare_registers();
  void declare_sequencer(unsigned n);
  void update_irq(Picos now);

  void write_emux(std::uint32_t old, Picos now);
  void write_actss(std::uint32_t old, Picos now);
  void write_pssi(std::uint32_t value, Picos now);
  void check_mux(unsigned n);
  void processor_trigger(unsigned n, Picos now);
  void queue(unsigned n);
  void start_next(Picos now);
  void finish_step(Picos when);
  std::uint16_t take_sample(const Run& run, Picos when) const;
  double input(int channel, Picos when) const;
  void push_result(unsigned n, std::uint16_t result);
  std::uint32_t pop_fifo(unsigned n);
  std::uint32_t fifo_status(unsigned n) const;
  unsigned emux_code(unsigned n) const { return (emux_->value() >> (4 * n)) & 0xF; }
  bool enabled(unsigned n) const { return (actss_->value() >> n) & 1; }
  bool busy(unsigned n) const { return ((pending_ >> n) & 1) || (run_ && run_->ss == n); }
  Picos sample_period() const;

  AnalogInput input_;
  double die_celsius_ = kDefaultDieCelsius;

  Register *actss_, *ris_, *im_, *ostat_, *emux_, *ustat_, *tssel_, *sspri_, *spc_, *sac_, *pc_;
  std::array<Register*, kSequencers> mux_{}, ctl_{};
  std::array<Fifo, kSequencers> fifo_{};
  std::array<IrqLine, kSequencers> irq_{};
  unsigned pending_ = 0;  // queued sequencers (bit n)
  unsigned armed_ = 0;    // PSSI with SYNCWAIT: waiting for GSYNC
  std::optional<Run> run_;
  std::array<bool, kSequencers> missing_end_reported_{};  // since the last SSCTLn write
};

}  // namespace boardsim
