// The system-control model's log lines, shared by its register block (sysctl.*), its clock tree
// (sysctl_clocks.*) and its gates (sysctl_gates.*): one model name and one log-once memory, those
// of the model's register collection.
#pragma once

#include <string>
#include <string_view>

#include "bus/register_collection.h"

namespace boardsim {

class SysCtlLog {
 public:
  static constexpr std::string_view kName = "sysctl";

  explicit SysCtlLog(RegisterCollection& registers) : registers_(registers) {}
  void guest(const std::string& message) { registers_.guest_error(message); }
  void unimplemented_once(const std::string& feature) { registers_.unimplemented_once(feature); }

 private:
  RegisterCollection& registers_;
};

}  // namespace boardsim
