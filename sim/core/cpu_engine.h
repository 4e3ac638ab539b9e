// What the core's source files share about the engine: unicorn's numbers of r0-r15, its errors as
// exceptions, and the size of a Thumb instruction from its first halfword.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace boardsim::engine {

inline constexpr int kCoreRegs[16] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

inline void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

inline unsigned thumb_size(const std::uint8_t* code) {
  const std::uint16_t first = static_cast<std::uint16_t>(code[0] | code[1] << 8);
  return (first & 0xF800) >= 0xE800 ? 4 : 2;
}

}  // namespace boardsim::engine
