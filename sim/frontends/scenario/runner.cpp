/*
 * Runs the steps of a scenario one after another against a simulated board and turns each into an
 * outcome, a log line and, on failure, a message with the console's tail. Two clocks matter: the
 * board's own time, and cursor_, the moment at which the next step starts; the board is often a
 * little ahead of it. run() hands each step to run_step(), which dispatches on its type; the steps
 * that wait advance the board through run_to() and look again after each slice. Pin and serial
 * steps judge recorded history against cursor_, while part pins, LCD text and registers are read
 * as they stand. A step reports trouble by throwing Failure or Stopped, and run_step() turns
 * either into a result.
 */
#include "bus/hex.h"
#include "frontends/scenario/runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "parts/lcd1602.h"

namespace boardsim::scenario {
namespace {

// The longest stretch the board runs while a wait looks for its event.
constexpr Picos kSlice = 100 * kPicosPerSecond / 1'000'000;
constexpr unsigned kConsoleTailLines = 5;
// The stretch the board runs between looks at a stop request: 10 ms to begin with; while a
// stretch was light work for the host (a core asleep between interrupts runs few instructions
// and accesses), the next one is twice as long, up to 250 ms; after a heavy one, 10 ms again.
// The work is counted, not timed, so the stretches are the same on every machine.
constexpr Picos kStopSlice = 10 * kPicosPerSecond / 1000;
// Light stretches grow 10, 20, 40, 80, 160 and then 250 ms, since the doubling is capped here.
constexpr Picos kLongestStopSlice = 250 * kPicosPerSecond / 1000;
// 60,000 instructions with 300 accesses count as 90,000 and are light; with 400 accesses they
// reach 100,000, which is not below the limit and sends the stretch back to 10 ms.
constexpr std::uint64_t kLightStretch = 100'000;  // instructions, an access counted as 100

// Takes a fraction, not a percentage: 0.496 gives "49.60 %".
std::string percent(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", fraction * 100);
  return text;
}

// Switches unit at 1000: 999.5 gives "999.5000 Hz" and 1250 gives "1.2500 kHz".
std::string hertz(double hz) {
  char text[32];
  if (hz >= 1000) std::snprintf(text, sizeof text, "%.4f kHz", hz / 1000);
  else std::snprintf(text, sizeof text, "%.4f Hz", hz);
  return text;
}

// Merges several lambdas into one visitor, so that std::visit picks the one whose parameter fits
// the step's type. Without a catch-all lambda, as in run_step(), a step type that has no handler
// does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// Picos are 1e-12 s, and six decimals show whole microseconds, so two events less than 1 us apart
// can print the same time.
std::string format_seconds(Picos t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(t) * 1e-12);
  return text;
}

std::string quote_bytes(const std::string& bytes) { return "'" + escape_bytes(bytes) + "'"; }

// The result holds printable ASCII only, which keeps a message on one line: the bytes 4F 4B 0D 00
// become OK\r\x00.
std::string escape_bytes(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    // char may be signed; without the cast a byte such as 0x80 would be widened as a negative
    // number and print as ffffff80 instead of 80.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\'') out += "\\'";
    else if (u < 0x20 || u >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", u);
      out += esc;
    } else out += c;
  }
  return out;
}

// Must run before the board advances any further: what the board does before the listeners and pin
// records are in place is not there for the steps to find.
Runner::Runner(const Scenario& scenario, Board& board, std::ostream& out)
    : scenario_(scenario), board_(board), out_(out), stop_slice_(kStopSlice) {
  // UART0 is recorded even if no step names it, because last_console_lines() quotes it when a step
  // fails.
  std::array<bool, kUarts> named{};
  named[0] = true;
  for (const Step& step : scenario_.steps)
    std::visit([&named](const auto& a) {
      // Picks out, at compile time, the step types that have a uart field; a new step type with
      // such a field is covered without a change here.
      if constexpr (requires { a.uart; }) named[static_cast<std::size_t>(a.uart)] = true;
    }, step.action);
  for (int uart = 0; uart < kUarts; ++uart) {
    if (!named[static_cast<std::size_t>(uart)]) continue;
    // The callback holds this, so the Runner must stay alive and at the same address for as long
    // as the board can send a byte.
    board_.set_uart_listener(uart, [this, uart](std::uint8_t byte, Picos when) {
      serial_[static_cast<std::size_t>(uart)].push_back({static_cast<char>(byte), when});
    });
  }
  // The board's time need not be zero here; the first step starts wherever the board stands.
  cursor_ = board_.now();
  // The records start now, with the run, for every pin and LED a step looks at (an unknown LED
  // fails its step when it runs).
  for (const Step& step : scenario_.steps)
    try {
      // Pins of parts are left out because they have no record: part_pin_level() reads them from
      // the network at the moment of the look.
      std::visit(Overloaded{[&](const ExpectPin& e) { if (e.pin.part_pin.empty()) pin(e.pin); },
                          [&](const WaitPin& w) { if (w.pin.part_pin.empty()) pin(w.pin); },
                          [&](const ExpectPwm& e) { pin(e.pin); }, [](const auto&) {}},
               step.action);
    } catch (const Failure&) {
    }
}

