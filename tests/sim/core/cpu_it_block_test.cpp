// Stops around IT blocks: the core defers a stop inside one, yet every run must end at its stop
// time whatever the guest loops on, and a run cut into slices must compute what one run does.
#include <gtest/gtest.h>

#include <chrono>

#include "support/core_support.h"

namespace boardsim::testing {
namespace {

class CpuItBlockTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

struct ItLoop {
  const char* name;
  const char* body;
};

// Loops in which every instruction is inside an IT block, as the table of decoded instructions
// marks it: the IT instruction and a branch back to it; a branch into the middle of a block,
// where the core runs with no IT state at all; a block of four conditional instructions.
const ItLoop kItLoops[] = {
    {"ItAndBranchBack", R"(
FUNC reset
  cmp r0, r0
loop:
  it eq
  beq loop
)"},
    {"BranchIntoTheBlock", R"(
FUNC reset
  cmp r0, r0
  it eq
here:
  beq here
)"},
    {"FourConditionalInstructions", R"(
FUNC reset
  movs r1, #0
  cmp r0, r0
loop:
  itttt eq
  addeq r1, r1, #1
  addeq r2, r2, #3
  subeq r3, r3, #1
  beq loop
)"},
};

TEST_P(CpuItBlockTest, EveryLoopOfItBlocksEndsAtTheStopTime) {
  for (const ItLoop& loop : kItLoops) {
    SCOPED_TRACE(loop.name);
    CoreRig rig(assemble(loop.body), GetParam());
    const auto start = std::chrono::steady_clock::now();
    for (int slice = 1; slice <= 5; ++slice) {
      const Picos until = slice * kPicosPerSecond / 1000;
      ASSERT_EQ(rig.cpu.run_until(until), Cpu::StopReason::TimeReached);
      EXPECT_GE(rig.cpu.now(), until);
      EXPECT_LT(rig.cpu.now(), until + 20 * 62'500) << "stopped far past the time";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST_P(CpuItBlockTest, SlicedRunMatchesOneRun) {
  const char* const program = R"(
FUNC reset
  movs r1, #0
  movs r2, #0
  movw r4, #5000
loop:
  ands r3, r1, #3
  cmp r3, #2
  ite lo
  addlo r2, r2, #1
  addhs r2, r2, #7
  adds r1, r1, #1
  cmp r1, r4
  it ne
  bne loop
FUNC done
  b done
)";
  CoreRig whole(assemble(program), GetParam());
  whole.run_to("done");
  CoreRig sliced(assemble(program), GetParam());
  const Picos end = whole.cpu.now();
  // Slices of 7 cycles land on every instruction of the loop in turn.
  while (sliced.cpu.now() < end) sliced.cpu.run_until(sliced.cpu.now() + 7 * 62'500);
  EXPECT_EQ(sliced.cpu.registers().r[2], whole.cpu.registers().r[2]);
  EXPECT_EQ(sliced.cpu.registers().r[2], 2500u * 1 + 2500u * 7);
  EXPECT_EQ(sliced.cpu.registers().r[1], 5000u);
}

INSTANTIATE_TEST_SUITE_P(AccelOnOff, CpuItBlockTest, ::testing::Bool());

}  // namespace
}  // namespace boardsim::testing
