// Instruction costs and flags from the decoder, on instructions assembled from their mnemonics.
#include <gtest/gtest.h>

#include "support/core_support.h"
#include "core/instruction_timing.h"

namespace boardsim::testing {
namespace {

// Checks the static cost model: short snippets are assembled, and the decoder's size, cycles and
// flags for the first instruction are compared with a table. The decoder can also look at what
// follows, so some snippets carry a second instruction that changes the answer. Division cost
// depends on the operand values, so the decoder is expected to report only the minimum, and
// divide_cycles is tested separately with real operands. That last suite needs no toolchain.
struct Decoded {
  const char* name;
  const char* code;  // assembled at label `here` (and following lines)
  unsigned size, cycles, flags;
};

class DecoderTest : public ::testing::TestWithParam<Decoded> {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(DecoderTest, CostAndFlags) {
  const Decoded& d = GetParam();
  // `here` is made global so that symbol_address can find it. It marks the first instruction of
  // the snippet, the only one whose figures are checked.
  const ElfImage image = assemble(std::string("FUNC reset\nhere:\n") + d.code + "\n.global here\n");
  const std::uint32_t here = *image.symbol_address("here");
  const InstructionDecoder decoder;
  // The address serves directly as an index into the flash image, which starts at address 0.
  const InstructionInfo info = decoder.decode(image.flash().data() + here, 64, here);
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.size, d.size);
  EXPECT_EQ(info.cycles, d.cycles);
  EXPECT_EQ(info.flags, d.flags);
}

using F = InstructionInfo::Flag;
// A store with an immediate offset costs 1 cycle, or 2 when the next instruction also accesses
// memory. Multiple transfers cost 1 plus one per register, so `push {r4, r5, r6, lr}` takes 5. A
// loop head needs `subs` by exactly 1 on a single register, followed by `bne` back to it; the last
// four cases each break one of these conditions. The figures for a loop head are those of the
// `subs` alone, not of a whole pass.
INSTANTIATE_TEST_SUITE_P(
    Instructions, DecoderTest,
    ::testing::Values(
        Decoded{"Move", "movs r0, #5", 2, 1, 0},
        Decoded{"LiteralLoad", "ldr r0, =0x12345678", 2, 2, 0},
        Decoded{"StoreImmediateRetiresThroughTheWriteBuffer", "str r0, [r1, #4]\n  adds r2, #1", 2, 1, 0},
        Decoded{"StoreByteToStackSlot", "strb.w r0, [sp, #3]\n  nop", 4, 1, 0},
        Decoded{"StoreThenLoadWaitsForTheBus", "str r0, [r1, #4]\n  ldr r2, [r3]", 2, 2, 0},
        Decoded{"StoreThenStoreWaitsForTheBus", "strh r0, [r1, #2]\n  str r2, [r3]", 2, 2, 0},
        Decoded{"StoreRegisterOffset", "str r0, [r1, r2]\n  nop", 2, 2, 0},
        Decoded{"StoreWithWriteBack", "str r0, [r1, #4]!\n  nop", 4, 2, 0},
        Decoded{"WideLoadPostIndex", "ldr.w r0, [r2], #4", 4, 2, 0},
        Decoded{"LoadDouble", "ldrd r0, r1, [r2]", 4, 3, 0},
        Decoded{"PushFour", "push {r4, r5, r6, lr}", 2, 5, 0},
        Decoded{"PopWithPc", "pop {r4, pc}", 2, 3, 0},
        Decoded{"LoadMultiple", "ldmia r0!, {r1, r2, r3}", 2, 4, 0},
        Decoded{"StoreMultipleWide", "stmdb sp!, {r4-r11}", 4, 9, 0},
        Decoded{"Multiply", "muls r0, r1, r0", 2, 1, 0},
        Decoded{"MultiplyAccumulate", "mla r0, r1, r2, r3", 4, 1, 0},
        Decoded{"MultiplySubtract", "mls r0, r1, r2, r3", 4, 1, 0},
        Decoded{"LongMultiply", "umull r0, r1, r2, r3", 4, 1, 0},
        Decoded{"UnsignedDivide", "udiv r2, r0, r1", 4, 2, F::kDivide},
        Decoded{"TableBranch", "tbb [pc, r0]", 4, 2, 0},
        Decoded{"Barrier", "dsb", 4, 2, 0},
        Decoded{"FloatAdd", "vadd.f32 s0, s1, s2", 4, 1, F::kFloat},
        Decoded{"FloatDivide", "vdiv.f32 s0, s1, s2", 4, 14, F::kFloat},
        Decoded{"FloatLoad", "vldr s0, [r0]", 4, 2, F::kFloat},
        Decoded{"FloatPush", "vpush {s16-s19}", 4, 5, F::kFloat},
        Decoded{"FloatStatusMove", "vmrs APSR_nzcv, fpscr", 4, 1, F::kFloat},
        Decoded{"BranchToSelf", "1: b 1b", 2, 1, F::kSelfBranch},
        Decoded{"WideBranchToSelf", "1: b.w 1b", 4, 1, F::kSelfBranch},
        Decoded{"ConditionalToSelfIsNoPark", "1: bne 1b", 2, 1, 0},
        Decoded{"WaitForInterrupt", "wfi", 2, 1, F::kSleep},
        Decoded{"CountdownLoop", "1: subs r0, #1\n  bne 1b", 2, 1, F::kLoopHead},
        Decoded{"CountdownLoopThreeOperand", "1: subs r3, r3, #1\n  bne 1b", 2, 1, F::kLoopHead},
        Decoded{"CountdownLoopWideBranch", "1: subs r2, #1\n  bne.w 1b", 2, 1, F::kLoopHead},
        Decoded{"StepOfTwoIsNoLoop", "1: subs r0, #2\n  bne 1b", 2, 1, 0},
        Decoded{"EqualBranchIsNoLoop", "1: subs r0, #1\n  beq 1b", 2, 1, 0},
        Decoded{"BranchElsewhereIsNoLoop", "subs r0, #1\n  bne 2f\n  nop\n2: nop", 2, 1, 0},
        Decoded{"OtherRegistersIsNoLoop", "1: subs r0, r1, #1\n  bne 1b", 2, 1, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The operand fields change meaning with the instruction: for a loop head reg is the counter, and
// for a divide reg is the dividend and reg2 the divisor. `itte` governs three instructions, hence
// a count of 3.
TEST(DecoderDetails, LoopHeadNamesItsCounterAndItBlocksTheirLength) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  const ElfImage image = assemble(R"(
FUNC reset
loop:
  subs r7, r7, #1
  bne loop
block:
  itte ne
  movne r0, #1
  movne r1, #1
  moveq r2, #1
divide:
  sdiv r4, r5, r6
.global loop, block, divide
)");
  const InstructionDecoder decoder;
  // The symbol lookup is dereferenced unchecked, so a label passed here has to be in the `.global`
  // list of the program.
  const auto at = [&](const char* name) {
    const std::uint32_t a = *image.symbol_address(name);
    return decoder.decode(image.flash().data() + a, 64, a);
  };
  EXPECT_EQ(at("loop").reg, 7);
  EXPECT_EQ(at("block").it_count, 3);
  const InstructionInfo div = at("divide");
  EXPECT_EQ(div.reg, 5);
  EXPECT_EQ(div.reg2, 6);
  EXPECT_TRUE(div.is_signed);
}

struct DivideCase {
  std::uint32_t dividend, divisor;
  bool is_signed;
  unsigned cycles;
};

// A plain parameterized test without the toolchain check, as it calls divide_cycles directly and
// assembles nothing.
class DivideCycles : public ::testing::TestWithParam<DivideCase> {};

TEST_P(DivideCycles, GrowWithTheQuotient) {
  const DivideCase& c = GetParam();
  EXPECT_EQ(divide_cycles(c.dividend, c.divisor, c.is_signed), c.cycles);
}

// The cost follows the number of bits in the quotient: 1000 / 3 = 333 needs 9 bits and takes 5
// cycles. Signed operands count by magnitude, so -1000 / 3 costs the same. The last case divides
// the most negative value by -1; its quotient of 2^31 does not fit a signed 32-bit integer, yet it
// must cost the capped 12 cycles.
INSTANTIATE_TEST_SUITE_P(
    Operands, DivideCycles,
    ::testing::Values(DivideCase{5, 0, false, 2},              // divide by zero ends at once
                      DivideCase{5, 10, false, 2},             // quotient 0
                      DivideCase{1, 1, false, 3},              // 1 quotient bit
                      DivideCase{1000, 3, false, 5},           // 9 bits
                      DivideCase{0xFFFF'FFFF, 1, false, 12},   // 32 bits, capped
                      DivideCase{static_cast<std::uint32_t>(-1000), 3, true, 5},
                      DivideCase{0x8000'0000, 0xFFFF'FFFF, true, 12}));

}  // namespace
}  // namespace boardsim::testing
