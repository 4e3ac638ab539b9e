/*
 * Turns Thumb code bytes into the facts a cycle-counting core needs, and computes on the host what
 * depends on register values. InstructionDecoder::decode disassembles an instruction and its
 * successor with capstone and passes them to helpers for cost, alignment and branch shape. The
 * successor decides whether a buffered store costs a second cycle and whether a decrement heads a
 * countdown loop. A divide gets its floor cost there, and divide_cycles gives the real one from
 * the operands. Poll loops take a separate path without capstone: decode_poll_loop checks the raw
 * halfwords, and poll_pass relies on those checks when it computes one pass.
 */
#include "core/instruction_timing.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace boardsim {
namespace {

// Register number 0-15 of a capstone ARM register, or 16 for anything else.
std::uint8_t core_register(unsigned reg) {
  // The subtraction relies on capstone numbering R0 to R12 consecutively. SP, LR and PC lie
  // outside that run in its enum, so they are mapped one by one.
  if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return static_cast<std::uint8_t>(reg - ARM_REG_R0);
  if (reg == ARM_REG_SP) return 13;
  if (reg == ARM_REG_LR) return 14;
  if (reg == ARM_REG_PC) return 15;
  return 16;
}

// Words moved by a register-list instruction (a D register moves two).
unsigned list_words(const cs_arm& arm, unsigned first) {
  // `first` skips the base register of LDM-style operands, which is not transferred. For `vpush
  // {d8, d9}` with `first` 0 the sum is 4, so base_cycles charges 5.
  unsigned words = 0;
  for (unsigned i = first; i < arm.op_count; ++i) {
    if (arm.operands[i].type != ARM_OP_REG) continue;
    const unsigned r = arm.operands[i].reg;
    words += (r >= ARM_REG_D0 && r <= ARM_REG_D31) ? 2 : 1;
  }
  return words;
}

// A single store with an immediate offset (no index register, no write-back) hands its data to
// the write buffer and retires in one cycle; the bus transfer overlaps the next instruction.
bool store_through_write_buffer(const cs_arm& arm) {
  if (arm.writeback) return false;
  for (unsigned i = 0; i < arm.op_count; ++i)
    if (arm.operands[i].type == ARM_OP_MEM) return arm.operands[i].mem.index == ARM_REG_INVALID;
  return false;
}

// Whether an instruction uses the data bus in its first cycle, so that a buffered store before
// it has to drain first.
bool waits_for_data_bus(unsigned id) {
  switch (id) {
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
    case ARM_INS_LDRD: case ARM_INS_LDRT: case ARM_INS_LDRBT: case ARM_INS_LDRHT: case ARM_INS_LDRSBT:
    case ARM_INS_LDRSHT: case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH:
    case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH: case ARM_INS_STRD: case ARM_INS_STRT:
    case ARM_INS_STRBT: case ARM_INS_STRHT: case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH:
    case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM: case ARM_INS_STMDB:
    case ARM_INS_PUSH: case ARM_INS_POP: case ARM_INS_TBB: case ARM_INS_TBH:
    case ARM_INS_VLDR: case ARM_INS_VSTR: case ARM_INS_VLDMIA: case ARM_INS_VLDMDB:
    case ARM_INS_VSTMIA: case ARM_INS_VSTMDB: case ARM_INS_VPUSH: case ARM_INS_VPOP:
      return true;
    default:
      return false;
  }
}

std::uint8_t base_cycles(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  switch (insn.id) {
    // This is the floor, reached with a zero quotient or divisor. decode sets kDivide so that the
    // caller can get the real cost from divide_cycles once the operands are known.
    case ARM_INS_SDIV: case ARM_INS_UDIV: return 2;
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
    case ARM_INS_LDRT: case ARM_INS_LDRBT: case ARM_INS_LDRHT: case ARM_INS_LDRSBT: case ARM_INS_LDRSHT:
    case ARM_INS_STRT: case ARM_INS_STRBT: case ARM_INS_STRHT:
    case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH:
    case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH:
      return 2;
    case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH:
      // The 1 is provisional: decode raises it to 2 when the next instruction needs the data bus.
      return store_through_write_buffer(arm) ? 1 : 2;
    case ARM_INS_LDRD: case ARM_INS_STRD: return 3;
    case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM: case ARM_INS_STMDB:
      return static_cast<std::uint8_t>(1 + list_words(arm, 1));
    case ARM_INS_PUSH: case ARM_INS_POP: return static_cast<std::uint8_t>(1 + list_words(arm, 0));
    case ARM_INS_TBB: case ARM_INS_TBH: return 2;
    case ARM_INS_MRS: case ARM_INS_MSR: return 2;
    case ARM_INS_DMB: case ARM_INS_DSB: case ARM_INS_ISB: return 2;
    case ARM_INS_VMLA: case ARM_INS_VMLS: case ARM_INS_VNMLA: case ARM_INS_VNMLS:
    case ARM_INS_VFMA: case ARM_INS_VFMS: case ARM_INS_VFNMA: case ARM_INS_VFNMS:
      return 3;
    case ARM_INS_VDIV: case ARM_INS_VSQRT: return 14;
    case ARM_INS_VLDR: case ARM_INS_VSTR: return 2;
    case ARM_INS_VLDMIA: case ARM_INS_VLDMDB: case ARM_INS_VSTMIA: case ARM_INS_VSTMDB:
      return static_cast<std::uint8_t>(1 + list_words(arm, 1));
    case ARM_INS_VPUSH: case ARM_INS_VPOP: return static_cast<std::uint8_t>(1 + list_words(arm, 0));
    default: return 1;
  }
}

// Works in two steps: the instruction class picks the rule, then a plain SP base cancels it. An SP
// base with an index register keeps the rule, since the index can make the address unaligned.
InstructionInfo::Alignment alignment_rule(const cs_insn& insn) {
  using A = InstructionInfo::Alignment;
  const cs_arm& arm = insn.detail->arm;
  A rule = A::None;
  switch (insn.id) {
    case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM: case ARM_INS_STMDB:
    case ARM_INS_LDRD: case ARM_INS_STRD: case ARM_INS_LDREX: case ARM_INS_LDREXH: case ARM_INS_STREX:
    case ARM_INS_STREXH: case ARM_INS_VLDR: case ARM_INS_VSTR: case ARM_INS_VLDMIA: case ARM_INS_VLDMDB:
    case ARM_INS_VSTMIA: case ARM_INS_VSTMDB:
      rule = A::Always;
      break;
    case ARM_INS_LDR: case ARM_INS_STR: case ARM_INS_LDRH: case ARM_INS_LDRSH: case ARM_INS_STRH:
    case ARM_INS_LDRT: case ARM_INS_STRT: case ARM_INS_LDRHT: case ARM_INS_LDRSHT: case ARM_INS_STRHT:
    case ARM_INS_TBH:
      rule = A::Trap;
      break;
    default:
      // Byte accesses also end here, as they have no alignment to break.
      return A::None;  // PUSH/POP/VPUSH/VPOP work on SP
  }
  for (unsigned i = 0; i < arm.op_count; ++i) {
    const cs_arm_op& op = arm.operands[i];
    if (op.type == ARM_OP_MEM) return op.mem.base == ARM_REG_SP && op.mem.index == ARM_REG_INVALID ? A::None : rule;
  }
  // The block transfers name their base as the first operand.
  return arm.op_count > 0 && arm.operands[0].type == ARM_OP_REG && arm.operands[0].reg == ARM_REG_SP ? A::None : rule;
}

bool is_unconditional(const cs_arm& arm) { return arm.cc == ARM_CC_AL || arm.cc == ARM_CC_INVALID; }

std::optional<std::uint32_t> branch_target(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  // Other branches such as BL, BX and CBZ yield nothing. The immediate is compared with absolute
  // addresses in decode, so cs_disasm has to be given the instruction's real address.
  if (insn.id != ARM_INS_B || arm.op_count != 1 || arm.operands[0].type != ARM_OP_IMM) return std::nullopt;
  return static_cast<std::uint32_t>(arm.operands[0].imm);
}

// `subs rN, #1` or `subs rN, rN, #1`, rN one of r0-r12.
std::optional<std::uint8_t> decrement_register(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  // The closing branch tests the flags, so a SUB that leaves them alone cannot drive the loop. The
  // size check restricts the match to the 16-bit encoding.
  if (insn.id != ARM_INS_SUB || !arm.update_flags || insn.size != 2) return std::nullopt;
  if (arm.op_count < 2 || arm.operands[0].type != ARM_OP_REG) return std::nullopt;
  const std::uint8_t rd = core_register(arm.operands[0].reg);
  // Rejects SP, LR and PC as well as the 16 that core_register returns for anything else.
  if (rd > 12) return std::nullopt;
  const cs_arm_op& imm = arm.operands[arm.op_count - 1];
  if (imm.type != ARM_OP_IMM || imm.imm != 1) return std::nullopt;
  // In the three-operand form the source must be the destination: `subs r0, r1, #1` computes the
  // same value on each pass and counts nothing down.
  if (arm.op_count == 3 && (arm.operands[1].type != ARM_OP_REG || core_register(arm.operands[1].reg) != rd))
    return std::nullopt;
  if (arm.op_count > 3) return std::nullopt;
  return rd;
}

}  // namespace

