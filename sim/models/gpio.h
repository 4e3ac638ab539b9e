// GPIO port model (one 4 KiB block; the board maps it at the port's APB or AHB aperture).
//
// Models: the address-masked DATA window (0x000-0x3FC, address bits 9:2 select the pins), DIR,
// AFSEL, the drive-strength registers DR2R/DR4R/DR8R (setting a bit in one clears it in the other
// two), ODR, PUR/PDR (setting a bit in one clears it in the other), SLR, DEN, LOCK/CR (AFSEL, PUR,
// PDR and DEN writes are dropped on pins whose CR bit is 0), AMSEL, PCTL, ADCCTL, DMACTL, the
// interrupt configuration registers, and PeriphID/PCellID (values from knowledge of the part).
// Ports A-F are accepted with their reset differences: protected pins PC3:0 (JTAG, committed to
// their alternate function at reset), PD7 and PF0; ports A, B and E have none (CR 0xFF hardwired).
// PCTL reset presets: A 0x00222211, B 0x00003300, C 0x00001111, others 0.
//
// Pin levels, pushed to the PinSink only when a level really changes, at the time of the register
// write or of the peripheral signal that caused it:
// - AFSEL=1, DEN=1 and a PCTL code that routes a modelled signal here (models/signals.h: the TX
//   lines of UART0-7, code 4 = M0PWM0-7, code 5 = M1PWM0-7, code 7 = the timers' CCP outputs):
//   the pin follows the signal. The port remembers the last level of every signal even while it
//   is not routed (UART TX lines start
//   high, PWM outputs low), so routing a running signal shows its level at once.
// - AFSEL=0, DIR=1, DEN=1: the pin follows DATA; with ODR=1 a 1 releases the pin to its board
// level.
// - Any other pin keeps its board level: PA1 high (pulled up by the debug probe's UART input),
//   every other pin low. Pull resistors do not change it. Levels at construction are board levels
//   and are not reported as changes (read them with pin_level()).
// DATA reads: the latch for output pins, the pin level for input and alternate-function pins, 0
// for pins with DEN=0. DATA writes update the latch of every masked pin, but only output pins
// drive it.
//
// Not modelled (logged on the "unimplemented" channel, once per feature): interrupt detection
// and delivery (RIS and MIS read 0; setting IM logs), ADC triggers (ADCCTL) and DMA triggers
// (DMACTL), which are stored. Drive strength, slew rate, pulls and AMSEL are stored only.
//
// Guest errors (logged, never fatal): writes to read-only registers (RIS, MIS, IDs), reads of the
// write-only ICR, reserved bits set, writes to uncommitted pins, CR writes while locked or to
// hardwired bits, reserved offsets (read 0, writes ignored) and misaligned accesses (ignored).
// Sub-word accesses work on the bytes of the word register.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bus/peripheral.h"
#include "bus/register_block.h"
#include "bus/wave.h"
#include "models/signals.h"

namespace boardsim {

class GpioPort : public Peripheral, public SignalSink {
 public:
  // `letter` is 'A'..'F'; anything else is a wiring error of the board (std::invalid_argument).
  GpioPort(char letter, SimLog& log, PinSink& pins);

  std::string_view name() const override { return name_; }
  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  Picos next_event() const override { return kNever; }

  // Routes the change to a pin when this port carries `s` there now.
  void signal_changed(SignalId s, bool level, Picos when) override;
  void signal_changed(Signal s, bool level, Picos when) { signal_changed(signal_id(s), level, when); }
  // A periodic wave goes on to the pins that carry it, as one call. Before any register access
  // while a wave is on, the port calls `settle_waves(now)` (the board ends the waves there), so
  // that a pin it changes or reads has its exact level.
  bool takes_waves() const override { return true; }
  void signal_wave(SignalId s, const PeriodicWave& wave) override;
  void signal_wave_end(SignalId s, Picos end) override;
  void set_wave_settler(std::function<void(Picos)> settle_waves) { settle_waves_ = std::move(settle_waves); }
  // Whether some pin of this port carries `s` now; if not, a change of it only needs noting.
  bool carries(SignalId s) const { return s < kSignals && followers_[s] != 0; }
  void note_level(SignalId s, bool level) {
    if (s < kSignals) signal_levels_[s] = level;
  }
  bool pin_level(int pin) const;

 private:
  static constexpr std::size_t kSignals = kSignalCount;

  std::optional<std::uint32_t> peek(std::uint32_t offset) const;
  void write_word(std::uint32_t offset, std::uint32_t value);
  void write_pin_register(std::uint32_t offset, std::uint8_t pins);
  std::uint8_t committed(std::string_view reg, std::uint8_t old_value, std::uint8_t value);
  void write_cr(std::uint32_t value);
  std::uint8_t data_readback() const;
  std::optional<Signal> routed_signal(int pin) const;
  bool board_level(int pin) const;
  bool driven_level(int pin) const;
  void update_pins(Picos now);
  void update_followers();

  void guest(const std::string& message) { log_.guest_error(name_, message); }
  void unimplemented_once(const std::string& feature);

  char letter_;
  std::string name_;
  SimLog& log_;
  PinSink& pins_;
  std::uint8_t protected_pins_;

  std::uint8_t data_ = 0;
  std::uint8_t dir_ = 0;
  std::uint8_t is_ = 0;
  std::uint8_t ibe_ = 0;
  std::uint8_t iev_ = 0;
  std::uint8_t im_ = 0;
  std::uint8_t afsel_ = 0;
  std::uint8_t dr2r_ = 0xFF;
  std::uint8_t dr4r_ = 0;
  std::uint8_t dr8r_ = 0;
  std::uint8_t odr_ = 0;
  std::uint8_t pur_ = 0;
  std::uint8_t pdr_ = 0;
  std::uint8_t slr_ = 0;
  std::uint8_t den_ = 0;
  bool locked_ = true;
  std::uint8_t cr_ = 0xFF;
  std::uint8_t amsel_ = 0;
  std::uint32_t pctl_ = 0;
  std::uint8_t adcctl_ = 0;
  std::uint8_t dmactl_ = 0;

  std::array<bool, kSignals> signal_levels_{};
  std::array<std::uint8_t, kSignals> followers_{};  // pins whose level is the signal's
  std::array<std::optional<PeriodicWave>, kSignals> waves_{};
  std::uint64_t wave_signals_ = 0;  // signals with a wave on (one bit per signal)
  static_assert(kSignals <= 64, "wave_signals_ has a bit per signal");
  std::function<void(Picos)> settle_waves_;
  std::uint8_t pin_levels_ = 0;
  LogOnce reported_unimplemented_;
};

}  // namespace boardsim
