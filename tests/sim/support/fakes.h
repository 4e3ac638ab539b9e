// Small stand-ins for the board around a model under test: settable clocks, sinks that record every
// change, and a log that keeps each channel's messages apart so a test can tell a guest error from
// an unimplemented feature (and check one line per access).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bus/irq_line.h"
#include "bus/peripheral.h"
#include "models/signals.h"

namespace boardsim::fakes {

class FakeClockTree : public ClockTree {
 public:
  explicit FakeClockTree(std::uint32_t sysclk = kPioscHz, std::uint32_t pwm = kPioscHz)
      : sysclk_(sysclk), pwm_(pwm) {}
  std::uint32_t sysclk_hz() const override { return sysclk_; }
  std::uint32_t pwm_clock_hz() const override { return pwm_; }
  void set_sysclk_hz(std::uint32_t hz) { sysclk_ = hz; }
  void set_pwm_clock_hz(std::uint32_t hz) { pwm_ = hz; }

 private:
  std::uint32_t sysclk_;
  std::uint32_t pwm_;
};

struct SignalChange {
  Signal signal;
  bool level;
  Picos when;
  bool operator==(const SignalChange&) const = default;
};

inline const char* signal_name(Signal signal) {
  switch (signal) {
    case Signal::U0Tx: return "U0Tx";
    case Signal::U1Tx: return "U1Tx";
    case Signal::U2Tx: return "U2Tx";
    case Signal::M0Pwm2: return "M0Pwm2";
    case Signal::M0Pwm3: return "M0Pwm3";
    case Signal::M0Pwm0: return "M0Pwm0";
    case Signal::M0Pwm1: return "M0Pwm1";
    case Signal::M0Pwm4: return "M0Pwm4";
    case Signal::M0Pwm5: return "M0Pwm5";
    case Signal::M0Pwm6: return "M0Pwm6";
    case Signal::M0Pwm7: return "M0Pwm7";
    case Signal::M1Pwm0: return "M1Pwm0";
    case Signal::M1Pwm1: return "M1Pwm1";
    case Signal::M1Pwm2: return "M1Pwm2";
    case Signal::M1Pwm3: return "M1Pwm3";
    case Signal::M1Pwm4: return "M1Pwm4";
    case Signal::M1Pwm5: return "M1Pwm5";
    case Signal::M1Pwm6: return "M1Pwm6";
    case Signal::M1Pwm7: return "M1Pwm7";
    case Signal::U3Tx: return "U3Tx";
    case Signal::U4Tx: return "U4Tx";
    case Signal::U5Tx: return "U5Tx";
    case Signal::U6Tx: return "U6Tx";
    case Signal::U7Tx: return "U7Tx";
    default: break;
  }
  return signal_id(signal) >= signal_id(Signal::T0Ccp0) ? "timer CCP" : "?";
}

// Readable failure messages in GoogleTest.
inline void PrintTo(const SignalChange& c, std::ostream* os) {
  *os << signal_name(c.signal) << (c.level ? " high @" : " low @") << c.when;
}

class RecordingSignalSink : public SignalSink {
 public:
  void signal_changed(SignalId signal, bool level, Picos when) override {
    changes.push_back({static_cast<Signal>(signal), level, when});
  }
  // The level of `signal` at `t`: the last change at or before it, `initial` before the first.
  bool level_at(Signal signal, Picos t, bool initial) const {
    bool level = initial;
    for (const auto& c : changes) {
      if (c.signal == signal && c.when <= t) level = c.level;
    }
    return level;
  }
  std::vector<SignalChange> of(Signal signal) const {
    std::vector<SignalChange> picked;
    for (const auto& c : changes) {
      if (c.signal == signal) picked.push_back(c);
    }
    return picked;
  }
  std::vector<SignalChange> changes;
  // What may_interrupt answers (a GPIO pin interrupt or CCP that could see the edges).
  bool edges_may_interrupt = true;
  bool may_interrupt(SignalId) const override { return edges_may_interrupt; }
};

struct PinChange {
  char port;
  int pin;
  bool level;
  Picos when;
  bool operator==(const PinChange&) const = default;
};

inline void PrintTo(const PinChange& c, std::ostream* os) {
  *os << 'P' << c.port << c.pin << (c.level ? " high @" : " low @") << c.when;
}

class RecordingPinSink : public PinSink {
 public:
  void pin_changed(char port, int pin, bool level, Picos when) override {
    changes.push_back({port, pin, level, when});
  }
  std::vector<PinChange> changes;
};

struct IrqChange {
  unsigned line;
  bool level;
  Picos when;
  bool operator==(const IrqChange&) const = default;
};

inline void PrintTo(const IrqChange& c, std::ostream* os) {
  *os << "IRQ " << c.line << (c.level ? " high @" : " low @") << c.when;
}

// An interrupt controller's inputs that record every change of level.
class RecordingIrqSink : public IrqSink {
 public:
  void set_irq(unsigned line, bool level, Picos when) override { changes.push_back({line, level, when}); }
  std::vector<IrqChange> changes;
};

class RecordingLog : public SimLog {
 public:
  void guest_error(std::string_view model, const std::string& message) override {
    guest_errors.push_back(std::string(model) + ": " + message);
  }
  void unimplemented(std::string_view model, const std::string& message) override {
    unimplemented_features.push_back(std::string(model) + ": " + message);
  }
  // True if some message of the channel contains `part`.
  static bool mentions(const std::vector<std::string>& channel, std::string_view part) {
    for (const auto& m : channel) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    guest_errors.clear();
    unimplemented_features.clear();
  }
  std::vector<std::string> guest_errors;
  std::vector<std::string> unimplemented_features;
};

// Exactly one guest-error line since the last check, containing `part`; then forgets it.
inline void expect_one_guest_error(RecordingLog& log, const std::string& part) {
  ASSERT_EQ(log.guest_errors.size(), 1u) << part;
  EXPECT_TRUE(RecordingLog::mentions(log.guest_errors, part)) << log.guest_errors.front();
  log.guest_errors.clear();
}

}  // namespace boardsim::fakes
