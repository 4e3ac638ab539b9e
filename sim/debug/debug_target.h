// What the GDB command layer needs from a halted target: registers, memory, flash programming,
// break- and watchpoints, monitor commands. The simulator's front end implements it on the board;
// the tests implement it on a fake. Running is not here: the command layer answers `c`/`s` with
// an action, and whoever owns the connection runs the target and reports the stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boardsim::debug {

// Registers in the order of the target description (and of the `g` packet), 32 bits each; the
// description shows s0..s31 to GDB as d0..d15.
namespace reg {
inline constexpr int kR0 = 0, kSp = 13, kLr = 14, kPc = 15, kXpsr = 16;
inline constexpr int kMsp = 17, kPsp = 18, kPrimask = 19, kBasepri = 20, kFaultmask = 21, kControl = 22;
inline constexpr int kS0 = 23, kFpscr = 55;
inline constexpr int kCount = 56;
}  // namespace reg

enum class Point { Software, Hardware, Write, Read, Access };

// Why the target stopped after running.
struct Stop {
  enum class Why { Step, Breakpoint, Watchpoint, Interrupt, FaultEntry, Lockup, Exited };
  Why why = Why::Step;
  Point watch_kind = Point::Write;
  std::uint32_t watch_address = 0;
  std::string message;  // shown in GDB's console before the stop (fault entry, lockup)
};

class DebugTarget {
 public:
  virtual ~DebugTarget() = default;
  virtual std::uint32_t read_register(int n) = 0;
  virtual bool write_register(int n, std::uint32_t value) = 0;
  // False when any byte of the range cannot be read (or written): GDB then reports an error.
  virtual bool read_memory(std::uint32_t address, std::size_t length, std::string& out) = 0;
  virtual bool write_memory(std::uint32_t address, std::string_view data) = 0;
  virtual bool flash_erase(std::uint32_t address, std::uint32_t length) = 0;
  virtual bool flash_write(std::uint32_t address, std::string_view data) = 0;
  virtual void flash_done() = 0;
  // False when no comparator is free or the address cannot be watched; removing a point that
  // was never inserted is false too.
  virtual bool insert_point(Point kind, std::uint32_t address, std::uint32_t length) = 0;
  virtual bool remove_point(Point kind, std::uint32_t address, std::uint32_t length) = 0;
  // The text GDB shows for `monitor COMMAND`; `ok` false for an unknown or failed command.
  virtual std::string monitor(const std::string& command, bool& ok) = 0;
};

}  // namespace boardsim::debug