// Advances the board to t or slightly past it, then checks the core's health. A t that the board
// has already reached runs nothing but still makes the check, so a step can call this with cursor_
// without knowing which clock is ahead. Throws Stopped on a stop request and Failure from
// check_core().
void Runner::run_to(Picos t) {
  // In slices, so that a stop request is seen within one even in a long delay.
  const auto work = [this] { return board_.cpu().instructions() + 100 * board_.peripheral_accesses(); };
  while (board_.now() < t) {
    // Asked before the board runs, so a request that is already pending lets no more simulated
    // time pass.
    if (stop_()) throw Stopped{};
    const Picos before = board_.now();
    const std::uint64_t work_before = work();
    board_.run_until(std::min(t, before + stop_slice_));
    // stop_slice_ is a member, so the length reached carries over to the next call, and a run of
    // short waits does not start again from 10 ms.
    stop_slice_ = work() - work_before < kLightStretch ? std::min(2 * stop_slice_, kLongestStopSlice) : kStopSlice;
    // A board whose time no longer moves would keep this loop going forever; leaving it lets
    // check_core() report a core that has stopped.
    if (board_.now() == before) break;
  }
  check_core();
}

// Bounds how far the board can run past an event before the next look. With the deadline 30 us
// away the slice is 30 us, otherwise 100 us.
Picos Runner::slice_end(Picos deadline) const { return std::min(deadline, board_.now() + kSlice); }

// A wait for serial text ends at the time of the byte that completes it, not where the board
// stopped. When a delay follows, the next step starts there plus the delay: the board may run up
// to the delay's length past the byte without moving anything that follows (the delay's end is
// the first instruction boundary at or after it either way), so the wait looks in slices that long.
Picos Runner::serial_slice_end(Picos deadline) const {
  // With a 5 ms delay next, the slice is 5 ms: a byte 1 ms into it puts the cursor at 1 ms and the
  // delay's end at 6 ms, still ahead of the board at 5 ms. With a 20 us delay, or none, the slice
  // is 100 us.
  return std::min(deadline, board_.now() + std::max(kSlice, delay_next_));
}

// A core that stopped for good, unless a fault was asked for, ends the scenario at once.
void Runner::check_core() {
  // Set for good by an injected NMI or bus fault, and for the length of one slice at a time by
  // expect_fault().
  if (fault_expected_) return;
  const Cpu& cpu = board_.cpu();
  if (cpu.state() == Cpu::State::LockedUp)
    throw Failure{"the core locked up at " + format_seconds(board_.now()) + ": " + cpu.lockup_reason()};
  // Parking outside an exception handler is let through here; expect_fault() is the step that
  // rejects it.
  if (cpu.state() == Cpu::State::Parked && cpu.active_exception() != 0)
    throw Failure{"the core took exception " + std::to_string(cpu.active_exception()) + " and parked in " +
                  board_.parked_at().value_or("?") + " (no fault was expected)"};
}

// A Pin without a part name is a chip pin, found by port and number; with one, it is taken as an
// LED. Callers divert pins that have part_pin set to the part-pin methods first.
const PinQuery& Runner::pin(const Pin& p) {
  if (p.part.empty()) return board_.watch_pin(p.port, p.number);
  if (const PinQuery* led = board_.watch_led(p.part)) return *led;
  throw Failure{"no LED '" + p.part + "' on the board (a part's pin is named with pin:)"};
}

