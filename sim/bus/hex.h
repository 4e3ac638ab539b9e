// The simulator's two hexadecimal formats: `hex`, for log lines, is "0x" and lower-case digits
// without leading zeros (0x40005000, 0xa0, 0x0); `hex32`, for register values and addresses in
// reports and dumps, always has eight digits (0x000000a0). The MMIO trace has its own format.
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

inline std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

}  // namespace boardsim
