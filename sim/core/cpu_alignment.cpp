// The alignment rules of ARMv7-M, checked before an instruction runs (the emulator checks only
// the exclusive loads, and reports those as a data abort): LDM/STM, LDRD/STRD, LDREX/STREX and the
// FP loads and stores always need word alignment (an exclusive halfword, halfword alignment); the
// other word and halfword loads and stores only under CCR.UNALIGN_TRP. A misaligned one is a
// UsageFault with CFSR.UNALIGNED, the instruction not executed (see cpu.h).
#include <unicorn/unicorn.h>

#include <algorithm>

#include "core/cpu.h"

namespace boardsim {

// What the instruction at `pc` accesses, decoded once (the watchpoints share the cache).
const MemoryOperand& Cpu::operand_at(std::uint32_t pc) {
  auto it = operands_.find(pc);
  if (it == operands_.end()) {
    std::uint8_t code[4] = {};
    const std::size_t available = pc < kFlashSize ? std::min<std::size_t>(4, kFlashSize - pc) : 4;
    if (!read_memory(pc, code, available) && !read_memory(pc, code, 2)) {
      static const MemoryOperand kUnknown{MemoryOperand::Kind::Unknown};
      return kUnknown;
    }
    it = operands_.emplace(pc, operand_decoder_.decode(code, available, pc)).first;
  }
  return it->second;
}

std::uint32_t Cpu::operand_address(const MemoryOperand& m, std::uint32_t pc) const {
  std::array<std::uint32_t, 16> r{};
  r[15] = pc;
  for (const int n : {static_cast<int>(m.base), static_cast<int>(m.index)})
    if (n >= 0 && n < 15) r[static_cast<std::size_t>(n)] = reg(n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + n);
  return m.address(r);
}

bool Cpu::misaligned_access(std::uint32_t pc) {
  const MemoryOperand& m = operand_at(pc);
  if (m.kind != MemoryOperand::Kind::Single && m.kind != MemoryOperand::Kind::Block) return false;
  // Blocks, doubles and the FP transfers go word by word; the rest need their own size.
  const std::uint32_t alignment = m.kind == MemoryOperand::Kind::Block ? 4 : std::min<std::uint32_t>(m.length, 4);
  return (operand_address(m, pc) & (alignment - 1)) != 0;
}

}  // namespace boardsim