// Gives nullopt when the part or its pin does not exist. A level that is present can still be
// floating, which equals neither High nor Low, so a floating pin fails an expected 0 as well as an
// expected 1.
std::optional<Level> Runner::part_pin_level(const Pin& p) const {
  const PinNetwork& net = board_.parts().network();
  if (!net.part(p.part)) return std::nullopt;
  const auto e = net.endpoint(p.part + ":" + p.part_pin);
  if (!e) return std::nullopt;
  return net.state(*e).level;
}

namespace {
std::string level_text(Level l) { return l == Level::High ? "1" : l == Level::Low ? "0" : "floating"; }
}  // namespace

// Looks at the pin when the step starts, after each slice and at the end of the hold. A hold of
// 250 us from a board standing at the cursor is looked at after 0, 100, 200 and 250 us.
std::string Runner::expect_part_pin(const ExpectPin& e) {
  const Level wanted = e.level ? Level::High : Level::Low;
  const Picos from = cursor_, until = cursor_ + e.hold;
  run_to(from);
  for (;;) {
    const auto level = part_pin_level(e.pin);
    if (!level) throw Failure{"no part pin " + e.pin.name() + " on the board"};
    if (*level != wanted)
      throw Failure{"expected " + e.pin.name() + " = " + level_text(wanted) + " at " + format_seconds(board_.now()) +
                    ", seen " + level_text(*level)};
    // Tested after the level, so the look at the end of the hold is judged too; with a hold of 0
    // this leaves after a single look.
    if (board_.now() >= until) break;
    run_to(slice_end(until));
  }
  // The end of the hold, not the board's time, so that a small overrun of the board does not shift
  // the steps that follow.
  cursor_ = until;
  return e.hold == 0 ? "is " + level_text(wanted) : "held until " + format_seconds(cursor_);
}

// The first look comes before any running, so a pin already at the level ends the wait at once.
// The level is tested before the deadline, which gives the last look its chance to succeed.
std::string Runner::wait_part_pin(const WaitPin& w) {
  const Level wanted = w.level ? Level::High : Level::Low;
  const Picos deadline = cursor_ + w.timeout;
  for (;;) {
    const auto level = part_pin_level(w.pin);
    if (!level) throw Failure{"no part pin " + w.pin.name() + " on the board"};
    if (*level == wanted) {
      // The change is dated by the look that found it, up to a slice late, as there is no record
      // with the exact time; max keeps the cursor from moving backwards.
      cursor_ = std::max(cursor_, board_.now());
      return "seen at " + format_seconds(cursor_);
    }
    if (board_.now() >= deadline)
      throw Failure{"expected " + w.pin.name() + " = " + level_text(wanted) + " within " + format_seconds(w.timeout) +
                    ", it is " + level_text(*level) + " at " + format_seconds(board_.now())};
    run_to(slice_end(deadline));
  }
}

std::string Runner::set_control(const SetControl& s) {
  run_to(cursor_);
  // An empty string means the control was accepted; otherwise the board's reason becomes the
  // step's failure message.
  const std::string refused = board_.set_control(s.part, s.control, s.value);
  if (!refused.empty()) throw Failure{refused};
  // The control changed at the board's present time, which can be later than the cursor, so the
  // next step is counted from there.
  cursor_ = board_.now();
  return "at " + format_seconds(cursor_);
}

std::string Runner::expect_lcd(const ExpectLcd& e) {
  // The cast gives null both for a part that does not exist and for one of another kind, so one
  // message covers the two.
  const auto* lcd = dynamic_cast<const Lcd1602*>(board_.parts().part(e.part));
  if (!lcd) throw Failure{"no LCD '" + e.part + "' on the board (a wokwi-lcd1602 of the diagram)"};
  // Trailing blanks are dropped from both the shown and the expected text, so "Hello" matches a
  // row padded with spaces. Leading blanks still count.
  const auto trimmed = [](std::string t) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  // Without a timeout the deadline is the cursor itself, so the step looks once and passes or
  // fails on that.
  const Picos deadline = cursor_ + e.timeout.value_or(0);
  run_to(cursor_);
  for (;;) {
    // Lines count from 1 in the scenario and from 0 in the part.
    const std::string shown = lcd->line_text(e.line - 1);
    if (trimmed(shown) == trimmed(e.text)) {
      cursor_ = std::max(cursor_, board_.now());
      return "shows " + quote_bytes(shown) + " at " + format_seconds(cursor_);
    }
    if (board_.now() >= deadline)
      throw Failure{"expected line " + std::to_string(e.line) + " of " + e.part + " to show " + quote_bytes(e.text) +
                    ", it shows " + quote_bytes(shown) + " at " + format_seconds(board_.now())};
    run_to(slice_end(deadline));
  }
}

