// The command line of `boardsim [options] IMAGE.elf`, parsed into options (no side effects, so
// it can be tested on its own). A bad argument throws UsageError with a one-line message; tokens
// in messages are shortened and their control bytes escaped (shown()). What needs the image or
// the files (symbols, addresses, paths) is checked by the run before it opens any output.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bus/peripheral.h"

namespace boardsim {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Injection {
  enum class Kind { Nmi, BusFault, Reset, RxError, Press, Release };
  Kind kind = Kind::Nmi;
  Picos at = 0;
  std::uint8_t rx_flags = 0;  // RxError: the UART error flags the next character carries
  std::string text;           // as given, for messages
  std::string part;           // Press, Release: the pushbutton's id
};

// --press ID@S[:D]: pushbutton ID pressed at S seconds for D seconds (no D: to the end).
struct Press {
  std::string part;
  Picos at = 0;
  std::optional<Picos> duration;
  std::string text;  // as given
};

inline constexpr double kAin0FullScaleVolts = 3.3;
// AIN0 when nothing sets it, in every front end (batch, GDB, scenarios, the page, `make run`): the
// knob turned fully down, so the motor stands still until it is turned.
inline constexpr double kAin0DefaultVolts = 0.0;
// --die-temp's range: the chip's junction range (Board::set_die_temperature takes the same).
inline constexpr double kDieMinCelsius = -40.0, kDieMaxCelsius = 125.0;

// Where `--web` serves the board's page.
struct WebListen {
  std::string address = "127.0.0.1";
  int port = 0;
};

struct CliOptions {
  enum class Serial { Stdio, Pty, None, File };
  // --serial uartN=MODE for UART1-7 (UART0 is `serial`, `serial_file`).
  struct UartSerial {
    int uart = 1;
    Serial mode = Serial::None;
    std::string file;  // Serial::File
  };

  std::string image;
  std::optional<double> seconds;  // run length; none: until SIGINT/SIGTERM
  std::optional<double> adc_volts;
  std::vector<std::pair<int, double>> ain_volts;  // --ain N=VOLTS: AIN1-AIN11 (AIN0 is adc_volts)
  std::string adc_profile;  // file of "seconds volts" lines
  std::optional<double> die_celsius;  // --die-temp: the temperature sensor's reading
  std::vector<std::string> rtc_clocks;  // --rtc-clock: timers with a 32.768 kHz clock on CCP0
  Serial serial = Serial::Stdio;
  bool serial_wait = false;  // pty,wait: the core held in reset while no terminal has the pty open
  std::string serial_file;   // --serial file:PATH
  std::vector<UartSerial> uart_serials;  // by UART number, each at most once
  std::string console_out, vcd, trace_mmio, stats, log, dump_regs;
  bool realtime = false;  // pace to wall time: --realtime, or a --serial pty without --no-realtime
  bool accelerate = true;
  bool crystal = true;
  bool pll_locks = true;
  bool expect_fault = false;  // a guest fault or lockup does not make the exit status 3
  std::vector<std::pair<char, int>> vcd_pins;  // --vcd-pins; empty: PB4, PA1 and every pin that changes
  std::vector<Injection> injections;  // sorted by time
  std::vector<Press> presses;         // sorted by time; the part ids are checked against the board
  std::string break_at;
  std::vector<std::string> profile;
  std::vector<std::string> dump_sram;  // SYMBOL[:WORDS] or ADDRESS[:WORDS]
  std::optional<WebListen> web;        // serve a browser page instead of the batch run
  std::string coverage;                // lcov tracefile of the firmware lines that ran
  std::string scenario, junit;         // a scenario file to run instead, and its JUnit report
  std::string diagram;                 // parts wired to the board (docs/diagram.md)
  struct GdbListen {
    std::string address = "127.0.0.1";  // loopback unless asked otherwise
    std::uint16_t port = 0;              // 0: any free port
  };
  std::optional<GdbListen> gdb;  // serve the GDB remote protocol
};

CliOptions parse_command_line(const std::vector<std::string>& args);
// "ADDR:PORT" or "[IPV6]:PORT", port 0..65535 (0: any free port).
WebListen parse_web_listen(const std::string& text);
std::string usage_text();

// "seconds volts" per line, # comments and blank lines ignored, times ascending.
std::vector<std::pair<double, double>> parse_adc_profile(std::istream& in, const std::string& name);
// The voltage of a stepwise profile at `seconds` (before the first point: the first value).
double profile_volts(const std::vector<std::pair<double, double>>& profile, double seconds);

}  // namespace boardsim
