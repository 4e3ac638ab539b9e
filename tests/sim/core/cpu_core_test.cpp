// The core on its own: cycle clock, parking, loop acceleration, profiling, breakpoints.
#include <gtest/gtest.h>

#include "support/core_support.h"

namespace boardsim::testing {
namespace {

constexpr Picos kPeriod16 = 62'500;  // one cycle at the reset clock (PIOSC, 16 MHz)

class CpuCoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

const char* const kCountdown = R"(
FUNC reset
  movw r0, #1000
loop:
  subs r0, #1
  bne loop
FUNC done
  b done
)";

TEST_P(CpuCoreTest, CountdownLoopCostsThreeCyclesPerPass) {
  CoreRig rig(assemble(kCountdown), GetParam());
  ASSERT_TRUE(rig.run_to("done"));
  // movw 1, then 999 taken passes of 3 and a last pass of 2 (bne not taken).
  EXPECT_EQ(rig.cpu.cycles(), 1u + 999 * 3 + 2);
  EXPECT_EQ(rig.cpu.instructions(), 1u + 2 * 1000);
  EXPECT_EQ(rig.cpu.registers().r[0], 0u);
  EXPECT_EQ(rig.cpu.now(), rig.cpu.cycles() * kPeriod16);
}

TEST_P(CpuCoreTest, ParkedCoreSpinsUntilTheStopTime) {
  CoreRig rig(assemble(kCountdown), GetParam());
  ASSERT_EQ(rig.cpu.run_until(kPicosPerSecond / 1000), Cpu::StopReason::TimeReached);
  EXPECT_EQ(rig.cpu.state(), Cpu::State::Parked);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("done"));
  // Parked at cycle 3000; each pass of `b .` costs 1 + refill, so the boundaries are the even
  // cycles from there and the first at or after 16000 cycles is 16000, as stepping would give.
  EXPECT_EQ(rig.cpu.cycles(), 16'000u);
  EXPECT_EQ(rig.cpu.instructions(), 2001u + (16'000 - 3000) / 2);
  rig.cpu.run_until(2 * kPicosPerSecond / 1000 + 1);
  EXPECT_EQ(rig.cpu.cycles(), 32'002u);
}

TEST(CpuCoreAccel, CounterOfZeroRunsTwoToTheThirtyTwoPasses) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  CoreRig rig(assemble(R"(
FUNC reset
  movs r0, #0
loop:
  subs r0, #1
  bne loop
FUNC done
  b done
)"));
  ASSERT_TRUE(rig.run_to("done", 1000 * kPicosPerSecond));
  EXPECT_EQ(rig.cpu.cycles(), 1u + ((1ull << 32) - 1) * 3 + 2);
  EXPECT_EQ(rig.cpu.instructions(), 1u + 2 * (1ull << 32));
  EXPECT_GT(rig.cpu.skipped_passes(), 0u);
}

// The same countdown closed by `bhi`: N > 0 costs what bne costs, and a counter of 0 leaves after
// one pass instead of wrapping, stepped or accelerated alike.
TEST_P(CpuCoreTest, CountdownClosedByBhiStopsAtZero) {
  for (const unsigned start : {1000u, 1u, 0u}) {
    CoreRig rig(assemble(R"(
FUNC reset
  movw r0, #)" + std::to_string(start) + R"(
loop:
  subs r0, #1
  bhi loop
FUNC done
  b done
)"), GetParam());
    ASSERT_TRUE(rig.run_to("done")) << start;
    const std::uint64_t passes = start == 0 ? 1 : start;
    // movw 1, then passes - 1 taken passes of 3 and a last pass of 2 (bhi not taken).
    EXPECT_EQ(rig.cpu.cycles(), 1u + (passes - 1) * 3 + 2) << start;
    EXPECT_EQ(rig.cpu.instructions(), 1u + 2 * passes) << start;
    EXPECT_EQ(rig.cpu.registers().r[0], start == 0 ? 0xFFFFFFFFu : 0u) << start;
    if (GetParam() && start == 1000) {
      EXPECT_GT(rig.cpu.skipped_passes(), 0u);
    }
  }
}

// A program that mixes peripheral accesses with delays, run in slices with odd stop times.
const char* const kMixed = R"(
FUNC reset
  ldr r4, =0x40004000
  movs r5, #0
main_loop:
  str r5, [r4]
  adds r5, #1
  ldr r0, =1234
  bl delay
  ldr r1, [r4, #4]
  cmp r5, #20
  bne main_loop
  ldr r0, =100000
  bl delay
  ldr r0, =3
  bl delay
FUNC done
  b done
FUNC delay
  subs r0, #1
  bne delay
  bx lr
)";

struct SliceRecord {
  std::uint64_t cycles, instructions;
  std::uint32_t r0, pc;
  bool operator==(const SliceRecord&) const = default;
};

std::vector<SliceRecord> run_in_slices(CoreRig& rig) {
  std::vector<SliceRecord> out;
  Picos t = 0;
  for (int i = 0; i < 400; ++i) {
    t += 997 * kPeriod16 + 12'345 * (i % 7);  // stops that fall inside loop passes
    rig.cpu.run_until(t);
    out.push_back({rig.cpu.cycles(), rig.cpu.instructions(), rig.cpu.registers().r[0], rig.cpu.pc()});
  }
  return out;
}

TEST(CpuCoreAccel, AcceleratedRunIsIdenticalToStepping) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  const ElfImage image = assemble(kMixed);
  CoreRig stepped(image, false), accelerated(image, true);
  const auto a = run_in_slices(stepped);
  const auto b = run_in_slices(accelerated);
  EXPECT_EQ(a, b);
  EXPECT_EQ(stepped.bus.accesses, accelerated.bus.accesses);
  EXPECT_EQ(stepped.bus.accesses.size(), 40u);
  EXPECT_EQ(stepped.cpu.state(), Cpu::State::Parked);
  EXPECT_EQ(stepped.cpu.skipped_passes(), 0u);
  EXPECT_GT(accelerated.cpu.skipped_passes(), 100'000u);
  const auto ra = stepped.cpu.registers(), rb = accelerated.cpu.registers();
  EXPECT_EQ(ra.r, rb.r);
  EXPECT_EQ(ra.xpsr, rb.xpsr);
}

TEST_P(CpuCoreTest, ClockChangeRebasesTime) {
  CoreRig rig(assemble(kCountdown), GetParam());
  rig.cpu.run_until(kPicosPerSecond / 1000);  // 16000 cycles at 16 MHz
  const Picos before = rig.cpu.now();
  const std::uint64_t cycles_before = rig.cpu.cycles();
  rig.cpu.set_clock_hz(80'000'000);
  EXPECT_EQ(rig.cpu.now(), before);
  rig.cpu.run_until(before + kPicosPerSecond / 1000);
  // 80000 cycles of 12.5 ns later, rounded up to the parked loop's 2-cycle passes.
  EXPECT_EQ(rig.cpu.cycles() - cycles_before, 80'000u);
  EXPECT_EQ(rig.cpu.now(), before + 80'000 * 12'500);
}

TEST_P(CpuCoreTest, PeripheralAccessCarriesPcCycleAndTime) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r1, =0x40028000
  movs r0, #5
FUNC store
  str r0, [r1, #8]
FUNC done
  b done
)"), GetParam());
  ASSERT_TRUE(rig.run_to("done"));
  ASSERT_EQ(rig.bus.accesses.size(), 1u);
  const BusAccess& a = rig.bus.accesses[0];
  EXPECT_TRUE(a.write);
  EXPECT_EQ(a.address, 0x40028008u);
  EXPECT_EQ(a.value, 5u);
  EXPECT_EQ(a.pc, rig.symbol("store"));
  EXPECT_EQ(a.cycle, 2u + 1 + 1);  // the access completes with its instruction (a buffered store: 1)
  EXPECT_EQ(a.now, a.cycle * kPeriod16);
}

TEST_P(CpuCoreTest, ProfileCountsCyclesFromEntryToReturn) {
  CoreRig rig(assemble(R"(
FUNC reset
  movs r4, #3
again:
  mov r0, r4
  bl work
  subs r4, #1
  cmp r4, #0
  bne again
FUNC done
  b done
FUNC work
  push {lr}
  bl delay
  pop {pc}
FUNC delay
  subs r0, #1
  bne delay
  bx lr
)"), GetParam());
  rig.cpu.add_profile(rig.symbol("work"));
  rig.cpu.add_profile(rig.symbol("delay"));
  ASSERT_TRUE(rig.run_to("done"));
  // work(n): push 2, bl 1 + refill, delay 3n - 1, bx 1 + refill, pop 2 + refill = 3n + 8.
  const CallProfile* work = rig.cpu.profile(rig.symbol("work"));
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->calls, 3u);
  EXPECT_EQ(work->cycles.min, 11u);
  EXPECT_EQ(work->cycles.max, 17u);
  EXPECT_EQ(work->cycles.total, 11u + 14 + 17);
  EXPECT_EQ(work->instructions.total, 6u + 8 + 10);
  // Between calls: subs 1, cmp 1, bne 1 + refill, mov 1, bl 1 + refill = 7 cycles, 5 instructions.
  EXPECT_EQ(work->gap_cycles.count, 2u);
  EXPECT_EQ(work->gap_cycles.min, 7u);
  EXPECT_EQ(work->gap_cycles.max, 7u);
  EXPECT_EQ(work->gap_instructions.total, 10u);
  // delay(n), whose first instruction is the loop head: 3n - 1 + bx 1 + refill = 3n + 1.
  const CallProfile* delay = rig.cpu.profile(rig.symbol("delay"));
  EXPECT_EQ(delay->calls, 3u);
  EXPECT_EQ(delay->cycles.min, 4u);
  EXPECT_EQ(delay->cycles.max, 10u);
}

TEST_P(CpuCoreTest, DivideTakesDataDependentCycles) {
  CoreRig rig(assemble(R"(
FUNC reset
  movw r0, #1000
  movs r1, #3
  udiv r2, r0, r1
FUNC done
  b done
)"), GetParam());
  ASSERT_TRUE(rig.run_to("done"));
  EXPECT_EQ(rig.cpu.registers().r[2], 333u);
  EXPECT_EQ(rig.cpu.cycles(), 1u + 1 + divide_cycles(1000, 3, false));
}

TEST_P(CpuCoreTest, BreakpointStopsOnceBeforeTheInstruction) {
  CoreRig rig(assemble(R"(
FUNC reset
  movs r0, #0
again:
  adds r0, #1
FUNC mark
  cmp r0, #3
  bne again
FUNC done
  b done
)"), GetParam());
  ASSERT_TRUE(rig.run_to("mark"));
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("mark"));
  EXPECT_EQ(rig.cpu.registers().r[0], 1u);
  ASSERT_TRUE(rig.run_to("done"));  // the first breakpoint does not fire again
  EXPECT_EQ(rig.cpu.registers().r[0], 3u);
}

INSTANTIATE_TEST_SUITE_P(AccelOnOff, CpuCoreTest, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "accel" : "stepped"; });

}  // namespace
}  // namespace boardsim::testing
