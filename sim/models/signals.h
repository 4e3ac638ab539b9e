// The chip's internal peripheral signals that the GPIO ports can route to pins, and the pin
// multiplexer's codes that carry them: this chip's knowledge, not the generic model interface's,
// which knows a signal only as a number.
#pragma once

#include <cstdint>

#include "bus/peripheral.h"

namespace boardsim {

enum class Signal : SignalId {
  U0Tx,
  U1Tx,
  U2Tx,
  M0Pwm2,  // PWM module 0, generator 1, output A
  M0Pwm3,  // PWM module 0, generator 1, output B
};
inline constexpr SignalId kSignalCount = 5;

constexpr SignalId signal_id(Signal s) { return static_cast<SignalId>(s); }

// UART transmit lines idle high, PWM outputs start low.
constexpr bool idles_high(Signal s) { return s == Signal::U0Tx || s == Signal::U1Tx || s == Signal::U2Tx; }

// The pin multiplexer: the GPIOPCTL code that puts a signal on a pin (with AFSEL and DEN set).
struct PinRoute {
  char port;
  int pin;
  std::uint32_t code;
  Signal signal;
};
inline constexpr PinRoute kPinRoutes[] = {
    {'A', 1, 1, Signal::U0Tx},   {'B', 1, 1, Signal::U1Tx},   {'D', 7, 1, Signal::U2Tx},
    {'C', 5, 2, Signal::U1Tx},   {'B', 4, 4, Signal::M0Pwm2}, {'B', 5, 4, Signal::M0Pwm3},
};

// The chip's name of a signal, for log lines.
constexpr const char* signal_label(Signal s) {
  switch (s) {
    case Signal::U0Tx: return "U0Tx";
    case Signal::U1Tx: return "U1Tx";
    case Signal::U2Tx: return "U2Tx";
    case Signal::M0Pwm2: return "M0PWM2";
    case Signal::M0Pwm3: return "M0PWM3";
  }
  return "?";
}

}  // namespace boardsim
