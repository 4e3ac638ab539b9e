// Runs a parsed scenario on a board built for it, step by step, in simulated time only, writing
// one line per step (its result, its line in the file, the simulated time) as it goes.
//
// Time: each step starts where the previous one ended: at the event that ended a wait (the
// console byte, the pin change), at the end of a delay or a `for`. The board itself runs in
// slices of at most 100 us while waiting, so it is at most one slice past that point; the
// actions (write-serial, set-voltage, set-control, inject) happen at the board's present time. A
// wait for serial text that a delay follows looks in slices as long as that delay (at least
// 100 us): the delay starts at the awaited byte, so the board does not pass the delay's end and
// the steps after it start where they would (a failure of such a wait is seen at its slice's
// end). Checks
// of the past (console bytes with their times, chip pin changes, an LED's lit state) are exact,
// from the records, which start with the run; a part's pin (lcd1:E) and an LCD's text are looked
// at when the step runs and, while a wait or a `for` lasts, after each slice.
//
// Faults: once an inject of nmi or bus-fault has run, a core parked in a handler is expected;
// before that, the core parking in an exception handler or locking up fails the step that is
// running, at once. A scenario in which no step checks anything fails: it has no verdict.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "frontends/scenario/scenario.h"

namespace boardsim::scenario {

struct StepOutcome {
  enum class Result { Passed, Failed, NotRun } result = Result::NotRun;
  Picos at = 0;        // when it ended (passed or failed)
  std::string detail;  // what was seen; for a failure, expected and seen
};

struct Outcome {
  bool passed = false;
  std::vector<StepOutcome> steps;  // one per scenario step
  std::string failure;             // one line: the step, its line, time, expected vs seen
  std::string console_tail;        // the last console lines, for a failure
  bool stopped = false;            // a stop request ended the run before its verdict
  Picos sim_end = 0;
};

class Runner {
 public:
  Runner(const Scenario& scenario, Board& board, std::ostream& out);
  // Asked between slices of the board's time; true ends the run (the running step and the rest
  // are not judged).
  void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }
  Outcome run();
  // Everything run() wrote, for the reports.
  const std::string& log() const { return log_; }

 private:
  struct Failure {
    std::string message;
  };
  struct Stopped {};
  struct ConsoleByte {
    char byte;
    Picos when;
  };

  StepOutcome run_step(const Step& step);
  void emit(const std::string& text);
  void run_to(Picos t);
  void check_core();
  Picos slice_end(Picos deadline) const;
  Picos serial_slice_end(Picos deadline) const;
  const PinQuery& pin(const Pin& pin);
  std::optional<Level> part_pin_level(const Pin& pin) const;
  std::string expect_part_pin(const ExpectPin& e);
  std::string wait_part_pin(const WaitPin& w);
  std::string set_control(const SetControl& s);
  std::string expect_lcd(const ExpectLcd& e);

  std::string wait_serial(const WaitSerial& w);
  std::string expect_serial(const ExpectSerial& e);
  std::string expect_no_serial(const ExpectNoSerial& e);
  std::string expect_pin(const ExpectPin& e);
  std::string wait_pin(const WaitPin& w);
  std::string expect_pwm(const ExpectPwm& e);
  std::string expect_register(const ExpectRegister& e);
  std::optional<std::uint32_t> named_register(const std::string& text) const;
  std::string expect_fault(const ExpectFault& e);
  std::string inject(const Inject& inj);

  std::string console_text(int uart, std::size_t from, std::size_t to) const;
  std::string last_console_lines(unsigned lines) const;

  const Scenario& scenario_;
  Board& board_;
  std::ostream& out_;
  // What each UART sent (UART0: the console); only the UARTs the steps name are recorded.
  std::array<std::vector<ConsoleByte>, kUarts> serial_;
  std::array<std::size_t, kUarts> matched_{};  // bytes up to the end of the last match, per UART
  Picos cursor_ = 0;         // where the next step starts
  Picos stop_slice_;         // the next stretch between looks at a stop request (run_to)
  Picos delay_next_ = 0;     // the length of the delay step after the running one, or 0
  bool fault_expected_ = false;
  bool stopped_ = false;
  std::function<bool()> stop_ = [] { return false; };
  std::string log_;
};

// "0.259313 s": the report's format of a simulated time.
std::string format_seconds(Picos t);
// Console bytes with CR, LF, quotes and other control bytes escaped; and the same in quotes.
std::string escape_bytes(const std::string& bytes);
std::string quote_bytes(const std::string& bytes);

}  // namespace boardsim::scenario
