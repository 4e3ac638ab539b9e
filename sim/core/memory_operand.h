// What memory an instruction is about to access, worked out before it runs: the data
// watchpoints stop the core before the access, as GDB expects of an ARM target (it then steps
// the instruction itself with the watchpoints removed and compares the values).
// Covered: the loads and stores of one to eight bytes in every Thumb addressing mode (offset,
// pre- and post-indexed, register offset with shift, PC-relative), exclusive accesses, LDM/STM
// (IA and DB), PUSH/POP, the VFP loads, stores and block transfers, TBB/TBH. Anything else is
// "unknown" (the core then catches the access as it happens, one instruction late).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/thumb_disassembler.h"

namespace boardsim {

struct MemoryOperand {
  enum class Kind : std::uint8_t { None, Single, Block, Unknown };
  enum class Block : std::uint8_t { IncrementAfter, DecrementBefore };
  Kind kind = Kind::None;
  bool reads = false, writes = false;
  std::int8_t base = -1, index = -1;  // r0-r15, -1 none
  bool align_pc = false;               // PC-relative literal: Align(PC, 4)
  std::uint8_t shift = 0;
  bool subtract_index = false;
  std::int32_t displacement = 0;
  std::uint32_t length = 0;            // bytes accessed
  Block block = Block::IncrementAfter;

  // The first byte the access touches, from the registers before the instruction (r15 = its
  // address).
  std::uint32_t address(const std::array<std::uint32_t, 16>& r) const;
};

class MemoryOperandDecoder {
 public:

  MemoryOperand decode(const std::uint8_t* code, std::size_t available, std::uint32_t address) const;

 private:
  ThumbDisassembler disassembler_;
};

}  // namespace boardsim
