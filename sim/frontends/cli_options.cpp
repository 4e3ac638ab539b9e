/*
 * Turns the command line into a CliOptions, or throws UsageError with a message that names the
 * offending option. parse_command_line() walks the arguments once, passing each value to a small
 * parser that checks its syntax and range. Rules that involve several options are checked after
 * the walk, when all of them are known, and in an order that matters, because some later steps
 * fill in defaults or sort lists. The ADC profile has its own pair of functions:
 * parse_adc_profile() reads and validates the points, and profile_volts() looks up the voltage at
 * a given time.
 */
#include "frontends/cli_options.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "frontends/decimal.h"
#include "frontends/output_files.h"

namespace boardsim {
namespace {

// `what` names the option or file line being read and starts the error message, so the callers
// need not catch and reword anything.
double parse_number(const std::string& text, const std::string& what) {
  const auto v = whole_finite_number(text);
  if (!v) throw UsageError(what + ": '" + shown(text) + "' is not a number");
  return *v;
}

// Both ends, 0 and 10^6, are accepted. The upper limit also keeps to_picos() in range: 10^6 s is
// 10^18 ps, while a 64-bit signed integer holds about 9.2 * 10^18, which leaves room to add a
// duration to a start time.
double parse_seconds(const std::string& text, const std::string& what) {
  const double s = parse_number(text, what);
  if (s < 0) throw UsageError(what + ": time must not be negative");
  if (s > 1e6) throw UsageError(what + ": more than 10^6 seconds");
  return s;
}

double parse_volts(const std::string& text, const std::string& what) {
  const double v = parse_number(text, what);
  // A pin outside its supply range is an error of the setup, not something to clamp silently.
  if (v < 0 || v > kAin0FullScaleVolts) throw UsageError(what + ": " + shown(text) + " V is outside 0..3.3 V");
  return v;
}

// "N=VOLTS": analog input N (0..11) at VOLTS.
std::pair<int, double> parse_ain(const std::string& text) {
  // The first '=' splits the text, and one at position 0 means that N is absent. "3=1.5" gives
  // channel 3 at 1.5 V.
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) throw UsageError("--ain " + shown(text) + ": expected N=VOLTS (N 0..11)");
  const double channel = parse_number(text.substr(0, eq), "--ain " + shown(text));
  // The floor comparison refuses a fraction such as 2.5, which the cast below would otherwise cut
  // to channel 2.
  if (channel < 0 || channel > 11 || channel != std::floor(channel))
    throw UsageError("--ain " + shown(text) + ": the analog inputs are AIN0..AIN11");
  return {static_cast<int>(channel), parse_volts(text.substr(eq + 1), "--ain " + shown(text))};
}

// Rounds to the nearest picosecond instead of truncating, since most decimal fractions have no
// exact double. Start times and the end of the run are compared in this unit, so equal times
// written differently compare equal.
Picos to_picos(double seconds) { return static_cast<Picos>(std::llround(seconds * 1e12)); }

// Port 0 is accepted. The range is checked before the cast, because converting a double that does
// not fit a 16-bit integer is undefined behaviour.
std::uint16_t parse_port(const std::string& text, const std::string& what) {
  const double port = parse_number(text, what);
  if (port < 0 || port > 65535 || port != std::floor(port))
    throw UsageError(what + ": port must be a whole number 0..65535");
  return static_cast<std::uint16_t>(port);
}

CliOptions::GdbListen parse_gdb_listen(const std::string& arg) {
  // The last colon separates the port, so an address that contains colons stays whole: "::1:3333"
  // gives "::1" and 3333.
  const auto colon = arg.rfind(':');
  const std::string what = "--gdb-listen " + shown(arg);
  if (colon == std::string::npos || colon == 0) throw UsageError(what + ": expected ADDRESS:PORT");
  return {arg.substr(0, colon), parse_port(arg.substr(colon + 1), what)};
}

Injection parse_injection(const std::string& arg) {
  const auto at = arg.find('@');
  const std::string what = "--inject " + shown(arg);
  if (at == std::string::npos) throw UsageError(what + ": expected KIND@SECONDS");
  const std::string kind = arg.substr(0, at);
  std::string time = arg.substr(at + 1);
  Injection inj;
  if (kind == "nmi") {
    inj.kind = Injection::Kind::Nmi;
  } else if (kind == "bus-fault") {
    inj.kind = Injection::Kind::BusFault;
  } else if (kind == "reset") {
    inj.kind = Injection::Kind::Reset;
  } else if (kind == "rx-error") {
    inj.kind = Injection::Kind::RxError;
    const auto colon = time.find(':');
    if (colon == std::string::npos)
      throw UsageError(what + ": expected rx-error@SECONDS:framing|parity|break|overrun");
    const std::string error = time.substr(colon + 1);
    // The error name is cut off here so that the shared time parsing at the end sees only the
    // number.
    time = time.substr(0, colon);
    static const std::map<std::string, std::uint8_t> kErrors = {
        {"framing", 1}, {"parity", 2}, {"break", 4}, {"overrun", 8}};
    const auto it = kErrors.find(error);
    if (it == kErrors.end())
      throw UsageError(what + ": unknown receive error '" + shown(error) + "' (framing|parity|break|overrun)");
    inj.rx_flags = it->second;
  } else {
    throw UsageError(what + ": unknown kind '" + shown(kind) + "' (nmi|bus-fault|reset|rx-error)");
  }
  inj.at = to_picos(parse_seconds(time, what));
  // The original argument is kept so that parse_command_line() can quote it if the injection turns
  // out to lie past the end of the run.
  inj.text = arg;
  return inj;
}

// "PF1,PF2,PB4": package pins, each once.
std::vector<std::pair<char, int>> parse_vcd_pins(const std::string& arg) {
  std::vector<std::pair<char, int>> pins;
  std::size_t from = 0;
  // Takes one name per pass and returns after the one with no comma behind it. An empty name, as
  // in "PF1,,PF2" or after a trailing comma, gets a count of 0 below and is refused.
  for (;;) {
    const std::size_t comma = arg.find(',', from);
    const std::string name = arg.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // The number of pins on the named port: 6 for E, 5 for F, 8 for A to D, and 0 when the name
    // does not have the form P, port letter, one more character. So "PE5" passes and "PF5" fails.
    const int count = name.size() == 3 && name[0] == 'P' && name[1] >= 'A' && name[1] <= 'F'
                          ? (name[1] == 'E' ? 6 : name[1] == 'F' ? 5 : 8) : 0;
    // The count is tested first, so name[2] is read only when the name is known to have three
    // characters.
    if (count == 0 || name[2] < '0' || name[2] >= '0' + count)
      throw UsageError("--vcd-pins: '" + shown(name) +
                       "' is not a pin of the package (PA0-PA7, PB0-PB7, PC0-PC7, PD0-PD7, PE0-PE5, PF0-PF4)");
    const std::pair<char, int> pin{name[1], name[2] - '0'};
    // Pins stay in the order given, which is why duplicates are searched for in the list instead
    // of being dropped by a set.
    if (std::find(pins.begin(), pins.end(), pin) != pins.end())
      throw UsageError("--vcd-pins: " + name + " given twice");
    pins.push_back(pin);
    if (comma == std::string::npos) return pins;
    from = comma + 1;
  }
}

// "sw1@2:0.25" gives part sw1, a start at 2 s and a duration of 0.25 s. Without the colon the
// duration stays unset, which check_presses() treats as held to the end. The part name is only
// required to be non-empty here; whether such a part exists is not checked.
Press parse_press(const std::string& arg) {
  const std::string what = "--press " + shown(arg);
  const auto at = arg.find('@');
  if (at == std::string::npos || at == 0) throw UsageError(what + ": expected PART@SECONDS[:DURATION]");
  Press p;
  p.part = arg.substr(0, at);
  std::string time = arg.substr(at + 1);
  // The duration is parsed and cut off first, leaving only the start time in `time`.
  if (const auto colon = time.find(':'); colon != std::string::npos) {
    const double d = parse_seconds(time.substr(colon + 1), what);
    if (d <= 0) throw UsageError(what + ": the duration must be more than 0 s");
    p.duration = to_picos(d);
    time = time.substr(0, colon);
  }
  p.at = to_picos(parse_seconds(time, what));
  p.text = arg;
  return p;
}

// Presses are in time order; two of one button may not overlap, and none may start at or after
// the end of a timed run.
void check_presses(const CliOptions& o) {
  // Relies on parse_command_line() having sorted the presses by time. Each press is compared with
  // all later ones, not just its neighbour, because presses of other parts may stand between two
  // of the same button.
  for (std::size_t i = 0; i < o.presses.size(); ++i) {
    const Press& p = o.presses[i];
    if (o.seconds && p.at >= to_picos(*o.seconds)) {
      // A stream prints 2.5 as "2.5", where std::to_string would give "2.500000".
      std::ostringstream end;
      end << *o.seconds;
      throw UsageError("--press " + shown(p.text) + ": at or after the end of the run (--seconds " + end.str() +
                       "), so it would never be applied");
    }
    for (std::size_t j = i + 1; j < o.presses.size(); ++j) {
      const Press& later = o.presses[j];
      // A press without a duration blocks every later press of the same part. Otherwise the end is
      // exclusive: a press at 1 s for 0.5 s allows the next one at 1.5 s but not at 1.4 s.
      if (later.part == p.part && (!p.duration || later.at < p.at + *p.duration))
        throw UsageError("--press " + shown(later.text) + ": " + shown(p.part) + " is still pressed then (--press " +
                         shown(p.text) + ")");
    }
  }
}

// --serial MODE (UART0) or --serial uartN=MODE (N 0..7); MODE: stdio, pty, pty,wait (UART0 only),
// none, file:PATH. Repeatable, once per UART.
void parse_serial(const std::string& text, CliOptions& o, bool& uart0_given) {
  int uart = 0;
  std::string mode = text;
  // Both the prefix and an '=' are needed for the uartN form; everything else is taken as a mode
  // for UART0. Splitting at the first '=' lets a path contain more of them: "uart3=file:a=b" is
  // UART 3 writing to "a=b".
  if (text.rfind("uart", 0) == 0 && text.find('=') != std::string::npos) {
    const std::string number = text.substr(4, text.find('=') - 4);
    if (number.size() != 1 || number[0] < '0' || number[0] > '7')
      throw UsageError("--serial: '" + shown(text) + "': the UART is uart0 .. uart7");
    uart = number[0] - '0';
    mode = text.substr(text.find('=') + 1);
  }
  CliOptions::Serial serial;
  std::string file;
  // "pty,wait" selects the same mode as "pty"; the waiting is recorded separately below. A bare
  // "file:" is refused because the path must have at least one character.
  if (mode == "stdio") serial = CliOptions::Serial::Stdio;
  else if (mode == "pty" || mode == "pty,wait") serial = CliOptions::Serial::Pty;
  else if (mode == "none") serial = CliOptions::Serial::None;
  else if (mode.rfind("file:", 0) == 0 && mode.size() > 5) serial = CliOptions::Serial::File, file = mode.substr(5);
  else throw UsageError("--serial: '" + shown(text) + "' is not stdio, pty, pty,wait, none or file:PATH");
  // UART0 has its own fields in CliOptions, already filled with a default, so only uart0_given can
  // tell an explicit choice from that default. "--serial pty" and "--serial uart0=pty" both set
  // it, and giving both is refused.
  if (uart == 0) {
    if (uart0_given) throw UsageError("--serial for UART0 given twice");
    uart0_given = true;
    o.serial = serial;
    o.serial_wait = mode == "pty,wait";
    o.serial_file = file;
    return;
  }
  if (mode == "pty,wait")
    throw UsageError("--serial: '" + shown(text) + "': pty,wait is for UART0 (the core waits for the console)");
  for (const CliOptions::UartSerial& u : o.uart_serials)
    if (u.uart == uart) throw UsageError("--serial for UART" + std::to_string(uart) + " given twice");
  o.uart_serials.push_back({uart, serial, file});
}

// Only one UART can have stdin and stdout: another UART given stdio takes it from UART0's default.
void check_serial_combination(CliOptions& o, bool uart0_given) {
  int others = 0;
  for (const CliOptions::UartSerial& u : o.uart_serials) others += u.mode == CliOptions::Serial::Stdio ? 1 : 0;
  // The default gives way, but an explicit choice does not. "--serial uart1=stdio" alone turns
  // UART0 off and passes, while adding "--serial stdio" makes the count below 2 and is refused.
  if (others > 0 && !uart0_given) o.serial = CliOptions::Serial::None;
  if (others + (o.serial == CliOptions::Serial::Stdio ? 1 : 0) > 1)
    throw UsageError("--serial: stdio for more than one UART");
}

// Options that belong to the batch run and mean nothing to a page.
void check_web_combination(const CliOptions& o, bool serial_given, bool pace_given) {
  // The two flags are passed in because the options alone do not show them: UART0 has a mode even
  // when none was given, and realtime is false both by default and after --no-realtime. This must
  // run before a pty switches realtime on, so that o.realtime still means the user asked for it.
  if (!o.web) return;
  if (!o.injections.empty()) throw UsageError("--inject does not combine with --web (the page injects)");
  if (!o.presses.empty()) throw UsageError("--press does not combine with --web (the page's buttons press)");
  if (!o.break_at.empty()) throw UsageError("--break-at does not combine with --web");
  if (serial_given) throw UsageError("--serial does not combine with --web (the page is the console)");
  if (o.realtime) throw UsageError("--realtime does not combine with --web (the page sets the pace)");
  if (pace_given) throw UsageError("--no-realtime does not combine with --web (the page sets the pace)");
  if (!o.adc_profile.empty()) throw UsageError("--adc-profile does not combine with --web (the page turns AIN0)");
  if (o.expect_fault) throw UsageError("--expect-fault does not combine with --web (a page's run exits 0)");
  if (!o.scenario.empty()) throw UsageError("--scenario does not combine with --web");
  if (o.gdb) throw UsageError("--gdb does not combine with --web");
}

// A scenario sets up the board and decides how long it runs: options that would do either, or
// that need a person at the console, conflict with it.
void check_scenario_options(const CliOptions& o, const std::vector<std::string>& args) {
  if (o.scenario.empty()) {
    if (!o.junit.empty()) throw UsageError("--junit needs --scenario");
    return;
  }
  static const char* const kConflicting[] = {"--seconds", "--adc", "--adc-volts", "--adc-profile", "--ain",
                                             "--die-temp", "--rtc-clock", "--inject", "--press",
                                             "--crystal", "--pll", "--serial", "--realtime", "--no-realtime", "--break-at",
                                             "--dump-regs", "--dump-sram", "--profile", "--stats", "--expect-fault"};
  // Searches the raw arguments, because an option given with its default value leaves no trace in
  // CliOptions.
  for (const std::string& a : args)
    for (const char* option : kConflicting)
      if (a == option) throw UsageError(a + " cannot be used with --scenario (the scenario file sets up the run)");
}

}  // namespace