namespace {

constexpr std::uint32_t kFlagN = 1u << 31, kFlagZ = 1u << 30, kFlagC = 1u << 29, kFlagV = 1u << 28;

// The flags a test sets, and those a condition reads (ARMv7-M's condition table).
std::uint32_t flags_set(PollLoop::Test test) {
  switch (test) {
    case PollLoop::Test::Tst: return kFlagN | kFlagZ;  // no shift: C stays
    case PollLoop::Test::Cmp: return kFlagN | kFlagZ | kFlagC | kFlagV;
    default: return kFlagN | kFlagZ | kFlagC;  // a shift by 1-31 leaves V
  }
}

// Conditions come in pairs that differ in bit 0 and read the same flags, so the upper three bits
// index the table. HI (8) and LS (9) both give entry 4, C and Z. The condition must be below 14,
// which decode_poll_loop checks before it calls this.
std::uint32_t flags_read(unsigned condition) {
  static constexpr std::uint32_t kRead[7] = {kFlagZ, kFlagC, kFlagN, kFlagV, kFlagC | kFlagZ, kFlagN | kFlagV,
                                             kFlagN | kFlagZ | kFlagV};
  return kRead[(condition >> 1) & 7];
}

bool condition_holds(unsigned condition, std::uint32_t nzcv) {
  const bool n = nzcv & kFlagN, z = nzcv & kFlagZ, c = nzcv & kFlagC, v = nzcv & kFlagV;
  bool holds = false;
  switch (condition >> 1) {
    case 0: holds = z; break;            // EQ / NE
    case 1: holds = c; break;            // CS / CC
    case 2: holds = n; break;            // MI / PL
    case 3: holds = v; break;            // VS / VC
    case 4: holds = c && !z; break;      // HI / LS
    case 5: holds = n == v; break;       // GE / LT
    default: holds = !z && n == v; break;  // GT / LE
  }
  // An odd condition is the inverse of the even one before it: NE (1) evaluates Z as EQ does and
  // then negates it.
  return (condition & 1) ? !holds : holds;
}

}  // namespace

