// The simulator's log of guest errors and unimplemented features, one line each:
//   guest-error: <model>: <message>
//   unimplemented: <model>: <message>
// Every message is counted per channel. A guest that repeats the same mistake in a loop would
// flood the output, so an identical line is printed at most kRepeatLimit times (the counts stay
// exact); the first suppressed repeat says so once.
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

  explicit StreamLog(std::ostream& out) : out_(&out) {}
  void guest_error(std::string_view model, const std::string& message) override;
  void unimplemented(std::string_view model, const std::string& message) override;

  // While muted (the debugger's own accesses: what the chip's bus refuses it is GDB's error to
  // show, not the firmware's) messages are neither printed nor counted.
  void set_muted(bool muted) { muted_ = muted; }

  std::uint64_t guest_errors() const { return guest_errors_; }
  std::uint64_t unimplemented_count() const { return unimplemented_; }

 private:
  void emit(const char* channel, std::string_view model, const std::string& message);

  std::ostream* out_;
  std::uint64_t guest_errors_ = 0, unimplemented_ = 0;
  std::map<std::string, unsigned> repeats_;
  bool muted_ = false;
};

}  // namespace boardsim