WebListen parse_web_listen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw UsageError("--web-listen " + shown(text) + ": expected ADDR:PORT");
  WebListen listen;
  listen.address = text.substr(0, colon);
  // Brackets around an IPv6 address are removed: "[::1]:8080" gives "::1" and 8080. The minimum of
  // three characters refuses an empty pair, "[]".
  if (listen.address.front() == '[') {
    if (listen.address.size() < 3 || listen.address.back() != ']')
      throw UsageError("--web-listen " + shown(text) + ": expected [IPV6]:PORT");
    listen.address = listen.address.substr(1, listen.address.size() - 2);
  }
  listen.port = parse_port(text.substr(colon + 1), "--web-listen " + shown(text));
  return listen;
}

// parse_command_line() throws this text for --help, so it reaches the caller the same way as an
// error message. A new option needs a line here as well as a branch in the parser.
std::string usage_text() {
  return "usage: boardsim [options] IMAGE.elf\n"
         "  --seconds S            simulated time to run, then exit (default: until SIGINT/SIGTERM)\n"
         "  --adc SAMPLE           AIN0 as a 12-bit sample 0..4095\n"
         "  --adc-volts V          AIN0 in volts (0..3.3)\n"
         "  --adc-profile FILE     AIN0 stepwise from lines 'seconds volts' (# comments)\n"
         "  --ain N=V              analog input AINn (0..11) in volts (0..3.3); once per input, and\n"
         "                         --ain 0=V is one more way to set AIN0\n"
         "  --die-temp C           the die temperature the ADCs' temperature sensor reads, in degrees\n"
         "                         Celsius (-40..125, default 25)\n"
         "  --rtc-clock TIMER      a 32.768 kHz clock on TIMER's CCP0 input (TIMER0..5, WTIMER0..5),\n"
         "                         which its RTC mode counts; once per timer\n"
         "  --serial stdio|pty|none  UART0 to stdout/stdin (default), a pseudo-terminal, or nowhere\n"
         "  --serial pty,wait      the pty, with the core held in reset while no terminal has it open\n"
         "  --serial file:PATH     UART0's output to a file (no input)\n"
         "  --serial uartN=MODE    UART N (0-7) to MODE (stdio, pty, none, file:PATH); repeat per UART\n"
         "                         (so the terminal sees everything from reset; reopening it resets)\n"
         "  --console-out FILE     keep the raw UART0 TX bytes\n"
         "  --vcd FILE             the pins as a value change dump (1 ns timescale): PB4, PA1 and\n"
         "                         every other pin that changes\n"
         "  --vcd-pins P1,P2,...   the VCD's pins instead, in this order (PF1,PF2,PF3)\n"
         "  --trace-mmio FILE      one line per peripheral/SCS access: cycle pc r|w width address value\n"
         "  --stats FILE           JSON statistics at exit\n"
         "  --realtime             pace simulated time to wall time (the default with --serial pty)\n"
         "  --no-realtime          as fast as possible, also with --serial pty\n"
         "  --inject KIND@S        nmi@S, bus-fault@S, reset@S, rx-error@S:framing|parity|break|overrun\n"
         "  --press PART@S[:D]     press pushbutton PART (sw1, sw2, reset, a diagram's) at S s for D s\n"
         "                         (no D: held to the end)\n"
         "  --crystal none         no main-oscillator crystal\n"
         "  --pll no-lock          the PLL never locks\n"
         "  --break-at SYMBOL      stop at the first instruction of SYMBOL (with --dump-regs)\n"
         "  --dump-regs FILE       core registers, CPACR and SRAM words as JSON (at the stop)\n"
         "  --dump-sram WHERE[:N]  add N words (default 1) at a symbol or address to the dump\n"
         "  --profile SYMBOL       cycles/instructions per call of a function, in the stats\n"
         "  --no-accel             step countdown loops instead of fast-forwarding them\n"
         "  --log FILE             guest-error/unimplemented lines (default stderr)\n"
         "  --web PORT             serve the board as a page on http://127.0.0.1:PORT/ (0: any free port)\n"
         "  --web-listen ADDR:PORT  the same on another address (only loopback is safe)\n"
         "  --gdb PORT             GDB remote target on 127.0.0.1:PORT (0: any free port), halted at reset\n"
         "  --gdb-listen ADDR:PORT the same on another address (any host that can reach it may debug)\n"
         "  --expect-fault         a guest fault or lockup is the expected outcome: exit 0, not 3\n"
         "  --coverage FILE        lcov tracefile of the firmware source lines that ran (needs -g)\n"
         "  --scenario FILE.yaml   run the scenario's steps instead (docs/scenarios.md): exit 0 every\n"
         "                         step passed, 1 a step failed, 2 a bad file, argument or output\n"
         "  --junit FILE           with --scenario: the result as JUnit XML\n"
         "  --diagram FILE.json    parts wired to the board's pins, a subset of Wokwi's diagram.json\n"
         "                         (docs/diagram.md); a bad file is refused with its line and column\n"
         "  --help, --version      this text; the simulator's version and its engines'\n"
         "Each option is given at most once, except --inject, --press, --dump-sram, --profile (once\n"
         "per symbol), --ain and --rtc-clock (once per input); no value may be empty. Exit status: 0 run\n"
         "completed, 2 bad argument, input or output, 3 the guest faulted or locked up (see\n"
         "docs/simulator.md).\n";
}

