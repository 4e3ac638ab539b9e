// The chip's internal peripheral signals that the GPIO ports can route to pins, and the pin
// multiplexer's codes that carry them: this chip's knowledge, not the generic model interface's,
// which knows a signal only as a number.
#pragma once

#include <cstdint>
#include <iterator>

#include "bus/peripheral.h"

namespace boardsim {

enum class Signal : SignalId {
  U0Tx,
  U1Tx,
  U2Tx,
  M0Pwm2,  // PWM module 0, generator 1, output A
  M0Pwm3,  // PWM module 0, generator 1, output B
  M0Pwm0,  // generator 0, A
  M0Pwm1,  // generator 0, B
  M0Pwm4,  // generator 2, A
  M0Pwm5,  // generator 2, B
  M0Pwm6,  // generator 3, A
  M0Pwm7,  // generator 3, B
  M1Pwm0,  // PWM module 1, generator 0, A
  M1Pwm1,
  M1Pwm2,
  M1Pwm3,
  M1Pwm4,
  M1Pwm5,  // generator 2, B: PF1 (red LED)
  M1Pwm6,  // generator 3, A: PF2 (blue LED)
  M1Pwm7,  // generator 3, B: PF3 (green LED)
  // The timers' CCP outputs (PWM mode): 16/32-bit timer n's CCP0 (timer A) and CCP1 (timer B)
  // at T0Ccp0 + 2n (+1), wide timer n's at Wt0Ccp0 + 2n (+1).
  T0Ccp0, T0Ccp1, T1Ccp0, T1Ccp1, T2Ccp0, T2Ccp1, T3Ccp0, T3Ccp1, T4Ccp0, T4Ccp1, T5Ccp0, T5Ccp1,
  Wt0Ccp0, Wt0Ccp1, Wt1Ccp0, Wt1Ccp1, Wt2Ccp0, Wt2Ccp1, Wt3Ccp0, Wt3Ccp1, Wt4Ccp0, Wt4Ccp1, Wt5Ccp0, Wt5Ccp1,
  U3Tx,
  U4Tx,
  U5Tx,
  U6Tx,
  U7Tx,
  // The UARTs' receive inputs: a pin routed to one is an input of the chip (the port never drives
  // it); its level is the UART's RX line (models/uart.h).
  U0Rx, U1Rx, U2Rx, U3Rx, U4Rx, U5Rx, U6Rx, U7Rx,
};

constexpr SignalId signal_id(Signal s) { return static_cast<SignalId>(s); }
// One past the last signal: U7Rx stays last.
inline constexpr SignalId kSignalCount = signal_id(Signal::U7Rx) + 1;
// The CCP output of timer module `index` (wide or not), half 0 (A, CCP0) or 1 (B, CCP1).
constexpr Signal ccp_signal(bool wide, unsigned index, unsigned half) {
  return static_cast<Signal>(signal_id(wide ? Signal::Wt0Ccp0 : Signal::T0Ccp0) + 2 * index + half);
}

// UART transmit lines idle high, PWM outputs start low.
// A timer's CCP pin is an input (edge count, edge time) until the timer drives it (PWM).
constexpr bool is_ccp(Signal s) { return signal_id(s) >= signal_id(Signal::T0Ccp0) && signal_id(s) <= signal_id(Signal::Wt5Ccp1); }

// A UART's receive input (U0Rx-U7Rx).
constexpr bool is_uart_rx(Signal s) { return signal_id(s) >= signal_id(Signal::U0Rx) && signal_id(s) <= signal_id(Signal::U7Rx); }
// The UART (0..7) whose receive input `s` is (is_uart_rx).
constexpr unsigned uart_of_rx(Signal s) { return signal_id(s) - signal_id(Signal::U0Rx); }

constexpr bool idles_high(Signal s) {
  return s == Signal::U0Tx || s == Signal::U1Tx || s == Signal::U2Tx || (s >= Signal::U3Tx && s <= Signal::U7Tx);
}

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
    {'A', 0, 1, Signal::U0Rx},   {'B', 0, 1, Signal::U1Rx},   {'C', 4, 2, Signal::U1Rx},
    {'D', 6, 1, Signal::U2Rx},   {'C', 6, 1, Signal::U3Rx},   {'C', 4, 1, Signal::U4Rx},
    {'E', 4, 1, Signal::U5Rx},   {'D', 4, 1, Signal::U6Rx},   {'E', 0, 1, Signal::U7Rx},
    {'B', 4, 4, Signal::M0Pwm2}, {'B', 5, 4, Signal::M0Pwm3},
    {'B', 6, 4, Signal::M0Pwm0}, {'B', 7, 4, Signal::M0Pwm1}, {'E', 4, 4, Signal::M0Pwm4},
    {'E', 5, 4, Signal::M0Pwm5}, {'C', 4, 4, Signal::M0Pwm6}, {'D', 0, 4, Signal::M0Pwm6},
    {'C', 5, 4, Signal::M0Pwm7}, {'D', 1, 4, Signal::M0Pwm7},
    {'D', 0, 5, Signal::M1Pwm0}, {'D', 1, 5, Signal::M1Pwm1}, {'A', 6, 5, Signal::M1Pwm2},
    {'E', 4, 5, Signal::M1Pwm2}, {'A', 7, 5, Signal::M1Pwm3}, {'E', 5, 5, Signal::M1Pwm3},
    {'F', 0, 5, Signal::M1Pwm4}, {'F', 1, 5, Signal::M1Pwm5}, {'F', 2, 5, Signal::M1Pwm6},
    {'F', 3, 5, Signal::M1Pwm7},
    // Timer CCP pins, code 7.
    {'B', 6, 7, Signal::T0Ccp0},  {'F', 0, 7, Signal::T0Ccp0},  {'B', 7, 7, Signal::T0Ccp1},  {'F', 1, 7, Signal::T0Ccp1},
    {'B', 4, 7, Signal::T1Ccp0},  {'F', 2, 7, Signal::T1Ccp0},  {'B', 5, 7, Signal::T1Ccp1},  {'F', 3, 7, Signal::T1Ccp1},
    {'B', 0, 7, Signal::T2Ccp0},  {'F', 4, 7, Signal::T2Ccp0},  {'B', 1, 7, Signal::T2Ccp1},  {'B', 2, 7, Signal::T3Ccp0},
    {'B', 3, 7, Signal::T3Ccp1},  {'C', 0, 7, Signal::T4Ccp0},  {'C', 1, 7, Signal::T4Ccp1},  {'C', 2, 7, Signal::T5Ccp0},
    {'C', 3, 7, Signal::T5Ccp1},  {'C', 4, 7, Signal::Wt0Ccp0}, {'C', 5, 7, Signal::Wt0Ccp1}, {'C', 6, 7, Signal::Wt1Ccp0},
    {'C', 7, 7, Signal::Wt1Ccp1}, {'D', 0, 7, Signal::Wt2Ccp0}, {'D', 1, 7, Signal::Wt2Ccp1}, {'D', 2, 7, Signal::Wt3Ccp0},
    {'D', 3, 7, Signal::Wt3Ccp1}, {'D', 4, 7, Signal::Wt4Ccp0}, {'D', 5, 7, Signal::Wt4Ccp1}, {'D', 6, 7, Signal::Wt5Ccp0},
    {'D', 7, 7, Signal::Wt5Ccp1},
};

