// A scenario: a board set-up and the steps a user wrote in a YAML file, parsed and checked (see
// parser.h); every quantity is already in the runner's units (picoseconds, volts, hertz, fractions).
// Each step keeps the line it came from, for the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bus/peripheral.h"

namespace boardsim::scenario {

inline constexpr Picos kDefaultTimeout = 5 * kPicosPerSecond;

// What expect-pin and wait-pin look at: a package pin whose level the board records over time
// (PA0-PF4); or a part on the board's nets, by its id: an LED's lit state (no part_pin), or the
// level of the net on one of its pins (part_pin set, such as lcd1's E).
struct Pin {
  char port = 'B';
  int number = 4;
  std::string part;      // empty: the chip pin
  std::string part_pin;  // with part: one of its pins; empty: an LED's lit state
  std::string name() const {
    if (part.empty()) return std::string("P") + port + std::to_string(number);
    return part_pin.empty() ? part : part + ":" + part_pin;
  }
};

// The package pin of each analog input AIN0..AIN11.
inline constexpr const char* kAnalogPins[12] = {"PE3", "PE2", "PE1", "PE0", "PD3", "PD2",
                                                "PD1", "PD0", "PE5", "PE4", "PB4", "PB5"};

struct BoardSetup {
  double ain0_volts = 0.0;
  std::vector<std::pair<int, double>> ain_volts;  // ain1..ain11 (default 0 V)
  double die_celsius = 25.0;  // what the ADCs' temperature sensor reads
  std::vector<std::string> rtc_clocks;  // timers with a 32.768 kHz clock on CCP0
  bool crystal = true;
  bool pll_locks = true;
};

struct Delay {
  Picos duration = 0;
};
inline constexpr int kUarts = 8;  // the serial steps name a UART 0..7 (`uart:`, default 0)

// Waits until `text` has appeared in the UART's output after the last match on that UART.
struct WaitSerial {
  std::string text;
  Picos timeout = kDefaultTimeout;
  int uart = 0;
};
// The UART's bytes right after its last match are exactly `text` (waiting for them to arrive).
struct ExpectSerial {
  std::string text;
  Picos timeout = kDefaultTimeout;
  int uart = 0;
};
// Nothing (or, with `text`, not that text) comes out of the UART for `duration`.
struct ExpectNoSerial {
  Picos duration = 0;
  std::optional<std::string> text;
  int uart = 0;
};
struct WriteSerial {
  std::string bytes;
  int uart = 0;
};
struct SetVoltage {  // set-voltage
  double volts = 0.0;
  int channel = 0;  // AIN0..AIN11
};
struct SetDieTemperature {  // from the step's time on
  double celsius = 25.0;
};
struct ExpectPin {
  Pin pin;
  bool level = false;
  Picos hold = 0;  // 0: the level now; otherwise constant over the next `hold`
};
struct WaitPin {
  Pin pin;
  bool level = false;
  Picos timeout = kDefaultTimeout;
};
struct ExpectPwm {
  Pin pin;
  std::optional<double> frequency_hz;
  std::optional<double> duty;            // 0..1
  double frequency_tolerance = 0.001;    // relative
  double duty_tolerance = 0.005;         // absolute, as a fraction
  unsigned periods = 10;
};
struct ExpectRegister {
  std::string address_text;              // as written: a number or a symbol
  std::optional<std::uint32_t> address;  // a number; a symbol is resolved against the image
  std::uint32_t mask = 0xFFFF'FFFF;
  std::uint32_t value = 0;
};
struct Inject {
  enum class Kind { Nmi, BusFault, Reset, RxError } kind = Kind::Nmi;
  std::uint8_t rx_flags = 0;  // RxError: the UART error flags
  std::string text;           // as written, for the report
};
// set-control of a part other than pot1 (a pushbutton's `pressed`), at the step's time.
struct SetControl {
  std::string part, control;
  double value = 0;
};
// What LCD `part` shows on `line` (1 or 2) is `text` (trailing spaces ignored); with a timeout,
// waits for it.
struct ExpectLcd {
  std::string part;
  int line = 1;
  std::string text;
  std::optional<Picos> timeout;
};
// Waits until the core parks in the exception handler `handler` (a symbol), or locks up ("lockup").
struct ExpectFault {
  std::string handler;
  Picos timeout = kDefaultTimeout;
};

using StepAction = std::variant<Delay, WaitSerial, ExpectSerial, ExpectNoSerial, WriteSerial, SetVoltage,
                                ExpectPin, WaitPin, ExpectPwm, ExpectRegister, Inject, ExpectFault, SetControl,
                                ExpectLcd, SetDieTemperature>;

struct Step {
  std::string kind;  // the step's name in the file
  int line = 0;      // 1-based
  std::string text;  // a one-line summary for the report
  StepAction action;
};

struct Scenario {
  std::string file;
  std::string name;
  BoardSetup board;
  std::vector<Step> steps;
};

// A step that checks something: a scenario without one has no verdict.
bool is_check(const Step& step);

}  // namespace boardsim::scenario