// The rules beyond each value's own syntax: an option at most once (but those in kRepeatable, and
// --profile once per symbol, --ain once per input), no empty value, one source for AIN0, no injection at or after the
// end of a timed run. A new option that may be given several times goes into kRepeatable.
constexpr std::array<std::string_view, 7> kRepeatable = {"--inject", "--press", "--dump-sram", "--profile", "--ain",
                                                        "--serial", "--rtc-clock"};

CliOptions parse_command_line(const std::vector<std::string>& args) {
  CliOptions o;
  bool serial_given = false, uart0_given = false;
  bool no_realtime = false;
  // The option that set AIN0, kept by name so that a second source can be reported against the
  // first.
  std::optional<std::string> adc_choice;
  std::set<std::string> seen;
  const auto choose_adc = [&](const std::string& option) {
    if (adc_choice) throw UsageError(option + " conflicts with " + *adc_choice);
    adc_choice = option;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool repeatable = std::find(kRepeatable.begin(), kRepeatable.end(), a) != kRepeatable.end();
    // Only options reach this test, since value() steps over their arguments. The insert comes
    // last in the condition, so repeatable options are never recorded; their branches look for
    // duplicates themselves where these are not allowed.
    if (a.size() > 2 && a.compare(0, 2, "--") == 0 && !repeatable && !seen.insert(a).second)
      throw UsageError(shown(a) + " given twice");
    // Fetches the option's argument and moves `i` past it, so a branch must call it just once.
    // Because the argument is skipped, it may start with a dash: "--die-temp -10" works. The
    // reference points into `args` and stays valid for the whole function.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      if (args[i + 1].empty()) throw UsageError(a + ": empty value");
      return args[++i];
    };
    if (a == "--seconds") {
      o.seconds = parse_seconds(value(), a);
    } else if (a == "--adc") {
      choose_adc(a);
      const double sample = parse_number(value(), a);
      if (sample < 0 || sample > 4095 || sample != std::floor(sample))
        throw UsageError("--adc: sample must be a whole number 0..4095");
      // Divides by 4095, the largest sample, so that 4095 gives exactly full scale; 2048 gives
      // about 1.6504 V.
      o.adc_volts = sample * 3.3 / 4095.0;
    } else if (a == "--adc-volts") {
      choose_adc(a);
      o.adc_volts = parse_volts(value(), a);
    } else if (a == "--adc-profile") {
      choose_adc(a);
      o.adc_profile = value();
    } else if (a == "--die-temp") {
      const std::string text = value();
      const double celsius = parse_number(text, a);
      if (celsius < kDieMinCelsius || celsius > kDieMaxCelsius)
        throw UsageError("--die-temp: " + shown(text) + " C is outside the chip's junction range, -40..125 C");
      o.die_celsius = celsius;
    } else if (a == "--rtc-clock") {
      const std::string timer = value();
      const bool wide = timer.rfind("WTIMER", 0) == 0;
      const std::string digit = timer.substr(wide ? 6 : 5);
      if ((!wide && timer.rfind("TIMER", 0) != 0) || digit.size() != 1 || digit[0] < '0' || digit[0] > '5')
        throw UsageError("--rtc-clock " + shown(timer) + ": expected a timer, TIMER0..TIMER5 or WTIMER0..WTIMER5");
      // The whole name is compared, so TIMER0 and WTIMER0 count as two different clocks.
      if (std::find(o.rtc_clocks.begin(), o.rtc_clocks.end(), timer) != o.rtc_clocks.end())
        throw UsageError("--rtc-clock " + timer + " given twice");
      o.rtc_clocks.push_back(timer);
    } else if (a == "--ain") {
      const auto [channel, volts] = parse_ain(value());
      // Input 0 shares its voltage with --adc and --adc-volts, so it goes through choose_adc(),
      // which also catches a second "--ain 0=V". The other inputs are collected in a list and
      // checked for duplicates there.
      if (channel == 0) {
        choose_adc("--ain 0");
        o.adc_volts = volts;
      } else {
        for (const auto& [given, v] : o.ain_volts)
          if (given == channel) throw UsageError("--ain " + std::to_string(channel) + " given twice");
        o.ain_volts.emplace_back(channel, volts);
      }
    } else if (a == "--serial") {
      serial_given = true;
      parse_serial(value(), o, uart0_given);
    } else if (a == "--console-out") {
      o.console_out = value();
    } else if (a == "--vcd") {
      o.vcd = value();
    } else if (a == "--vcd-pins") {
      o.vcd_pins = parse_vcd_pins(value());
    } else if (a == "--trace-mmio") {
      o.trace_mmio = value();
    } else if (a == "--stats") {
      o.stats = value();
    } else if (a == "--log") {
      o.log = value();
    } else if (a == "--dump-regs") {
      o.dump_regs = value();
    } else if (a == "--dump-sram") {
      o.dump_sram.push_back(value());
    } else if (a == "--realtime" || a == "--no-realtime") {
      // The same option given twice has already been refused above, so this catches only the
      // opposite one. no_realtime is kept apart because the pty default further down must know
      // whether the user turned pacing off.
      if (o.realtime || no_realtime) throw UsageError("--realtime conflicts with --no-realtime");
      o.realtime = a == "--realtime";
      no_realtime = !o.realtime;
    } else if (a == "--no-accel") {
      o.accelerate = false;
    } else if (a == "--expect-fault") {
      o.expect_fault = true;
    } else if (a == "--inject") {
      o.injections.push_back(parse_injection(value()));
    } else if (a == "--press") {
      o.presses.push_back(parse_press(value()));
    } else if (a == "--crystal") {
      if (value() != "none") throw UsageError("--crystal: only 'none' is accepted");
      o.crystal = false;
    } else if (a == "--pll") {
      if (value() != "no-lock") throw UsageError("--pll: only 'no-lock' is accepted");
      o.pll_locks = false;
    } else if (a == "--break-at") {
      o.break_at = value();
    } else if (a == "--gdb" || a == "--gdb-listen") {
      // Both options fill the same field, so whichever comes second finds it set, in either order.
      if (o.gdb) throw UsageError("--gdb-listen conflicts with --gdb (one address to listen on)");
      o.gdb = a == "--gdb" ? CliOptions::GdbListen{"127.0.0.1", parse_port(value(), a)} : parse_gdb_listen(value());
    } else if (a == "--profile") {
      const std::string& name = value();
      if (std::find(o.profile.begin(), o.profile.end(), name) != o.profile.end())
        throw UsageError("--profile " + shown(name) + " given twice");
      o.profile.push_back(name);
    } else if (a == "--web") {
      if (o.web) throw UsageError("--web conflicts with --web-listen");
      o.web = WebListen{"127.0.0.1", parse_port(value(), a)};
    } else if (a == "--web-listen") {
      if (o.web) throw UsageError("--web-listen conflicts with --web");
      o.web = parse_web_listen(value());
    } else if (a == "--coverage") {
      o.coverage = value();
    } else if (a == "--scenario") {
      o.scenario = value();
    } else if (a == "--junit") {
      o.junit = value();
    } else if (a == "--diagram") {
      o.diagram = value();
    } else if (a == "--help" || a == "-h") {
      // Ends parsing at once, so the arguments after --help are not examined, while an error in an
      // earlier one is reported first.
      throw UsageError(usage_text());
    } else if (!a.empty() && a[0] == '-') {
      throw UsageError("unknown option " + shown(a));
    } else if (a.empty()) {
      throw UsageError("empty image name");
    } else if (o.image.empty()) {
      // The image is the one argument without a dash and may stand before, between or after the
      // options.
      o.image = a;
    } else {
      throw UsageError("more than one image: " + shown(o.image) + " and " + shown(a));
    }
  }
  if (o.image.empty()) throw UsageError("no image given (usage: boardsim [options] IMAGE.elf)");
  if (!o.vcd_pins.empty() && o.vcd.empty()) throw UsageError("--vcd-pins needs --vcd");
  check_scenario_options(o, args);
  // no_realtime stands for "pace given" here, since an explicit --realtime shows in o.realtime
  // itself.
  check_web_combination(o, serial_given, no_realtime);
  check_serial_combination(o, uart0_given);
  if (o.gdb && !o.break_at.empty()) throw UsageError("--break-at conflicts with --gdb (break in GDB instead)");
  if (o.gdb && o.serial_wait)
    throw UsageError("--serial pty,wait does not combine with --gdb (the core waits for the debugger; attach the terminal first)");
  // A person at a terminal reads at the line's pace, not at thousands of lines a second.
  const bool any_pty = o.serial == CliOptions::Serial::Pty ||
                       std::any_of(o.uart_serials.begin(), o.uart_serials.end(),
                                   [](const CliOptions::UartSerial& u) { return u.mode == CliOptions::Serial::Pty; });
  // A pty on any UART slows the whole run to wall time, unless --no-realtime was given.
  if (any_pty && !no_realtime) o.realtime = true;
  // Sorting by time lets the checks below rely on order, and a stable sort keeps events at the
  // same instant in the order they were typed.
  std::stable_sort(o.injections.begin(), o.injections.end(),
                   [](const Injection& x, const Injection& y) { return x.at < y.at; });
  std::stable_sort(o.presses.begin(), o.presses.end(), [](const Press& x, const Press& y) { return x.at < y.at; });
  check_presses(o);
  // After the sort the last injection is the latest, so testing it covers them all. The end itself
  // is excluded: with --seconds 2, an injection at 2 s is refused.
  if (o.seconds && !o.injections.empty() && o.injections.back().at >= to_picos(*o.seconds)) {
    std::ostringstream end;
    end << *o.seconds;
    throw UsageError("--inject " + shown(o.injections.back().text) + ": at or after the end of the run (--seconds " +
                     end.str() + "), so it would never be applied");
  }
  return o;
}

