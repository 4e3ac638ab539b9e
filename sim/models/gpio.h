// GPIO port model, ports A-F (one 4 KiB block; the board maps it at the port's APB and AHB
// apertures, and system control lets through only the one GPIOHBCTL selects).
//
// Registers: one register collection (bus/register_collection.h), declared in gpio.cpp: the
// address-masked DATA window (0x000-0x3FC, address bits 9:2 select the pins), DIR, IS, IBE, IEV,
// IM, RIS, MIS, ICR, AFSEL, DR2R/DR4R/DR8R (setting a bit in one clears it in the other two),
// ODR, PUR/PDR (setting a bit in one clears it in the other), SLR, DEN, LOCK, CR, AMSEL, PCTL,
// ADCCTL, DMACTL and PeriphID0-7/PCellID0-3. Bits of pins the package does not have (PE7:6,
// PF7:5) are reserved: they read their reset value and a write that changes them is a guest
// error; ICR takes 1s there (writing 0xFF to clear a port is common and harmless), CR reads 1.
//
// Lock and commit: PC3:0 (JTAG, committed to their alternate function at reset: AFSEL, PUR, DEN 1,
// PCTL code 1), PD7 and PF0 are protected: their CR bit is 0 at reset and only they can change
// it, only while LOCK holds the key 0x4C4F434B (reads 0; any other value locks, reads 1). The CR
// bits of other pins read 1 and ignore writes silently, on every port (`CR = 0x1F` or `CR = 0xFF`
// after the key is ordinary code, also on a port without protected pins). AFSEL, PUR, PDR and DEN
// bits of pins whose CR bit is 0 keep their value; a write that would change one is logged as a
// guest error. PCTL reset presets: A 0x00222211, B 0x00003300,
// C 0x00001111, others 0.
//
// Timer CCP pins (AFSEL=1, PCTL code 7) are inputs until the timer first drives its CCP signal
// (PWM mode: its first output change or wave), outputs from then on (until a reset of the port):
// as an input the port does not drive the pin, and each change of the pin's level (and the level
// when the pin takes the function) goes to the function-input listener, the timer's CCP input.
// UART receive pins (U0Rx-U7Rx, models/signals.h) are always inputs the same way: the listener
// gets the pin's level, the UART's RX line; a pin that nothing drives and no pull holds gives the
// line idle (high) rather than its floating 0, so an unconnected receiver sees no break.
//
// A pin's level is resolved from what drives it:
// - the port: AFSEL=1 with a PCTL code that routes a modelled signal (models/signals.h) follows
//   the signal (UART lines start high, PWM outputs low); AFSEL=0 with DIR=1 drives DATA. Both need
//   DEN=1. ODR=1 turns a driven 1 into no drive (open drain).
// - outside the chip (the host: a button, a part, a scenario): drive_pin()/release_pin() below,
//   strong (a wire, a pressed button, another chip's output) or weak (a pull-up resistor).
// - when no strong driver drives it: a weak one, outside (which wins over PUR/PDR, as a stronger
//   resistor would) or the port's PUR/PDR; else the board (PA1 is held high by the debug
//   interface's UART input); else it floats and reads low.
// Two strong drivers that disagree are a contention, logged once as a guest error naming both;
// the outside driver's level wins (a wire to ground or a supply beats a 2-8 mA pad). A Wired
// outside driver (the board's nets, which report their own contentions) is strong but not logged.
// A floating input (DEN=1, no driver, no pull) reads 0, and so does its interrupt logic.
//
// The pad: what the port itself does to each pin (its output stage or its pull, never an outside
// driver's level), reported to the pad listener when it changes; the board puts it on the pin's
// net. A pin that carries a wave reports the wave's level when the pin takes or leaves the wave.
// Changes go to the PinSink at their own times, only when the level really changes.
//
// DATA reads: the latch for output pins, the pin level for input and alternate-function pins, 0
// for pins with DEN=0. DATA writes update the latch of every masked pin.
//
// Interrupts (output 0, the port's NVIC line): every pin with DEN=1 is watched, outputs too.
// IS=0: an edge (IBE=1 both, else IEV=1 rising / 0 falling) latches RIS until ICR clears it;
// IS=1: RIS follows the level (IEV=1 high / 0 low), and ICR cannot clear a level still present.
// MIS = RIS & IM; the line is high while MIS is not 0 (one update_irq()).
//
// Periodic waves: a pin that carries a PWM output running steadily gets the signal's periodic
// wave (bus/wave.h) as one call instead of its edges; reads of such a pin give its level at the
// access time, and its interrupt flags latch at the wave's own edge times (next_event() says when
// the next one matters). Re-routing a pin away from the wave ends the wave on that pin only; a pin
// routed onto a running wave takes it from its next edge. The port never ends the PWM's wave.
//
// ADC trigger (ADCCTL): a pin whose ADCCTL and IM bits are set sends the ADCs' GPIO trigger (EMUX
// 0x4) at each event of its interrupt condition: each edge IS/IBE/IEV count (whether or not RIS
// is still set from an earlier one), or the start of the level IEV selects. Port B with ADCCTL 0
// keeps the legacy trigger on PB4 (the same condition, as if its ADCCTL bit were set). A pin that
// carries a PWM wave sends no trigger (logged once on the "unimplemented" channel).
//
// Not modelled (logged on the "unimplemented" channel, once, when set): uDMA triggers (DMACTL):
// stored and read back, no request reaches anything (there is no uDMA model). Drive strength,
// slew rate and AMSEL are stored only (AMSEL does not disconnect the digital input).
//
// Guest errors (the collection's wording; never fatal): writes to read-only registers, reserved
// bits changed, reserved offsets (read 0, writes ignored), misaligned accesses; writes to
// uncommitted pins or to CR while locked; contention on a pin.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bus/irq_line.h"
#include "bus/peripheral.h"
#include "bus/register_model.h"
#include "bus/wave.h"
#include "models/signals.h"

