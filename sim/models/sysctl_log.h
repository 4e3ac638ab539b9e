// The system-control model's log lines, shared by its register block (sysctl.*), its clock tree
// (sysctl_clocks.*) and its gates (sysctl_gates.*): one model name, one log-once memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/hex.h"
#include "bus/peripheral.h"
#include "bus/register_block.h"

namespace boardsim {

class SysCtlLog {
 public:
  static constexpr std::string_view kName = "sysctl";

  explicit SysCtlLog(SimLog& log) : log_(log) {}
  void guest(const std::string& message) { log_.guest_error(kName, message); }
  void unimplemented_once(const std::string& feature) { once_.unimplemented(log_, kName, feature); }
  void write_read_only(std::string_view reg) { guest("write to read-only " + std::string(reg) + " ignored"); }
  // Logs a write whose bits outside `writable` differ from what those reserved bits read.
  void check_reserved(std::string_view reg, std::uint32_t value, std::uint32_t writable,
                      std::uint32_t reserved_reads = 0) {
    const std::uint32_t wrong = (value ^ reserved_reads) & ~writable;
    if (wrong) guest(std::string(reg) + " write " + hex(value) + " changes reserved bits " + hex(wrong) + " (kept)");
  }

 private:
  SimLog& log_;
  LogOnce once_;
};

}  // namespace boardsim
