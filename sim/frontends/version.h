// What `boardsim --version` and `boardsim-run --version` print: the simulator's version and the
// versions of the CPU emulator and disassembler it was built with (results can depend on them).
#pragma once

#include <string>

namespace boardsim {

inline constexpr const char* kVersion = "0.9.0";

std::string version_text(const std::string& program);

}  // namespace boardsim
