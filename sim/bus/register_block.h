// What every register block repeats, in one place: byte lanes of sub-word accesses
// (bus/byte_lanes.h), writes that keep read-only bits, write-1-to-clear fields, reserved bits a
// write sets (for the guest-error line), register names for log lines, and "log this feature
// once". A model keeps its own register table and decides what a guest error is; these helpers
// only do the arithmetic and the bookkeeping.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "bus/byte_lanes.h"
#include "bus/peripheral.h"

namespace boardsim {

// The register after a write of `value` to the bytes in `lanes`: bits outside `writable` (read-
// only or reserved) and outside the lanes keep their value.
constexpr std::uint32_t masked_write(std::uint32_t old, std::uint32_t value, std::uint32_t lanes,
                                     std::uint32_t writable) {
  const std::uint32_t changed = lanes & writable;
  return (old & ~changed) | (value & changed);
}

// A write-1-to-clear field: every bit of `field` written as 1 clears.
constexpr std::uint32_t write_one_to_clear(std::uint32_t old, std::uint32_t value, std::uint32_t field) {
  return old & ~(value & field);
}

// The bits of a write outside `valid` (reserved ones the guest should leave 0).
constexpr std::uint32_t reserved_bits(std::uint32_t value, std::uint32_t valid) { return value & ~valid; }

// A register's name for log lines.
struct RegisterName {
  std::uint32_t offset;
  const char* name;
};

// The name of the register at `offset` in `table`, or nullptr.
constexpr const char* register_name(std::span<const RegisterName> table, std::uint32_t offset) {
  for (const RegisterName& r : table)
    if (r.offset == offset) return r.name;
  return nullptr;
}

// Logs each distinct unimplemented feature of a model once.
class LogOnce {
 public:
  // Whether `feature` is new (and now remembered).
  bool first(const std::string& feature) { return seen_.insert(feature).second; }
  void unimplemented(SimLog& log, std::string_view model, const std::string& feature) {
    if (first(feature)) log.unimplemented(model, feature);
  }
  void forget() { seen_.clear(); }

 private:
  std::set<std::string> seen_;
};

}  // namespace boardsim