namespace boardsim {

class GpioPort : public RegisterModel, public SignalSink {
 public:
  // `letter` is 'A'..'F'; anything else is a wiring error of the board (std::invalid_argument).
  GpioPort(char letter, SimLog& log, PinSink& pins);

  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  void advance_to(Picos now) override { catch_up(now); }
  Picos next_event() const override;
  // No read has a side effect; without a wave on a pin nothing changes between events and host
  // calls, so a guest polling a button is fast-forwarded.
  bool steady_read(std::uint32_t offset, unsigned size) const override;
  // Output 0: the port's interrupt.
  IrqLine* irq_output(unsigned index) override { return index == 0 ? &irq_ : nullptr; }

  // --- The host's side of the pins (the board, its parts, scenarios). ---
  // An outside driver puts `level` on `pin` from `now` on; `by` names it in contention lines
  // ("SW1"). release_pin: it lets go (the pin goes back to the port, a pull or the board).
  // After either, the caller asks the model for its next event again (the board does).
  enum class Strength : std::uint8_t { Strong, Weak, Wired };
  void drive_pin(int pin, bool level, std::string by, Picos now, Strength strength = Strength::Strong);
  void release_pin(int pin, Picos now);
  // The resolved level of `pin` at `now` (not before the last access or host call).
  bool level_at(int pin, Picos now) const;
  // The level as of the last change handed to the PinSink (a pin carrying a wave: at its last
  // access); what a reset compares against.
  bool pin_level(int pin) const { return (levels_ >> pin) & 1; }
  // Subscribing to changes: every change goes to the PinSink given at construction (the board's
  // fan-out, to which parts add themselves).

  // What the port itself drives on a pin (see the top of this file).
  enum class Pad : std::uint8_t { None, PullDown, PullUp, Low, High };
  Pad pad(int pin) const { return pin >= 0 && pin < 8 ? pads_[static_cast<std::size_t>(pin)] : Pad::None; }
  // Called with every change of a pin's pad, at its time (the board's nets). A listener may call
  // drive_pin()/release_pin() of this port: such a call inside the port's own update is applied
  // when the update ends (at the same time), never re-entrantly.
  using PadListener = std::function<void(char port, int pin, Pad pad, Picos when)>;
  void set_pad_listener(PadListener listener) { pad_listener_ = std::move(listener); }
  // Called with the level of a pin whose function is an input (a timer's CCP, a UART's RX) when
  // it changes or the pin takes the function, at its time (a UART's RX also when the pin leaves
  // it: the line idle, high).
  using InputListener = std::function<void(Signal function, bool level, Picos when)>;
  void set_input_listener(InputListener listener) { input_listener_ = std::move(listener); }

  // --- Peripheral signals (the board's fan-out calls these). ---
  void signal_changed(SignalId s, bool level, Picos when) override;
  void signal_changed(Signal s, bool level, Picos when) { signal_changed(signal_id(s), level, when); }
  bool takes_waves() const override { return true; }
  void signal_wave(SignalId s, const PeriodicWave& wave) override;
  void signal_wave_end(SignalId s, Picos end) override;
  // The ADC's GPIO trigger input, called at the time of each trigger (ADCCTL above).
  void set_adc_trigger(std::function<void(Picos)> trigger) { adc_trigger_ = std::move(trigger); }
  // Whether some pin of this port carries `s` now; if not, a change of it only needs noting.
  bool carries(SignalId s) const { return s < kSignalCount && followers_[s] != 0; }
  void note_level(SignalId s, bool level) {
    if (s >= kSignalCount) return;
    signal_levels_[s] = level;
    signal_driven_[s] = true;  // a CCP signal the timer drives is an output wherever it is routed
  }
  // Whether an edge on a pin of this port may raise an interrupt: a pin interrupt is unmasked (IM;
  // the ADC trigger needs it too), or a pin is routed to a timer's CCP (its edges may be counted or
  // timed). `listener` is called after every write that can change the answer (IM, and the
  // routing: DEN, AFSEL, PCTL): the board asks the models for their next interrupt events again,
  // since theirs may depend on it.
  bool edges_may_interrupt() const;
  // The pins routed to a UART's RX input (also told to the interest listener): a signal's edges
  // reach the receiver only if the board's nets join one of them to it.
  std::uint8_t uart_rx_pins() const { return uart_rx_pins_; }
  void set_interest_listener(std::function<void()> listener) { interest_listener_ = std::move(listener); }