std::optional<PollLoop> decode_poll_loop(const std::uint8_t* code, std::size_t available) {
  // Three 16-bit instructions take six bytes; with fewer, the reads below would run past the
  // buffer.
  if (available < 6) return std::nullopt;
  const auto half = [code](unsigned i) { return static_cast<std::uint16_t>(code[2 * i] | code[2 * i + 1] << 8); };
  const std::uint16_t load = half(0), test = half(1), branch = half(2);
  PollLoop loop;
  // LDR/LDRB/LDRH rT, [rN, #imm5] (16-bit forms), with rN unchanged by the loop.
  switch (load & 0xF800) {
    case 0x6800: loop.size = 4; break;
    case 0x7800: loop.size = 1; break;
    case 0x8800: loop.size = 2; break;
    default: return std::nullopt;
  }
  loop.rt = load & 7;
  loop.rn = (load >> 3) & 7;
  // The encoded offset counts in units of the access size. 0x6841, `ldr r1, [r0, #4]`, holds 1 in
  // this field, and 1 * 4 gives 4 bytes.
  loop.offset = ((load >> 6) & 0x1F) * loop.size;
  // A load into its own base register would change the address for the next pass, so the passes
  // would not be alike.
  if (loop.rt == loop.rn) return std::nullopt;
  const unsigned rt = loop.rt;
  // Bit 11 separates LSRS from LSLS, and both register fields must name rT. A zero amount is
  // refused because it means a plain move for LSLS and a shift by 32 for LSRS. 0x07C9 is `lsls r1,
  // r1, #31`, which moves bit 0 into N.
  if ((test & 0xF000) == 0x0000 && (test & 0x07C0) != 0 && (test & 7) == rt && ((test >> 3) & 7) == rt) {
    loop.test = (test & 0x0800) ? PollLoop::Test::Lsr : PollLoop::Test::Lsl;  // LSLS/LSRS rT, rT, #1-31
    loop.operand = (test >> 6) & 0x1F;
  } else if ((test & 0xFFC0) == 0x4200 && (test & 7) == rt) {
    loop.test = PollLoop::Test::Tst;
    loop.rm = (test >> 3) & 7;
  } else if ((test & 0xF800) == 0x2800 && ((test >> 8) & 7) == rt) {
    loop.test = PollLoop::Test::Cmp;
    loop.operand = test & 0xFF;
  } else {
    return std::nullopt;
  }
  // B<cond> back to the load: target = branch address + 4 + imm8 * 2 = the load's address.
  loop.condition = (branch >> 8) & 0xF;
  // In this encoding group condition 0xE is the undefined instruction and 0xF is SVC, so neither
  // is a branch.
  if ((branch & 0xF000) != 0xD000 || loop.condition >= 0xE) return std::nullopt;
  // The low byte is a signed halfword count. The branch sits 4 bytes after the load and PC reads 4
  // further on, so the offset must be -8: the byte 0xFC is -4, times 2.
  const int offset = static_cast<std::int8_t>(branch & 0xFF) * 2;
  if (4 + 4 + offset != 0) return std::nullopt;
  // TST followed by a branch on C is such a case, as is a shift followed by GE, which reads V. CMP
  // sets all four flags, so it never is.
  loop.reads_prior_flags = (flags_read(loop.condition) & ~flags_set(loop.test)) != 0;
  return loop;
}

