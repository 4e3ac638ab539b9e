// The simulator's log of guest errors and unimplemented features, one line each:
//   guest-error: <model>: <message>
//   unimplemented: <model>: <message>
// Every message is counted per channel. A guest that repeats the same mistake in a loop would
// flood the output, so an identical line is printed at most kRepeatLimit times (the counts stay
// exact); the first suppressed repeat says so once. Lines that differ only in their numbers (a
// guest writing a counter to a register) are one kind of message: at most kKindLimit lines of a
// kind are printed, the first one held back says so, and finish() gives the count held back of
// each kind.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "bus/peripheral.h"

namespace boardsim {

class StreamLog : public SimLog {
 public:
  static constexpr unsigned kRepeatLimit = 5;
  static constexpr unsigned kKindLimit = 100;

  explicit StreamLog(std::ostream& out) : out_(&out) {}
  void guest_error(std::string_view model, const std::string& message) override;
  void unimplemented(std::string_view model, const std::string& message) override;

  // While muted (the debugger's own accesses: what the chip's bus refuses it is GDB's error to
  // show, not the firmware's) messages are neither printed nor counted.
  void set_muted(bool muted) { muted_ = muted; }
  // One line per kind of message held back by kKindLimit, with its count; called at the end of a
  // run, before the log is closed.
  void finish();

  std::uint64_t guest_errors() const { return guest_errors_; }
  std::uint64_t unimplemented_count() const { return unimplemented_; }

 private:
  void emit(const char* channel, std::string_view model, const std::string& message);
  bool within_kind_limit(const std::string& line);

  std::ostream* out_;
  std::uint64_t guest_errors_ = 0, unimplemented_ = 0;
  std::map<std::string, unsigned> repeats_;
  struct Kind {
    std::uint64_t seen = 0;
    std::string example;  // the first line held back
  };
  std::map<std::string, Kind> kinds_;  // by the line with its numbers taken out
  bool muted_ = false;
};

}  // namespace boardsim
