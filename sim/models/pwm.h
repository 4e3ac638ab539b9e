// PWM modules 0 and 1 (blocks at 0x4002_8000 and 0x4002_9000): the master registers, and four
// generators (pwm_generator.*, blocks at 0x040 + 0x40*n) whose outputs A and B are module outputs
// 2n and 2n+1, the signals MmPWM0-MmPWM7 of module m (models/signals.h routes them to their pins:
// PWM1's outputs 5-7 are the board's LEDs on PF1-PF3). Both modules take the PWM clock.
//
// Registers: one register collection (bus/register_collection.h) for the module, the sheet's
// names: the master registers, each generator's sixteen (_n_CTL ... _n_MINFLTPER, declared by the
// generator), the fault extension (_0_FLTSEN, _1_FLTSEN, _n_FLTSTAT0/1) and PP.
//
// Interrupts: one line per generator (outputs 0-3, INTPWMn: generator n's ISC nonzero AND master
// INTEN bit n, raised at the exact time of the event) and the fault line (output 4, never raised:
// there are no fault inputs). Master RIS bit n is generator n's ISC nonzero, master ISC = RIS AND
// INTEN; the generator bits clear through the generator's ISC.
//
// ADC triggers: an event whose bit in the generator's INTEN bits 13:8 (TRCNTZERO, TRCNTLOAD,
// TRCMPAU/AD, TRCMPBU/BD) is set calls the ADC trigger callback once at that count, with this
// module and the generator; the board hands it to the ADCs (each picks its module with TSSEL).
//
// Models (master registers): CTL (GLOBALSYNCn stays set until generator n next reaches zero),
// SYNC (resets generator n's counter to zero at the write; reads 0), ENABLE (a disabled output
// drives low), INVERT, INTEN/RIS/ISC (INTPWMn follows generator n's ISC), ENUPD (enable timing per
// output: immediate, next zero, zero after global sync, applied at the output's generator's zero),
// PP. The debugger's halt input (set_debug_halted) reaches every generator (their CTL.DEBUG).
//
// Not modelled: what the generators leave out (see pwm_generator.h). There are no fault inputs, so
// FAULT, FAULTVAL, FLTSEN and the fault status registers are plain registers (the status ones W1C,
// never set) and STATUS and the INTFAULT flags read 0. The sheet gives no FLTSEN for generators 2
// and 3 (0x900, 0x980): those offsets are holes.
//
// Guest errors (logged on the "guest error" channel by the collection, never fatal): writes to
// read-only registers, reserved bits changed, reserved update-mode codes (treated as immediate),
// accesses to holes (read 0, writes ignored), misaligned accesses. No access to this block faults.
// PP reads 0x314 (four generators; the rest of that value is not confirmed for this part).
//
// Cost: each generator does its periods' few action points, goes idle while its outputs cannot
// change, and hands steady periods to the signal sink as periodic waves (pwm_generator.h); the
// module adds a loop over the four generators.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "bus/irq_line.h"
#include "bus/peripheral.h"
#include "bus/register_model.h"
#include "models/pwm_generator.h"

namespace boardsim {

class Pwm : public RegisterModel {
 public:
  static constexpr unsigned kGenerators = 4;

  // `module` 0 or 1 (PWM0, PWM1).
  Pwm(unsigned module, const ClockTree& clocks, SimLog& log, SignalSink& signals);
  Pwm(const ClockTree& clocks, SimLog& log, SignalSink& signals) : Pwm(0, clocks, log, signals) {}

  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  void advance_to(Picos now) override;
  Picos next_event() const override;
  void clock_changed(Picos now) override;
  // The generators' ADC trigger output: `module` 0 or 1, `generator` 0-3, at the event's time.
  using AdcTrigger = std::function<void(unsigned module, unsigned generator, Picos when)>;
  void set_adc_trigger(AdcTrigger trigger) { adc_trigger_ = std::move(trigger); }
  IrqLine* irq_output(unsigned index) override { return index < irq_.size() ? &irq_[index] : nullptr; }
  // The debugger halts the core (or lets it go) at `now`.
  void set_debug_halted(bool halted, Picos now) override;

  // Generator 1's count at `now` (no earlier than the last access or advance).
  std::uint16_t counter(Picos now) const;
  // Ends the periodic waves handed to the signal sink at `now` (see pwm_generator.h); a no-op
  // without them.
  void end_waves(Picos now) { catch_up(now); }

 private:
  void catch_up(Picos now) override;
  void declare_registers();
  void update_irq(Picos now);
  void on_generator_events(unsigned generator, std::uint8_t events, Picos when);
  void write_enupd();
  std::uint32_t generator_bits(bool (PwmGenerator::*flag)() const) const;
  Picos pwm_tick() const;

  const unsigned module_;
  const ClockTree& clocks_;
  Register* enable_ = nullptr;
  Register* invert_ = nullptr;
  Register* inten_ = nullptr;
  Register* enupd_ = nullptr;

  std::array<PwmGenerator, kGenerators> generators_;
  std::array<IrqLine, kGenerators + 1> irq_{};  // generators 0-3, fault
  AdcTrigger adc_trigger_;
};

}  // namespace boardsim