bool is_poll_loop(const std::uint8_t* code, std::size_t available) {
  return decode_poll_loop(code, available).has_value();
}

// Expects a loop accepted by decode_poll_loop: a shift amount outside 1 to 31 would make the host
// shifts below undefined.
PollPass poll_pass(const PollLoop& loop, std::uint32_t loaded, std::uint32_t rm, std::uint32_t nzcv) {
  std::uint32_t result = loaded;
  // Starting from the old flags lets C and V pass through the tests that do not touch them.
  bool carry = nzcv & kFlagC, overflow = nzcv & kFlagV;
  const unsigned n = loop.operand;
  switch (loop.test) {
    case PollLoop::Test::Lsl:  // LSLS #1-31
      // Carry is the last bit shifted out. Shifting 0x80000000 left by 1 gives carry 1 and a zero
      // result, so Z is set as well.
      carry = (loaded >> (32 - n)) & 1u;
      result = loaded << n;
      break;
    case PollLoop::Test::Lsr:  // LSRS #1-31 (#32 is encoded as 0, which the loop does not take)
      carry = (loaded >> (n - 1)) & 1u;
      result = loaded >> n;
      break;
    // When both operands are rT, the load has just replaced the register, so the caller's `rm`
    // would be the stale value.
    case PollLoop::Test::Tst: result = loaded & (loop.rm == loop.rt ? loaded : rm); break;
    case PollLoop::Test::Cmp: {
      const std::uint32_t difference = loaded - n;
      // ARM's carry after a compare means no borrow, the opposite of a borrow flag. Signed
      // overflow needs operands of different sign and a result whose sign differs from the loaded
      // value's: 0x80000000 - 1 = 0x7FFFFFFF sets V.
      carry = loaded >= n;
      overflow = ((loaded ^ n) & (loaded ^ difference)) >> 31;
      result = difference;
      break;
    }
  }
  PollPass pass;
  // TST and CMP leave rT as loaded, while the shifts write their result back to it.
  pass.rt = (loop.test == PollLoop::Test::Tst || loop.test == PollLoop::Test::Cmp) ? loaded : result;
  pass.nzcv = (result & kFlagN) | (result == 0 ? kFlagZ : 0) | (carry ? kFlagC : 0) | (overflow ? kFlagV : 0);
  pass.again = condition_holds(loop.condition, pass.nzcv);
  return pass;
}

// Bits 11 to 9 of the second halfword must be 101, which matches coprocessors 10 and 11; bit 8,
// which tells them apart, is ignored.
bool is_fp_instruction(std::uint16_t first, std::uint16_t second) {
  return (first & 0xEC00) == 0xEC00 && (second & 0x0E00) == 0x0A00;
}