// Returns the bytes from `from` up to, not including, `to`, cut at what has arrived: the result
// can be shorter than asked for, or empty.
std::string Runner::console_text(int uart, std::size_t from, std::size_t to) const {
  const std::vector<ConsoleByte>& console = serial_[static_cast<std::size_t>(uart)];
  std::string out;
  for (std::size_t i = from; i < std::min(to, console.size()); ++i) out += console[i].byte;
  return out;
}

std::string Runner::last_console_lines(unsigned lines) const {
  // Status lines end in a lone CR, banner lines in CR LF: either ends a line.
  std::vector<std::string> found(1);
  // found.back() is the line being built. The LF of a CR LF pair finds it empty and adds nothing,
  // so the pair ends one line, and blank lines do not use up the count.
  for (const ConsoleByte& c : serial_[0]) {
    if (c.byte == '\n' || c.byte == '\r') {
      if (!found.back().empty()) found.emplace_back();
      continue;
    }
    found.back() += c.byte;
  }
  if (found.back().empty()) found.pop_back();
  std::string out;
  // With 8 lines found and 5 wanted this is 3, which prints the lines at index 3 to 7.
  const std::size_t first = found.size() > lines ? found.size() - lines : 0;
  for (std::size_t i = first; i < found.size(); ++i) out += "        | " + escape_bytes(found[i]) + "\n";
  return out.empty() ? "        (nothing on the console)\n" : out;
}

// Finds the text anywhere after the UART's last match and skips what comes before it;
// expect_serial() instead takes the very next bytes. Both move the same mark in matched_, so a
// byte used by one step is not matched again by a later one.
std::string Runner::wait_serial(const WaitSerial& w) {
  const std::vector<ConsoleByte>& console = serial_[static_cast<std::size_t>(w.uart)];
  std::size_t& matched = matched_[static_cast<std::size_t>(w.uart)];
  const Picos deadline = cursor_ + w.timeout;
  // Each look searches only the bytes that came since the last one (and the text's length less
  // one before them, for a match across the two): linear in the output, however long the wait.
  std::string seen;  // the UART's bytes from its last match on
  for (;;) {
    const std::size_t searched = seen.size();
    for (std::size_t i = matched + seen.size(); i < console.size(); ++i) seen += console[i].byte;
    // For a 5-byte text with 12 bytes already searched this is 8: a match starting at 7 or earlier
    // would have been complete and found before, while one starting at 8 to 11 may have been
    // completed by new bytes.
    const std::size_t from = searched >= w.text.size() ? searched - w.text.size() + 1 : 0;
    if (const auto at = seen.find(w.text, from); at != std::string::npos) {
      // `at` counts from the old mark. With the mark at 10, a 5-byte text found at 4 moves it to
      // 19, and byte 18, the text's last, gives the time.
      matched += at + w.text.size();
      const Picos seen_at = console[matched - 1].when;
      // The text may have arrived before this step began, left unmatched by earlier steps; the
      // cursor then stays where it is.
      cursor_ = std::max(cursor_, seen_at);
      return "seen at " + format_seconds(seen_at);
    }
    // Reached after the search, so bytes of the last slice still count. The message quotes at most
    // the last 120 unmatched bytes.
    if (board_.now() >= deadline)
      throw Failure{"expected " + quote_bytes(w.text) + " within " + format_seconds(w.timeout) + ", seen " +
                    (seen.empty() ? std::string("nothing")
                                  : quote_bytes(seen.substr(seen.size() > 120 ? seen.size() - 120 : 0)))};
    run_to(serial_slice_end(deadline));
  }
}

