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
  U3Tx,
  U4Tx,
  U5Tx,
  U6Tx,
  U7Tx,
};
inline constexpr SignalId kSignalCount = 10;

constexpr SignalId signal_id(Signal s) { return static_cast<SignalId>(s); }

// UART transmit lines idle high, PWM outputs start low.
constexpr bool idles_high(Signal s) { return s != Signal::M0Pwm2 && s != Signal::M0Pwm3; }

// The transmit line of UART `index` (0..7).
constexpr Signal uart_tx_signal(unsigned index) {
  constexpr Signal kTx[] = {Signal::U0Tx, Signal::U1Tx, Signal::U2Tx, Signal::U3Tx,
                            Signal::U4Tx, Signal::U5Tx, Signal::U6Tx, Signal::U7Tx};
  return kTx[index < 8 ? index : 0];
}

// The pin multiplexer: the GPIOPCTL code that puts a signal on a pin (with AFSEL and DEN set).
struct PinRoute {
  char port;
  int pin;
  std::uint32_t code;
  Signal signal;
};
inline constexpr PinRoute kPinRoutes[] = {
    {'A', 1, 1, Signal::U0Tx},   {'B', 1, 1, Signal::U1Tx},   {'C', 5, 2, Signal::U1Tx},
    {'D', 7, 1, Signal::U2Tx},   {'C', 7, 1, Signal::U3Tx},   {'C', 5, 1, Signal::U4Tx},
    {'E', 5, 1, Signal::U5Tx},   {'D', 5, 1, Signal::U6Tx},   {'E', 1, 1, Signal::U7Tx},
    {'B', 4, 4, Signal::M0Pwm2}, {'B', 5, 4, Signal::M0Pwm3},
};

}  // namespace boardsim
