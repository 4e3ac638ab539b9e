/*
 * Predicts which bytes an instruction will access, in two stages. MemoryOperandDecoder::decode
 * disassembles one instruction and reduces it to a MemoryOperand, through one helper for single
 * transfers and another for register lists. That description holds register numbers, not values,
 * and MemoryOperand::address later combines it with the registers as they stand before the
 * instruction runs. Kind None means that no access is expected, while Unknown means that the
 * access could not be described, so a caller must keep the two apart.
 */
#include "core/memory_operand.h"

#include <capstone/capstone.h>

#include <algorithm>

namespace boardsim {
namespace {

// Returns -1 for other registers, matching the "none" value of the signed base and index fields.
int core_register(unsigned reg) {
  if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return static_cast<int>(reg - ARM_REG_R0);
  if (reg == ARM_REG_SP) return 13;
  if (reg == ARM_REG_LR) return 14;
  if (reg == ARM_REG_PC) return 15;
  return -1;
}

bool is_double(unsigned reg) { return reg >= ARM_REG_D0 && reg <= ARM_REG_D31; }

// The size of one access of a single-transfer instruction, 0 if it is none.
std::uint32_t single_size(unsigned id, const cs_arm& arm) {
  switch (id) {
    case ARM_INS_LDRB: case ARM_INS_LDRSB: case ARM_INS_STRB: case ARM_INS_LDREXB: case ARM_INS_STREXB:
    case ARM_INS_LDRBT: case ARM_INS_LDRSBT: case ARM_INS_STRBT: case ARM_INS_TBB:
      return 1;
    case ARM_INS_LDRH: case ARM_INS_LDRSH: case ARM_INS_STRH: case ARM_INS_LDREXH: case ARM_INS_STREXH:
    case ARM_INS_LDRHT: case ARM_INS_LDRSHT: case ARM_INS_STRHT: case ARM_INS_TBH:
      return 2;
    case ARM_INS_LDR: case ARM_INS_STR: case ARM_INS_LDREX: case ARM_INS_STREX: case ARM_INS_LDRT:
    case ARM_INS_STRT:
      return 4;
    case ARM_INS_LDRD: case ARM_INS_STRD:
      return 8;
    case ARM_INS_VLDR: case ARM_INS_VSTR:
      // The register decides the size here: 8 bytes for a D register, 4 for an S register.
      return arm.op_count > 0 && arm.operands[0].type == ARM_OP_REG && is_double(arm.operands[0].reg) ? 8 : 4;
    default:
      return 0;
  }
}

bool is_store(unsigned id) {
  switch (id) {
    case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH: case ARM_INS_STRD: case ARM_INS_STREX:
    case ARM_INS_STREXB: case ARM_INS_STREXH: case ARM_INS_STRT: case ARM_INS_STRBT: case ARM_INS_STRHT:
    case ARM_INS_VSTR: case ARM_INS_STM: case ARM_INS_STMDB: case ARM_INS_PUSH: case ARM_INS_VPUSH:
    case ARM_INS_VSTMIA: case ARM_INS_VSTMDB:
      return true;
    default:
      return false;
  }
}

MemoryOperand single(const cs_insn& insn, std::uint32_t size) {
  const cs_arm& arm = insn.detail->arm;
  MemoryOperand m;
  // Stays Unknown until the whole operand has been understood, so the early returns below report a
  // partly filled result as unusable.
  m.kind = MemoryOperand::Kind::Unknown;
  for (int i = 0; i < arm.op_count; ++i) {
    const cs_arm_op& op = arm.operands[i];
    if (op.type != ARM_OP_MEM) continue;
    m.base = static_cast<std::int8_t>(core_register(op.mem.base));
    if (m.base < 0) return m;
    if (op.mem.index != ARM_REG_INVALID) {
      m.index = static_cast<std::int8_t>(core_register(op.mem.index));
      if (m.index < 0) return m;
      // The amount comes from the operand's LSL shift when it has one, and from capstone's
      // separate `lshift` field otherwise.
      m.shift = static_cast<std::uint8_t>(op.shift.type == ARM_SFT_LSL ? op.shift.value : op.mem.lshift);
      m.subtract_index = op.subtracted || op.mem.scale < 0;
    }
    m.displacement = op.mem.disp;
    // A literal load reads from the word-aligned PC; a table branch from the PC as it is.
    m.align_pc = m.base == 15 && insn.id != ARM_INS_TBB && insn.id != ARM_INS_TBH;
    m.kind = MemoryOperand::Kind::Single;
    m.length = size;
    m.writes = is_store(insn.id);
    m.reads = !m.writes;
    return m;
  }
  return m;
}

// Describes a register list as one contiguous range: base register, direction and total length.
// The default direction is IncrementAfter, so POP and LDM set none.
MemoryOperand block(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  MemoryOperand m;
  m.kind = MemoryOperand::Kind::Block;
  m.writes = is_store(insn.id);
  m.reads = !m.writes;
  int first_listed = 1;  // LDM/STM and the VFP blocks name the base first
  switch (insn.id) {
    case ARM_INS_PUSH: case ARM_INS_VPUSH:
      m.base = 13;
      m.block = MemoryOperand::Block::DecrementBefore;
      first_listed = 0;
      break;
    case ARM_INS_POP: case ARM_INS_VPOP:
      m.base = 13;
      first_listed = 0;
      break;
    case ARM_INS_LDMDB: case ARM_INS_STMDB: case ARM_INS_VLDMDB: case ARM_INS_VSTMDB:
      m.block = MemoryOperand::Block::DecrementBefore;
      [[fallthrough]];
    default:
      // Returns a fresh object so that the read and write flags set above do not leak into an
      // Unknown result.
      if (arm.op_count < 1 || arm.operands[0].type != ARM_OP_REG) return {MemoryOperand::Kind::Unknown};
      m.base = static_cast<std::int8_t>(core_register(arm.operands[0].reg));
      if (m.base < 0) return {MemoryOperand::Kind::Unknown};
  }
  // `push {r4-r7, lr}` lists five core registers and gives 20 bytes; a D register adds 8.
  for (int i = first_listed; i < arm.op_count; ++i)
    if (arm.operands[i].type == ARM_OP_REG) m.length += is_double(arm.operands[i].reg) ? 8 : 4;
  return m;
}

}  // namespace

std::uint32_t MemoryOperand::address(const std::array<std::uint32_t, 16>& r) const {
  // In Thumb code PC reads as the instruction's address plus 4, while r[15] holds the address
  // itself.
  auto value = [&](int reg) { return reg == 15 ? r[15] + 4 : r[static_cast<std::size_t>(reg)]; };
  if (kind == Kind::Block) {
    const std::uint32_t b = r[static_cast<std::size_t>(base)];
    // The range starts below the base: with SP at 0x20001000 and 20 bytes to push, the first byte
    // is at 0x20000FEC.
    return block == Block::DecrementBefore ? b - length : b;
  }
  std::uint32_t a = value(base);
  // The alignment must follow the +4 and precede the displacement. A literal load at 0x08000102
  // with displacement 8 gives 0x08000106, then 0x08000104, then 0x0800010C.
  if (align_pc) a &= ~3u;
  if (index >= 0) {
    const std::uint32_t offset = value(index) << shift;
    a = subtract_index ? a - offset : a + offset;
  }
  // A negative displacement becomes a large unsigned value, and the sum wraps modulo 2^32 to the
  // intended lower address.
  return a + static_cast<std::uint32_t>(displacement);
}

MemoryOperand MemoryOperandDecoder::decode(const std::uint8_t* code, std::size_t available,
                                           std::uint32_t address) const {
  cs_insn* insn = nullptr;
  const std::size_t count =
      cs_disasm(disassembler_.handle(), code, std::min<std::size_t>(available, 4), address, 1, &insn);
  // A failed decode reports Unknown instead of None, so it is not mistaken for an instruction
  // without an access.
  if (count == 0) return {MemoryOperand::Kind::Unknown};
  MemoryOperand m;
  switch (insn[0].id) {
    // Handled before the default case, whose search for a memory operand would mark these hints
    // Unknown; here the kind stays None.
    case ARM_INS_PLD: case ARM_INS_PLI:  // hints: no access
      break;
    case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM: case ARM_INS_STMDB: case ARM_INS_PUSH:
    case ARM_INS_POP: case ARM_INS_VPUSH: case ARM_INS_VPOP: case ARM_INS_VLDMIA: case ARM_INS_VLDMDB:
    case ARM_INS_VSTMIA: case ARM_INS_VSTMDB:
      m = block(insn[0]);
      break;
    default:
      if (const std::uint32_t size = single_size(insn[0].id, insn[0].detail->arm); size != 0) m = single(insn[0], size);
      else if (std::any_of(insn[0].detail->arm.operands, insn[0].detail->arm.operands + insn[0].detail->arm.op_count,
                           [](const cs_arm_op& op) { return op.type == ARM_OP_MEM; }))
        m.kind = MemoryOperand::Kind::Unknown;  // a memory operand we do not model
  }
  // `m` holds plain values copied out of the instruction, so it stays valid after this.
  cs_free(insn, count);
  return m;
}

}  // namespace boardsim
