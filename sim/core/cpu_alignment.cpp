// The alignment rules of ARMv7-M, checked before an instruction runs (the emulator checks only
// the exclusive loads, and reports those as a data abort): LDM/STM, LDRD/STRD, LDREX/STREX and the
// FP loads and stores always need word alignment (an exclusive halfword, halfword alignment); the
// other word and halfword loads and stores only under CCR.UNALIGN_TRP. A misaligned one is a
// UsageFault with CFSR.UNALIGNED, the instruction not executed (see cpu.h).
#include <unicorn/unicorn.h>

#include <algorithm>

#include "core/cpu.h"
#include "core/cpu_engine.h"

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

// The check itself, the same for every instruction with an alignment rule: the operand is
// decoded once into `align_operands_`, after which only its base (and index) register is read.
bool Cpu::misaligned_access(std::uint32_t pc) {
  if (pc + 2 > kFlashSize) {  // (code in SRAM has no alignment marks; kept for completeness)
    const MemoryOperand& m = operand_at(pc);
    if (m.kind != MemoryOperand::Kind::Single && m.kind != MemoryOperand::Kind::Block) return false;
    const std::uint32_t alignment = m.kind == MemoryOperand::Kind::Block ? 4 : std::min<std::uint32_t>(m.length, 4);
    return (operand_address(m, pc) & (alignment - 1)) != 0;
  }
  return misaligned_fast(pc);
}

// What the alignment check needs of `m` at `pc`. Blocks, doubles and the FP transfers go word by
// word; the rest need their own size. Only the address mod 4 counts, so PC-relative literals
// (Align(PC, 4) plus a constant) are settled here once and for all.
Cpu::AlignOperand Cpu::align_operand(const MemoryOperand& m, std::uint32_t pc) {
  AlignOperand a;
  if (m.kind != MemoryOperand::Kind::Single && m.kind != MemoryOperand::Kind::Block) {
    a.state = AlignOperand::State::Never;
    return a;
  }
  const std::uint32_t alignment = m.kind == MemoryOperand::Kind::Block ? 4 : std::min<std::uint32_t>(m.length, 4);
  a.mask = static_cast<std::uint8_t>(alignment - 1);
  if (m.base < 0 || m.base > 15 || m.index == 15 || m.index > 15) {
    a.state = AlignOperand::State::Lookup;  // (no such encoding reaches here; the general path)
    return a;
  }
  std::uint32_t constant = 0;
  if (m.kind == MemoryOperand::Kind::Block) {
    constant = m.block == MemoryOperand::Block::DecrementBefore ? 0u - m.length : 0u;
    if (m.base == 15) constant += pc;
    else a.base = m.base;
  } else {
    if (m.base == 15) constant = m.align_pc ? (pc + 4) & ~3u : pc + 4;
    else if (!m.align_pc) a.base = m.base;  // (an aligned base adds nothing mod 4)
    a.index = m.index;
    a.shift = m.shift;
    a.subtract_index = m.subtract_index;
    constant += static_cast<std::uint32_t>(m.displacement);
  }
  a.offset = static_cast<std::uint8_t>(constant & 3u);
  if (a.base < 0 && a.index < 0) {
    a.state = (constant & a.mask) != 0 ? AlignOperand::State::Always : AlignOperand::State::Never;
    return a;
  }
  a.state = AlignOperand::State::Registers;
  return a;
}

const Cpu::AlignOperand& Cpu::align_operand_at(std::uint32_t pc) {
  if (align_operands_.empty()) align_operands_.resize(kFlashSize / 2);
  AlignOperand& a = align_operands_[pc >> 1];
  if (a.state == AlignOperand::State::Undecoded) a = align_operand(operand_at(pc), pc);
  return a;
}

bool Cpu::misaligned_fast(std::uint32_t pc) {
  const AlignOperand& a = align_operand_at(pc);
  switch (a.state) {
    case AlignOperand::State::Never: return false;
    case AlignOperand::State::Always: return true;
    case AlignOperand::State::Lookup: {
      const MemoryOperand& m = operand_at(pc);
      return (operand_address(m, pc) & a.mask) != 0;
    }
    default: break;
  }
  // r0-r14 are plain engine registers (SP reads the banked one in use).
  std::uint32_t address = a.offset;
  if (a.base >= 0) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, engine::kCoreRegs[a.base], &v);
    address += v;
  }
  if (a.index >= 0) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, engine::kCoreRegs[a.index], &v);
    address = a.subtract_index ? address - (v << a.shift) : address + (v << a.shift);
  }
  return (address & a.mask) != 0;
}

// Block mode: whether any instruction the block checks at its entry would fault. Their base and
// index registers are not written before them in the block (sum_block), so the registers at the
// entry are the ones they see.
bool Cpu::block_misaligned(const BlockCost& b) {
  for (std::uint32_t i = b.align_first; i < b.align_first + b.align_count; ++i)
    if (misaligned_fast(align_sites_[i])) return true;
  return false;
}

}  // namespace boardsim