std::vector<std::pair<double, double>> parse_adc_profile(std::istream& in, const std::string& name) {
  std::vector<std::pair<double, double>> points;
  std::string line;
  // Counts every line, including blank and comment lines, so that the number in an error matches
  // the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string t, v, extra;
    if (!(fields >> t)) continue;
    const std::string where = shown(name) + ":" + std::to_string(number);
    // Exactly two fields are required: a missing voltage and a third field are both errors. Text
    // after '#' is already gone by now.
    if (!(fields >> v) || (fields >> extra)) throw UsageError(where + ": expected 'seconds volts'");
    const double seconds = parse_seconds(t, where);
    const double volts = parse_volts(v, where);
    // Equal times are allowed and both points are kept; profile_volts() then uses the later one.
    if (!points.empty() && seconds < points.back().first) throw UsageError(where + ": times must not go backwards");
    points.emplace_back(seconds, volts);
  }
  // An empty profile is refused because profile_volts() reads the first point without checking
  // that there is one.
  if (points.empty()) throw UsageError(shown(name) + ": no 'seconds volts' lines");
  return points;
}

// Needs a non-empty profile in time order, as parse_adc_profile() returns. It finds the first
// point strictly later than `seconds` and takes the one before it, without interpolating. With
// points (1, 0.5) and (2, 2.5), 1.9 s gives 0.5 V and 2 s gives 2.5 V; any time before 1 s gives
// the first point's 0.5 V.
double profile_volts(const std::vector<std::pair<double, double>>& profile, double seconds) {
  const auto after = std::upper_bound(profile.begin(), profile.end(), seconds,
                                      [](double s, const std::pair<double, double>& p) { return s < p.first; });
  return after == profile.begin() ? profile.front().second : std::prev(after)->second;
}

}  // namespace boardsim
