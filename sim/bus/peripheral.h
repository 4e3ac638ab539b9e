// Common interface of the board simulator's peripheral models.
//
// Time: every model works in simulated picoseconds since reset (`Picos`). The CPU core converts its
// cycle count into picoseconds with the current system-clock period, so a model never needs to know
// how many instructions ran; it only sees the time of each register access and of each
// `advance_to`. Models are lazy: between two calls nothing happens, and `advance_to(t)` catches the
// model's internal state up to t (FIFO draining, counter periods, conversions), emitting every pin
// or signal change with its exact time. The board advances every model to the access time before it
// dispatches a register access, so a model may assume `now` never goes backwards.
//
// Register access: `offset` is relative to the model's 4 KiB block, `size` is 1, 2 or 4 bytes.
// Returning false means the access is a bus error on the real chip (the board raises the fault);
// a model does that only where the chip would, and logs every guest error and every unimplemented
// feature it meets through `SimLog`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boardsim {

using Picos = std::uint64_t;
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;
inline constexpr Picos kNever = ~Picos{0};

// Picoseconds per period of a clock, for clocks whose period is a whole number of picoseconds
// (16 MHz = 62,500 ps, 80 MHz = 12,500 ps); other clocks round to the nearest picosecond.
constexpr Picos period_ps(std::uint64_t hz) { return (kPicosPerSecond + hz / 2) / hz; }

// Two separate channels, as in QEMU: what the guest did wrong, and what the model does not do.
class SimLog {
 public:
  virtual ~SimLog() = default;
  virtual void guest_error(std::string_view model, const std::string& message) = 0;
  virtual void unimplemented(std::string_view model, const std::string& message) = 0;
};

// A peripheral's output signal, as a number the board's wiring gives meaning to (for this chip:
// models/signals.h).
using SignalId = std::uint8_t;

struct PeriodicWave;  // bus/wave.h
class IrqLine;        // bus/irq_line.h

// Receives the level changes of a peripheral's output signals, in time order per signal.
// A sink that says it takes waves may also be handed a periodic waveform: from wave.start the
// signal follows it, with no call per edge, until signal_wave_end(end): the wave's edges at or
// before `end` happened, and the signal then holds the wave's level at `end` until the next call.
class SignalSink {
 public:
  virtual ~SignalSink() = default;
  virtual void signal_changed(SignalId signal, bool level, Picos when) = 0;
  virtual bool takes_waves() const { return false; }
  virtual void signal_wave(SignalId signal, const PeriodicWave& wave) { (void)signal, (void)wave; }
  virtual void signal_wave_end(SignalId signal, Picos end) { (void)signal, (void)end; }
  // Whether a change of `signal` may raise an interrupt (a GPIO pin carrying it with its
  // interrupt unmasked): if not, its source need not be advanced to each edge in time.
  virtual bool may_interrupt(SignalId signal) const {
    (void)signal;
    return true;
  }
};

// Receives the level changes of package pins (port letter 'A'..'F', pin 0..7), in time order per
// pin; and periodic waves as SignalSink does. settle(t): every change up to t has been handed over
// (a wave in progress has made its edges up to t), so measurements may be taken at t.
class PinSink {
 public:
  virtual ~PinSink() = default;
  virtual void pin_changed(char port, int pin, bool level, Picos when) = 0;
  virtual void pin_wave(char port, int pin, const PeriodicWave& wave) { (void)port, (void)pin, (void)wave; }
  virtual void pin_wave_end(char port, int pin, Picos end) { (void)port, (void)pin, (void)end; }
  virtual void settle(Picos t) { (void)t; }
};

// The clocks that the system-control model derives from RCC/RCC2; read by the other models.
class ClockTree {
 public:
  virtual ~ClockTree() = default;
  virtual std::uint32_t sysclk_hz() const = 0;     // system clock
  virtual std::uint32_t pwm_clock_hz() const = 0;  // after RCC.USEPWMDIV/PWMDIV
  static constexpr std::uint32_t kPioscHz = 16'000'000;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::string_view name() const = 0;
  virtual bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) = 0;
  virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) = 0;
  // Catch internal state up to `now` (see the top of this file).
  virtual void advance_to(Picos now) { (void)now; }
  // The earliest time at which advance_to would change anything: advance_to(t) for any t before
  // it is a no-op, so the bus calls it only once the time has come. Valid until the model's next
  // register access, advance or clock change, or a host-side call into it (after which its owner
  // asks again). kNever: nothing happens until one of those.
  virtual Picos next_event() const { return 0; }
  // The earliest event at which advancing could change one of the model's interrupt outputs, or
  // start something that can (for the core, which stops there while interrupts are live): never
  // later than such an event, and at most next_event()'s validity. A model whose other events only
  // move pins or state that an access catches up anyway (a UART's bit edges) may say later than
  // next_event(); by default the two are the same.
  virtual Picos next_interrupt_event() const { return next_event(); }
  // Whether a read at `offset` has no side effect and returns the same value until next_event()
  // (for the core's poll-loop fast-forward).
  virtual bool steady_read(std::uint32_t offset, unsigned size) const {
    (void)offset, (void)size;
    return false;
  }
  // Called right after the system or PWM clock changed at `now` (the model has already been
  // advanced to `now` under the old clock).
  virtual void clock_changed(Picos now) { (void)now; }
  // The model's interrupt output `index` (numbered as its header says), which the board's table
  // connects to an interrupt controller input; nullptr for an index the model does not have.
  virtual IrqLine* irq_output(unsigned index) {
    (void)index;
    return nullptr;
  }
  // The debugger halts the core (`halted`) or lets it go, at `now`: a block with a stall bit
  // (a timer's TnSTALL, a watchdog's TEST.STALL) holds its counters while halted. The board tells
  // every model; one without such a bit ignores it.
  virtual void set_debug_halted(bool halted, Picos now) { (void)halted, (void)now; }
  // The block's software reset (system control's SRx bit set): back to the reset state at `now`.
  // False: the model does not do it (system control logs that once).
  virtual bool software_reset(Picos now) {
    (void)now;
    return false;
  }
  // The register the register sheet names `name` ("CTL", "_1_LOAD"), as a word read of it at
  // `now` returns it, for front ends' dumps and state (they know registers by name only);
  // nothing for a name the model does not have.
  virtual std::optional<std::uint32_t> register_value(std::string_view name, Picos now) {
    (void)name, (void)now;
    return std::nullopt;
  }
};

}  // namespace boardsim