// The bytes right after the UART's last match must be exactly this text. A wrong byte fails the
// step at once, without waiting for the timeout; a correct but incomplete start keeps it waiting.
std::string Runner::expect_serial(const ExpectSerial& e) {
  const std::vector<ConsoleByte>& console = serial_[static_cast<std::size_t>(e.uart)];
  std::size_t& matched = matched_[static_cast<std::size_t>(e.uart)];
  const Picos deadline = cursor_ + e.timeout;
  for (;;) {
    const std::string seen = console_text(e.uart, matched, matched + e.text.size());
    // `seen` is cut to the text's length, so the comparison cannot run past the end of e.text.
    // With "OK" expected and "OX" seen it stops at byte 1, counted from 0.
    const auto differs = std::mismatch(seen.begin(), seen.end(), e.text.begin());
    if (differs.first != seen.end())
      throw Failure{"expected " + quote_bytes(e.text) + " next, seen " + quote_bytes(seen) + " (differs at byte " +
                    std::to_string(differs.first - seen.begin()) + ")"};
    if (seen.size() == e.text.size()) {
      matched += e.text.size();
      const Picos seen_at = console[matched - 1].when;
      cursor_ = std::max(cursor_, seen_at);
      return "complete at " + format_seconds(seen_at);
    }
    if (board_.now() >= deadline)
      throw Failure{"expected " + quote_bytes(e.text) + " next within " + format_seconds(e.timeout) + ", seen only " +
                    quote_bytes(seen)};
    run_to(serial_slice_end(deadline));
  }
}

// Runs the whole duration first and then judges the recorded bytes by their times. matched_ is not
// touched, so a later wait-serial can still find output that came in this window.
std::string Runner::expect_no_serial(const ExpectNoSerial& e) {
  const Picos from = cursor_, to = cursor_ + e.duration;
  run_to(to);
  std::string window;
  Picos first = 0;
  for (const ConsoleByte& c : serial_[static_cast<std::size_t>(e.uart)]) {
    // A byte exactly at the start is left out, since it is the one that ended a preceding serial
    // wait; one exactly at the end is included. The upper bound also drops bytes the board sent
    // while running past the end.
    if (c.when <= from || c.when > to) continue;
    if (window.empty()) first = c.when;
    window += c.byte;
  }
  cursor_ = to;
  if (!e.text) {
    if (!window.empty())
      throw Failure{"expected no console output until " + format_seconds(to) + ", seen " + quote_bytes(window) +
                    " from " + format_seconds(first)};
    return "quiet until " + format_seconds(to);
  }
  // The text has to lie wholly inside the window; other output is allowed.
  if (window.find(*e.text) != std::string::npos)
    throw Failure{"expected no " + quote_bytes(*e.text) + " until " + format_seconds(to) + ", seen it in " +
                  quote_bytes(window)};
  return "not seen until " + format_seconds(to);
}

// Runs the hold first and then asks the record about the cursor's moment, as the board may already
// be past it and the pin may have changed since.
std::string Runner::expect_pin(const ExpectPin& e) {
  if (!e.pin.part_pin.empty()) return expect_part_pin(e);
  const PinQuery& q = pin(e.pin);
  const Picos from = cursor_;
  run_to(from + e.hold);
  const bool level = q.level_at(from);
  if (level != e.level)
    throw Failure{"expected " + e.pin.name() + " = " + (e.level ? "1" : "0") + " at " + format_seconds(from) +
                  ", seen " + (level ? "1" : "0")};
  if (e.hold == 0) return "is " + std::string(level ? "1" : "0");
  // The level was right at the start, so the first change is already a violation, even one exactly
  // at the end of the hold.
  if (const auto change = q.next_change_after(from); change && *change <= from + e.hold)
    throw Failure{"expected " + e.pin.name() + " = " + (e.level ? "1" : "0") + " until " +
                  format_seconds(from + e.hold) + ", it changed at " + format_seconds(*change)};
  cursor_ = from + e.hold;
  return "held until " + format_seconds(cursor_);
}

