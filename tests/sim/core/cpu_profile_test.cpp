// Profiles in stepped mode of functions whose first instruction is a countdown loop, in the
// layouts where skipping the per-pass entry check could go wrong.
#include <gtest/gtest.h>

#include "support/core_support.h"

namespace boardsim::testing {
namespace {

struct Figures {
  std::uint64_t calls, cycles, instructions, gap_cycles;
  bool operator==(const Figures&) const = default;
};

Figures profile_of(const ElfImage& image, bool accelerate, const std::string& function) {
  CoreRig rig(image, accelerate);
  rig.cpu.add_profile(rig.symbol(function));
  EXPECT_TRUE(rig.run_to("done"));
  const CallProfile* p = rig.cpu.profile(rig.symbol(function));
  return {p->calls, p->cycles.total, p->instructions.total, p->gap_cycles.total};
}

// The loop is left and the entry taken again with a lower SP before any return: a second call.
class ReenteredLoopEntry : public ::testing::TestWithParam<const char*> {};

TEST_P(ReenteredLoopEntry, CountsTheInnerCallAsSteppingAndAccelerationAgree) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  const ElfImage image = assemble(std::string(R"(
FUNC reset
  movs r4, #2
  movs r0, #5
  bl delay
  nop
FUNC done
  b done
FUNC delay
0:
  subs r0, #1
  )") + GetParam() + R"( 0b
  subs r4, #1
  beq 1f
  push {r4}
  movs r0, #5
  b delay
1:
  bx lr
)");
  const Figures stepped = profile_of(image, false, "delay");
  EXPECT_EQ(stepped.calls, 1u);  // the inner call returns; the outer one sees a lower SP
  EXPECT_EQ(stepped, profile_of(image, true, "delay"));
}

INSTANTIATE_TEST_SUITE_P(NarrowAndWideBranch, ReenteredLoopEntry, ::testing::Values("bne.n", "bne.w"));

TEST(SteppedProfile, LoopEntryRightAfterItsCallReturnsOnEveryPass) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  const ElfImage image = assemble(R"(
FUNC reset
  movs r0, #3
  bl delay
FUNC delay
0:
  subs r0, #1
  bne.n 0b
FUNC done
  b done
)");
  // LR is the entry itself: passes 2 and 3 each complete a call (subs 1, bne 1 + refill) and
  // start the next at once; the call of the last pass never returns.
  const Figures stepped = profile_of(image, false, "delay");
  EXPECT_EQ(stepped, (Figures{2, 6, 4, 0}));
}

TEST(SteppedProfile, LoopFallingThroughIntoAnotherProfiledLoopAgreesWithAcceleration) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  const ElfImage image = assemble(R"(
FUNC reset
  movs r5, #3
again:
  movs r0, #40
  bl first
  subs r5, #1
  bne again
FUNC done
  b done
FUNC first
0:
  subs r0, #1
  bne.n 0b
FUNC second
  movs r0, #7
1:
  subs r0, #1
  bne.n 1b
  bx lr
)");
  for (const char* function : {"first", "second"}) {
    const Figures stepped = profile_of(image, false, function);
    EXPECT_EQ(stepped, profile_of(image, true, function)) << function;
  }
  EXPECT_EQ(profile_of(image, false, "first").calls, 3u);
}

}  // namespace
}  // namespace boardsim::testing
