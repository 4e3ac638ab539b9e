// The chip's internal peripheral signals that the GPIO ports can route to pins: which model
// drives which, and the pin multiplexer's codes that carry them (gpio.cpp), are this chip's, not
// the generic model interface's, which knows a signal only as a number.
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

}  // namespace boardsim