std::string Runner::wait_pin(const WaitPin& w) {
  if (!w.pin.part_pin.empty()) return wait_part_pin(w);
  const PinQuery& q = pin(w.pin);
  const Picos from = cursor_, deadline = from + w.timeout;
  // The cursor does not move, so the next step starts at the same moment as this one.
  if (q.level_at(from) == w.level) return "already " + std::string(w.level ? "1" : "0");
  for (;;) {
    // The first change after `from` is to the wanted level: the pin was at the other one.
    if (const auto change = q.next_change_after(from); change && *change <= deadline) {
      // The cursor goes to the change itself, not to the end of the slice in which it was noticed,
      // so a following delay is measured from the edge.
      if (*change <= board_.now()) {
        cursor_ = *change;
        return "changed at " + format_seconds(*change);
      }
      // A recorder that knows the waveform ahead answers with a change still to come: run to it
      // and ask again, since the firmware may change the waveform before then.
      run_to(*change);
      continue;
    }
    if (board_.now() >= deadline)
      throw Failure{"expected " + w.pin.name() + " = " + (w.level ? "1" : "0") + " within " +
                    format_seconds(w.timeout) + ", it stayed " + (w.level ? "0" : "1") + " until " +
                    format_seconds(deadline)};
    run_to(slice_end(deadline));
  }
}

// Judges the periods completed before the cursor and does not run the board, so earlier steps must
// have let enough time pass.
std::string Runner::expect_pwm(const ExpectPwm& e) {
  const PinQuery& q = pin(e.pin);
  const auto seen = q.last_periods(e.periods, cursor_);
  if (!seen) {
    const auto change = q.next_change_after(0);
    throw Failure{"expected a PWM on " + e.pin.name() + ", seen fewer than " + std::to_string(e.periods) +
                  " complete periods before " + format_seconds(cursor_) + " (the pin is " +
                  (q.level_at(cursor_) ? "1" : "0") + (change ? "" : " and has never changed") + ")"};
  }
  const double f = seen->frequency_hz(), d = seen->duty();
  std::ostringstream what;
  what << hertz(f) << ", duty " << percent(d) << " over " << seen->count << " periods from "
       << format_seconds(seen->first_rise);
  std::string wrong;
  // The frequency tolerance is relative to the wanted value: 1000 Hz with 0.02 accepts 980 to 1020
  // Hz.
  if (e.frequency_hz && std::abs(f - *e.frequency_hz) > e.frequency_tolerance * *e.frequency_hz)
    wrong = "frequency " + hertz(*e.frequency_hz) + " +- " + percent(e.frequency_tolerance);
  // The duty tolerance is an absolute difference of fractions: 0.50 with 0.01 accepts 0.49 to
  // 0.51. The 1e-12 absorbs rounding, as 0.51 - 0.50 comes out slightly above 0.01 in doubles and
  // would fail at the edge.
  if (e.duty && std::abs(d - *e.duty) > e.duty_tolerance + 1e-12)
    wrong += (wrong.empty() ? "" : " and ") + std::string("duty ") + percent(*e.duty) + " +- " + percent(e.duty_tolerance);
  if (!wrong.empty()) throw Failure{"expected " + wrong + ", seen " + what.str()};
  return what.str();
}

// "UART0.FR": the address of a block's register by the register sheet's names.
std::optional<std::uint32_t> Runner::named_register(const std::string& text) const {
  // Splits at the last dot and needs text on both sides: ".FR" and "UART0." are refused here.
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  return board_.register_address(std::string_view(text).substr(0, dot), std::string_view(text).substr(dot + 1));
}

// Takes a numeric address first, then a symbol of the image, then a register name, so a symbol
// wins over a register spelled the same. The word is read at the board's present time and the
// cursor stays.
std::string Runner::expect_register(const ExpectRegister& e) {
  std::uint32_t address = 0;
  if (e.address) {
    address = *e.address;
  } else if (const auto a = board_.image().symbol_address(e.address_text)) {
    // Clears the low two bits to read the aligned word that contains the symbol: 0x20000006
    // becomes 0x20000004.
    address = *a & ~3u;
  } else if (const auto r = named_register(e.address_text)) {
    address = *r;
  } else {
    throw Failure{"no symbol '" + e.address_text + "' in the image, nor a register BLOCK.NAME (UART0.FR) of the board"};
  }
  const auto word = board_.host_read_word(address);
  if (!word) throw Failure{"nothing answers at " + hex32(address) + " (the core would take a bus fault)"};
  // Only the word is masked, so the value must have no bits outside the mask: 0xABCD under mask
  // 0xF0 gives 0xC0, to be compared with 0xC0 and not 0xC.
  if ((*word & e.mask) != e.value)
    throw Failure{"expected " + hex32(address) + " & " + hex32(e.mask) + " = " + hex32(e.value) + ", seen " +
                  hex32(*word & e.mask) + " (the word is " + hex32(*word) + ")"};
  return "reads " + hex32(*word);
}

