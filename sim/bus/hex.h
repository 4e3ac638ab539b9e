// The one hexadecimal format of the simulator's log lines: "0x" and lower-case digits without
// leading zeros (0x40005000, 0xa0, 0x0). Machine-read outputs (the MMIO trace, JSON) have their
// own fixed-width formats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace boardsim {

inline std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace boardsim