 private:
  struct Resolved {
    bool level = false;
    std::optional<SignalId> wave;  // the pin follows this signal's periodic wave
    Pad pad = Pad::None;           // the port's own drive
  };
  struct Outside {
    bool driving = false;
    bool level = false;
    bool weak = false;
    bool quiet = false;  // Wired: contention reported elsewhere
    std::string by;
  };

  void declare_registers();
  void declare_pin_register(std::uint32_t offset, std::string name, std::uint32_t reset);
  void declare_committed(std::uint32_t offset, std::string name, std::uint32_t reset,
                         std::uint32_t exclusive_with = 0);
  void declare_interrupt_registers();
  void catch_up(Picos now) override;
  // The registers DIR..DMACTL (0x400-0x534) are read at every pin update: kept at hand.
  std::uint32_t reg(std::uint32_t offset) const {
    if (offset >= kFirstCached && offset < kFirstCached + 4 * kCached) return by_offset_[(offset - kFirstCached) / 4]->value();
    return regs_.value(offset);
  }
  static constexpr std::uint32_t kFirstCached = 0x400;
  static constexpr std::size_t kCached = (0x538 - kFirstCached) / 4;
  std::array<const Register*, kCached> by_offset_{};

  std::optional<Signal> routed_signal(int pin) const;
  Resolved resolve(int pin, Picos now);
  void update_followers();
  void update_pins(Picos now, std::uint8_t pins = 0xFF);
  void update_pins_once(Picos now, std::uint8_t pins);
  void finish_update(Picos now);
  bool follows_plainly(int pin, SignalId s) const;
  void follow_edge(int pin, bool level, Picos now);
  void set_static_level(int pin, bool level, Picos now);
  void set_pad(int pin, Pad pad, Picos now);
  void log_contention(int pin, bool port_level, bool outside_level, const char* port_driver);
  std::uint8_t data_readback(Picos now) const;

  void pin_seen(int pin, bool before, bool after, Picos when);
  void update_level_flags(Picos now);
  std::optional<Picos> first_counted_edge(int pin, Picos from, Picos to) const;
  void update_irq(Picos now);
  std::uint32_t adc_trigger_pins() const;
  void send_adc_trigger(std::uint32_t pins, Picos when);

  char letter_;
  PinSink& pins_;
  std::uint8_t present_;    // pins the package has
  std::uint8_t protected_;  // pins behind the commit register
  Register* data_ = nullptr;
  Register* ris_ = nullptr;
  IrqLine irq_;
  std::function<void(Picos)> adc_trigger_;

  std::array<bool, kSignalCount> signal_levels_{};
  std::array<std::uint8_t, kSignalCount> followers_{};  // pins routed to the signal
  std::array<std::optional<PeriodicWave>, kSignalCount> waves_{};
  std::array<Outside, 8> outside_{};
  std::array<std::optional<SignalId>, 8> pin_wave_{};  // the wave a pin carries (set_carried)
  std::uint8_t wave_pins_ = 0;                         // the pins that carry one
  void set_carried(int pin, std::optional<SignalId> wave);
  std::array<std::optional<Signal>, 8> functions_{};   // the signal routed to each pin (DEN, AFSEL)
  std::uint8_t levels_ = 0;     // last level handed over, per pin
  std::array<bool, 8> seen_before_{};  // what the interrupt logic last saw (level with DEN)
  std::uint8_t contended_ = 0;  // pins in contention now (logged once per episode)
  std::array<Pad, 8> pads_{};
  PadListener pad_listener_;
  InputListener input_listener_;
  std::function<void()> interest_listener_;
  std::uint8_t ccp_pins_ = 0;  // pins routed to a timer's CCP
  std::uint8_t uart_rx_pins_ = 0;  // pins routed to a UART's RX
  std::array<bool, kSignalCount> signal_driven_{};  // a CCP signal its timer has driven
  struct InputSeen {
    std::optional<Signal> function;
    bool level = false;
  };
  std::array<InputSeen, 8> inputs_{};  // what the input listener was told, per pin
  void report_input(int pin, std::optional<Signal> function, bool level, Picos now);
  bool is_input_function(Signal s) const;
  bool input_level(int pin, std::optional<Signal> function, bool level) const;
  bool updating_ = false;  // inside update_pins
  bool update_again_ = false;  // an outside driver changed during it
  bool locked_ = true;
  Picos last_ = 0;              // time the model has been brought to
};

}  // namespace boardsim