std::string Runner::expect_fault(const ExpectFault& e) {
  const Picos deadline = cursor_ + e.timeout;
  // "lockup" is a keyword here, not looked up as a symbol.
  const bool lockup_wanted = e.handler == "lockup";
  // A misspelt handler fails right away instead of after the whole timeout.
  if (!lockup_wanted && !board_.image().symbol_address(e.handler))
    throw Failure{"no symbol '" + e.handler + "' in the image"};
  for (;;) {
    const Cpu& cpu = board_.cpu();
    if (cpu.state() == Cpu::State::LockedUp) {
      if (lockup_wanted) return "locked up: " + cpu.lockup_reason();
      throw Failure{"expected the core parked in " + e.handler + ", it locked up: " + cpu.lockup_reason()};
    }
    // Being parked counts only while an exception is active; a core parked in ordinary code falls
    // through to the next test and fails.
    if (const auto parked = board_.parked_at(); parked && cpu.active_exception() != 0) {
      if (*parked == e.handler) {
        cursor_ = board_.now();
        return "parked in " + *parked + " (exception " + std::to_string(cpu.active_exception()) + ")";
      }
      throw Failure{"expected the core parked in " + e.handler + ", it parked in " + *parked};
    }
    if (const auto parked = board_.parked_at())
      throw Failure{"expected the core parked in " + e.handler + ", it stopped in " + *parked +
                    " outside any exception handler"};
    if (board_.now() >= deadline)
      throw Failure{"expected the core parked in " + e.handler + " within " + format_seconds(e.timeout) +
                    ", it is still running at " + format_seconds(board_.now())};
    // Restored after the slice, so the tolerance ends with this step unless an earlier inject had
    // already granted it.
    const bool saved = fault_expected_;
    fault_expected_ = true;  // the fault this step waits for must not fail it
    run_to(slice_end(deadline));
    fault_expected_ = saved;
  }
}

// Acts at the board's present time without running it; the effects appear as later steps advance
// the board. The tolerance set for an NMI or bus fault lasts for the rest of the run, also across
// an injected reset.
std::string Runner::inject(const Inject& inj) {
  switch (inj.kind) {
    case Inject::Kind::Nmi:
      board_.raise_nmi();
      fault_expected_ = true;
      break;
    case Inject::Kind::BusFault:
      board_.inject_bus_fault();
      fault_expected_ = true;
      break;
    case Inject::Kind::Reset: board_.reset(); break;
    case Inject::Kind::RxError: board_.inject_rx_error(inj.rx_flags); break;
  }
  cursor_ = board_.now();
  return "at " + format_seconds(cursor_);
}