unsigned divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed) {
  // Has to come before the host division below, which is undefined for a zero divisor.
  if (divisor == 0) return 2;
  if (is_signed) {
    // Negating in unsigned arithmetic keeps 0x80000000 as 0x80000000, its correct magnitude, where
    // a signed negation would overflow.
    const auto magnitude = [](std::uint32_t v) {
      return static_cast<std::int32_t>(v) < 0 ? ~v + 1 : v;
    };
    dividend = magnitude(dividend);
    divisor = magnitude(divisor);
  }
  const unsigned quotient_bits = 32 - static_cast<unsigned>(std::countl_zero(dividend / divisor));
  // For 100 / 7 the quotient 14 has 4 bits, giving 2 + 6 / 3 = 4 cycles. A 32-bit quotient gives 2
  // + 34 / 3 = 13, which the cap brings to 12.
  return std::min(12u, 2 + (quotient_bits + 2) / 3);
}

InstructionInfo InstructionDecoder::decode(const std::uint8_t* code, std::size_t available,
                                           std::uint32_t address) const {
  InstructionInfo info;
  if (available < 2) return info;
  const std::uint16_t first = static_cast<std::uint16_t>(code[0] | code[1] << 8);
  // The size and the FP flag come from the raw bits before capstone runs, so they are also filled
  // in for an instruction it cannot decode.
  const bool wide = (first & 0xF800) >= 0xE800;
  info.size = wide ? 4 : 2;
  if (wide && available >= 4 && is_fp_instruction(first, static_cast<std::uint16_t>(code[2] | code[3] << 8)))
    info.flags |= InstructionInfo::kFloat;

  cs_insn* insn = nullptr;
  // Eight bytes hold two instructions of the longest form. A count of 1 is normal, for instance at
  // the end of the buffer, so insn[1] may be read only when count is 2.
  const std::size_t count =
      cs_disasm(disassembler_.handle(), code, std::min<std::size_t>(available, 8), address, 2, &insn);
  if (count == 0) return info;
  info.valid = true;
  info.size = static_cast<std::uint8_t>(insn[0].size);
  info.cycles = base_cycles(insn[0]);
  // The buffered store's transfer cannot overlap a following access: it costs its second cycle.
  if (info.cycles == 1 && count == 2 && store_through_write_buffer(insn[0].detail->arm) &&
      (insn[0].id == ARM_INS_STR || insn[0].id == ARM_INS_STRB || insn[0].id == ARM_INS_STRH) &&
      waits_for_data_bus(insn[1].id))
    info.cycles = 2;

  const cs_arm& arm = insn[0].detail->arm;
  info.alignment = alignment_rule(insn[0]);
  // The mnemonic's length gives the block size: "it" covers 1 instruction and "ittte" covers 4.
  if (insn[0].id == ARM_INS_IT)
    info.it_count = static_cast<std::uint8_t>(std::clamp<std::size_t>(std::strlen(insn[0].mnemonic), 2, 5) - 1);
  if (const auto target = branch_target(insn[0]); target && *target == address && is_unconditional(arm))
    info.flags |= InstructionInfo::kSelfBranch;
  if (insn[0].id == ARM_INS_WFI || insn[0].id == ARM_INS_WFE) info.flags |= InstructionInfo::kSleep;
  if (insn[0].id == ARM_INS_WFE) info.flags |= InstructionInfo::kWaitForEvent;
  if (insn[0].id == ARM_INS_SEV) info.flags |= InstructionInfo::kSendEvent;
  if (insn[0].id == ARM_INS_MSR || insn[0].id == ARM_INS_CPS) info.flags |= InstructionInfo::kMaskWrite;
  if ((insn[0].id == ARM_INS_SDIV || insn[0].id == ARM_INS_UDIV) && arm.op_count == 3) {
    info.flags |= InstructionInfo::kDivide;
    info.reg = core_register(arm.operands[1].reg);
    info.reg2 = core_register(arm.operands[2].reg);
    info.is_signed = insn[0].id == ARM_INS_SDIV;
  }
  // `reg` is shared with the divide case above, but one instruction cannot be both a SUB and a
  // divide.
  if (const auto counter = decrement_register(insn[0]); counter && count == 2) {
    const auto back = branch_target(insn[1]);
    const arm_cc cc = insn[1].detail->arm.cc;
    if (back && *back == address && (cc == ARM_CC_NE || cc == ARM_CC_HI)) {
      info.flags |= InstructionInfo::kLoopHead;
      info.reg = *counter;
      // With N = 0 the decrement borrows and clears C, so `bhi` falls through after one pass,
      // while `bne` sees 0xFFFFFFFF and carries on.
      info.stops_at_zero = cc == ARM_CC_HI;  // same passes as bne for N > 0; one for 0
    }
  }
  // Releases both instructions with their details, so nothing in `info` may point into them.
  cs_free(insn, count);
  return info;
}

}  // namespace boardsim