// The chip's name of a signal, for log lines (in the order of the enumeration).
constexpr const char* signal_label(Signal s) {
  constexpr const char* kNames[] = {
      "U0Tx",    "U1Tx",    "U2Tx",    "M0PWM2",  "M0PWM3",  "M0PWM0",  "M0PWM1",  "M0PWM4",
      "M0PWM5",  "M0PWM6",  "M0PWM7",  "M1PWM0",  "M1PWM1",  "M1PWM2",  "M1PWM3",  "M1PWM4",
      "M1PWM5",  "M1PWM6",  "M1PWM7",  "T0CCP0",  "T0CCP1",  "T1CCP0",  "T1CCP1",  "T2CCP0",
      "T2CCP1",  "T3CCP0",  "T3CCP1",  "T4CCP0",  "T4CCP1",  "T5CCP0",  "T5CCP1",  "WT0CCP0",
      "WT0CCP1", "WT1CCP0", "WT1CCP1", "WT2CCP0", "WT2CCP1", "WT3CCP0", "WT3CCP1", "WT4CCP0",
      "WT4CCP1", "WT5CCP0", "WT5CCP1", "U3Tx",    "U4Tx",    "U5Tx",    "U6Tx",    "U7Tx",
      "U0Rx",    "U1Rx",    "U2Rx",    "U3Rx",    "U4Rx",    "U5Rx",    "U6Rx",    "U7Rx"};
  static_assert(std::size(kNames) == kSignalCount, "a name per signal");
  return signal_id(s) < kSignalCount ? kNames[signal_id(s)] : "?";
}

}  // namespace boardsim