// Runs one step and turns a Failure or Stopped into a failed outcome; other exceptions pass
// through to the caller of run().
StepOutcome Runner::run_step(const Step& step) {
  StepOutcome outcome;
  try {
    outcome.detail = std::visit(
        Overloaded{
            [&](const Delay& d) {
              // Counted from the cursor, not from the board's time, so the overrun of earlier
              // slices does not add up over a chain of delays.
              cursor_ += d.duration;
              run_to(cursor_);
              return std::string();
            },
            [&](const WaitSerial& w) { return wait_serial(w); },
            [&](const ExpectSerial& e) { return expect_serial(e); },
            [&](const ExpectNoSerial& e) { return expect_no_serial(e); },
            [&](const WriteSerial& w) {
              // The bytes are handed over one after another with no board time between them.
              for (const char c : w.bytes) board_.uart_receive(w.uart, static_cast<std::uint8_t>(c));
              cursor_ = board_.now();
              return "typed at " + format_seconds(cursor_);
            },
            [&](const SetVoltage& s) {
              board_.set_ain_volts(s.channel, s.volts);
              cursor_ = board_.now();
              return "at " + format_seconds(cursor_);
            },
            [&](const SetDieTemperature& t) {
              board_.set_die_temperature(t.celsius);
              cursor_ = board_.now();
              return "at " + format_seconds(cursor_);
            },
            [&](const ExpectPin& e) { return expect_pin(e); },
            [&](const WaitPin& w) { return wait_pin(w); },
            [&](const ExpectPwm& e) { return expect_pwm(e); },
            [&](const ExpectRegister& e) { return expect_register(e); },
            [&](const Inject& inj) { return inject(inj); },
            [&](const ExpectFault& e) { return expect_fault(e); },
            [&](const SetControl& c) { return set_control(c); },
            [&](const ExpectLcd& e) { return expect_lcd(e); },
        },
        step.action);
    outcome.result = StepOutcome::Result::Passed;
  } catch (const Failure& f) {
    outcome.result = StepOutcome::Result::Failed;
    outcome.detail = f.message;
  } catch (const Stopped&) {
    // A stop shares the Failed result so that run() skips the remaining steps; stopped_ is what
    // tells the two apart.
    outcome.result = StepOutcome::Result::Failed;
    outcome.detail = "stopped by SIGINT/SIGTERM at " + format_seconds(board_.now());
    stopped_ = true;
  }
  // A failure is dated by the later of the two clocks, as the board may have run on before it was
  // noticed; a passed step is dated by the cursor, where the next one starts.
  outcome.at = std::max(cursor_, board_.now());
  if (outcome.result == StepOutcome::Result::Passed) outcome.at = cursor_;
  return outcome;
}

// Flushed on each call, so progress shows during a long run; log_ collects the same text for the
// reports.
void Runner::emit(const std::string& text) {
  out_ << text << std::flush;
  log_ += text;
}

Outcome Runner::run() {
  Outcome o;
  // New entries are NotRun, and the steps after a failure keep that result: they are logged as
  // skipped but not executed.
  o.steps.resize(scenario_.steps.size());
  bool failed = false;
  for (std::size_t i = 0; i < scenario_.steps.size(); ++i) {
    const Step& step = scenario_.steps[i];
    if (failed) {
      emit("  [" + std::string(10, ' ') + "  ] skip  line " + std::to_string(step.line) + ": " + step.text + "\n");
      continue;
    }
    // Looks one step ahead, before run_step(), because serial_slice_end() uses the delay's length
    // to choose its slices.
    const auto* delay = i + 1 < scenario_.steps.size() ? std::get_if<Delay>(&scenario_.steps[i + 1].action) : nullptr;
    delay_next_ = delay ? delay->duration : 0;
    StepOutcome& r = o.steps[i] = run_step(step);
    const bool ok = r.result == StepOutcome::Result::Passed;
    emit("  [" + format_seconds(r.at) + "] " + (ok ? "ok  " : stopped_ ? "STOP" : "FAIL") + "  line " + std::to_string(step.line) + ": " +
         step.text + (r.detail.empty() ? "" : ok ? " -- " + r.detail : "\n      " + r.detail) + "\n");
    if (!ok) {
      failed = true;
      o.stopped = stopped_;
      o.failure = scenario_.file + ":" + std::to_string(step.line) + ": " + step.kind +
                  (stopped_ ? " not finished: " : " failed at " + format_seconds(r.at) + ": ") + r.detail;
      o.console_tail = last_console_lines(kConsoleTailLines);
      emit("      last console lines:\n" + o.console_tail);
    }
  }
  // Also true of a scenario without steps, which therefore fails rather than passing with nothing
  // checked.
  if (!failed && std::none_of(scenario_.steps.begin(), scenario_.steps.end(), is_check)) {
    failed = true;
    o.failure = scenario_.file + ": no verdict: no step checks anything (add a wait-* or expect-* step)";
    emit("  " + o.failure + "\n");
  }
  o.passed = !failed;
  // The board's own time, which can be later than the end of the last step.
  o.sim_end = board_.now();
  return o;
}

}  // namespace boardsim::scenario
