// The PWM module's log lines, shared by its master registers (pwm.*) and its generators
// (pwm_generator.*): one model name and one wording for the errors both sides report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/hex.h"
#include "bus/peripheral.h"
#include "bus/register_block.h"

namespace boardsim {

class PwmLog {
 public:
  // The module's name in log lines ("pwm0", "pwm1").
  static std::string_view module_name(unsigned module) { return module == 0 ? "pwm0" : "pwm1"; }

  explicit PwmLog(SimLog& log, unsigned module = 0) : log_(&log), name_(module_name(module)) {}

  std::string_view name() const { return name_; }
  void guest(const std::string& message) { log_->guest_error(name_, message); }
  void unimplemented(const std::string& feature) { log_->unimplemented(name_, feature + " is not modelled"); }

  // `reg` after a write of `value` to `lanes`, only its `valid` bits changed; reserved bits set
  // are a guest error naming `what`.
  void masked_store(std::uint32_t& reg, std::uint32_t value, std::uint32_t lanes, std::uint32_t valid,
                    std::string_view what) {
    if (reserved_bits(value & lanes, valid)) guest("reserved bits set in a write to " + std::string(what));
    reg = masked_write(reg, value, lanes, valid);
  }
  // A feature turned on: a bit of `bits` set in `after` that was clear in `before`.
  void unimplemented_if_raised(std::uint32_t before, std::uint32_t after, std::uint32_t bits,
                               const std::string& feature) {
    if (after & ~before & bits) unimplemented(feature);
  }
  void read_only(std::uint32_t offset) { guest("write to read-only register at " + hex(offset)); }
  void reserved_access(std::uint32_t offset, bool is_write) {
    guest(std::string(is_write ? "write to" : "read of") + " reserved offset " + hex(offset));
  }

 private:
  SimLog* log_;
  std::string_view name_;
};

}  // namespace boardsim
