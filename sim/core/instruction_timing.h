// Static facts about one Thumb instruction that the core's clock needs: its size, its cycle cost
// when it does not branch, and whether it needs attention at run time (a data-dependent divide,
// an FP instruction that must check CPACR, a countdown loop or a branch to itself).
//
// Cycle costs, after the Cortex-M4 instruction timings (P, the pipeline refill of a taken branch,
// is charged by the core when the next instruction is not the sequential one, and is 1 cycle):
//   most data processing, MOV, compare, shift, extend, bitfield, IT, NOP, CPS, B/BL/BX/CBZ ... 1
//   MUL, MLA, MLS, SMULL/UMULL/SMLAL/UMLAL (single-cycle 32x32 multiplier on the M4)         1
//   SDIV/UDIV: 2 + (quotient bits + 2) / 3, at most 12 (early termination rule)          2-12
//   STR/STRB/STRH with an immediate offset and no write-back (through the write buffer)      1
//     ... followed at once by an instruction that needs the data bus (load, store, LDM ...)   2
//   LDR/LDRB/LDRH/LDRSB/LDRSH, other stores, LDREX/STREX, literal loads (no pipelining)      2
//   LDRD/STRD                                                                             3
//   LDM/STM/PUSH/POP with N registers                                                  1 + N
//   TBB/TBH                                                                               2
//   MRS 2, MSR 2, DMB/DSB 2, ISB 2 (+ refill)
//   VFP: VADD/VSUB/VMUL/VNEG/VABS/VCMP/VCVT/VMOV/VMRS/VMSR 1; VMLA/VMLS/VNMLA/VNMLS/VFMA/VFMS
//        3; VDIV/VSQRT 14; VLDR/VSTR 2; VLDM/VSTM/VPUSH/VPOP 1 + N words
//   anything capstone cannot decode                                                       1
// Exception entry costs 12 cycles, exception return 10 and tail-chaining 6 (charged by the core).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/thumb_disassembler.h"

namespace boardsim {

struct InstructionInfo {
  enum Flag : std::uint8_t {
    kLoopHead = 1 << 0,    // `subs rN, #1` followed by `bne` (or `bhi`) back to it
    kSelfBranch = 1 << 1,  // unconditional branch to its own address
    kDivide = 1 << 2,      // SDIV/UDIV: cost depends on the operands
    kFloat = 1 << 3,       // coprocessor 10/11 instruction: needs CPACR access
    kSleep = 1 << 4,       // WFI/WFE: the core sleeps until an event
    kWaitForEvent = 1 << 5,  // WFE (with kSleep): the event register decides
    kSendEvent = 1 << 6,   // SEV: sets the event register
    kMaskWrite = 1 << 7,   // MSR/CPS: may change PRIMASK, BASEPRI, FAULTMASK or CONTROL
  };
  // The alignment an access needs (ARMv7-M): LDM/STM, LDRD/STRD, the exclusive accesses and the FP
  // loads and stores always fault unaligned; the other word and halfword loads and stores only
  // under CCR.UNALIGN_TRP. Accesses based on SP (always word aligned here) are left out.
  enum class Alignment : std::uint8_t { None, Always, Trap };
  std::uint8_t size = 2;    // bytes
  std::uint8_t cycles = 1;  // cost without the refill of a taken branch
  std::uint8_t flags = 0;
  Alignment alignment = Alignment::None;
  std::uint8_t reg = 0;      // kLoopHead: counter register; kDivide: dividend register (0-12, 13 SP ...)
  std::uint8_t reg2 = 0;     // kDivide: divisor register
  bool is_signed = false;    // kDivide: SDIV
  bool stops_at_zero = false;  // kLoopHead closed by `bhi`: a counter of 0 makes one pass, not 2^32
  std::uint8_t it_count = 0;  // IT: how many instructions the block covers (1-4)
  bool valid = false;        // capstone decoded it
};

class InstructionDecoder {
 public:

  // Decodes the instruction at `address` from `code` (the bytes from `address` on, `available` of
  // them). Looks at the following instruction too, to recognise the countdown loop.
  InstructionInfo decode(const std::uint8_t* code, std::size_t available, std::uint32_t address) const;

 private:
  ThumbDisassembler disassembler_;
};

// Cycles of an SDIV/UDIV with these operands, under the rule in the table above.
unsigned divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed);

// Whether the code at `code` is a three-instruction poll loop: a load from [rN, #imm] into rT, one
// test of rT that writes nothing but rT or the flags (LSLS/LSRS rT, rT, #n; TST rT, rM; CMP rT,
// #imm), and a conditional branch back to the load. While the load returns the same value, every
// pass does exactly the same.
bool is_poll_loop(const std::uint8_t* code, std::size_t available);

// A poll loop's three instructions (is_poll_loop) taken apart, for a pass worked out on the host.
struct PollLoop {
  enum class Test : std::uint8_t { Lsl, Lsr, Tst, Cmp };
  unsigned rt = 0, rn = 0, rm = 0;  // rm: TST's second register
  std::uint32_t offset = 0;         // of the load, in bytes
  unsigned size = 4;                // of the load
  Test test = Test::Lsl;
  std::uint32_t operand = 0;        // the shift amount or CMP's immediate
  unsigned condition = 0;           // of the branch back
  bool reads_prior_flags = false;   // the branch reads a flag the test leaves as it was
};
std::optional<PollLoop> decode_poll_loop(const std::uint8_t* code, std::size_t available);
// One pass on the value the load read: rT and N, Z, C, V (bits 31-28) after the test, and whether
// the branch goes back to the load. `nzcv` holds the flags before (the test leaves some of them),
// `rm` TST's second operand (ignored when it is rT itself).
struct PollPass {
  std::uint32_t rt = 0, nzcv = 0;
  bool again = false;
};
PollPass poll_pass(const PollLoop& loop, std::uint32_t loaded, std::uint32_t rm, std::uint32_t nzcv);

// Whether the halfword(s) encode a coprocessor 10/11 (floating-point) instruction.
bool is_fp_instruction(std::uint16_t first, std::uint16_t second);

}  // namespace boardsim
