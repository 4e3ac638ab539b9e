// The core's debug unit: breakpoints that stay, steps, watchpoints, vector catch and flash
// programming, each where stepping the program by hand would put it, with loop acceleration on
// and off.
#include <gtest/gtest.h>

#include <vector>

#include "support/core_support.h"

namespace boardsim::testing {
namespace {

class CpuDebugTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  // Runs (in slices, as the GDB server does) until a debug stop; its kind.
  static Cpu::DebugStop run_to_stop(Cpu& cpu) {
    for (int slice = 0; slice < 1000; ++slice)
      if (cpu.run_until(cpu.now() + kPicosPerSecond / 100) == Cpu::StopReason::Debug) return cpu.take_debug_stop();
    return Cpu::DebugStop::None;
  }
};

const char* const kLoopThenPark = R"(
FUNC reset
  movw r0, #50000
loop:
  subs r0, #1
  bne loop
FUNC after
  movs r1, #1
FUNC done
  b done
)";

TEST_P(CpuDebugTest, BreakpointOnTheLoopStopsEveryPassAndStays) {
  CoreRig rig(assemble(kLoopThenPark), GetParam());
  ASSERT_TRUE(rig.cpu.insert_breakpoint(rig.symbol("reset") + 4));  // the subs
  for (std::uint32_t pass = 0; pass < 5; ++pass) {
    rig.cpu.debug_resume(false);
    ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Breakpoint) << pass;
    EXPECT_EQ(rig.cpu.registers().r[0], 50000u - pass);
    EXPECT_EQ(rig.cpu.cycles(), 1u + 3 * pass);  // movw, then 3 cycles a pass
  }
  EXPECT_EQ(rig.cpu.skipped_passes(), 0u);
  ASSERT_TRUE(rig.cpu.remove_breakpoint(rig.symbol("reset") + 4));
  EXPECT_FALSE(rig.cpu.remove_breakpoint(rig.symbol("reset") + 4));
}

TEST_P(CpuDebugTest, BreakpointAfterAFastForwardedLoopHitsAtTheSteppedCycle) {
  CoreRig rig(assemble(kLoopThenPark), GetParam());
  ASSERT_TRUE(rig.cpu.insert_breakpoint(rig.symbol("after")));
  rig.cpu.debug_resume(false);
  ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Breakpoint);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("after"));
  EXPECT_EQ(rig.cpu.cycles(), 1u + 49'999 * 3 + 2);
  EXPECT_EQ(rig.cpu.instructions(), 1u + 2 * 50'000);
  EXPECT_EQ(rig.cpu.skipped_passes() > 0, GetParam());
}

TEST_P(CpuDebugTest, StepsRunOneInstructionAndAParkedBranchCountsAsOne) {
  CoreRig rig(assemble(kLoopThenPark), GetParam());
  std::vector<std::uint32_t> r0;
  for (int i = 0; i < 5; ++i) {
    rig.cpu.debug_resume(true);
    ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Step);
    EXPECT_EQ(rig.cpu.instructions(), static_cast<std::uint64_t>(i + 1));
    r0.push_back(rig.cpu.registers().r[0]);
  }
  EXPECT_EQ(r0, (std::vector<std::uint32_t>{50000, 49999, 49999, 49998, 49998}));  // no fast-forward
  rig.cpu.write_register(0, 1);  // leave the loop at once
  for (int i = 0; i < 3; ++i) {
    rig.cpu.debug_resume(true);
    ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Step);
  }
  ASSERT_EQ(rig.cpu.pc(), rig.symbol("done"));
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t cycles = rig.cpu.cycles(), instructions = rig.cpu.instructions();
    rig.cpu.debug_resume(true);
    ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Step);
    EXPECT_EQ(rig.cpu.pc(), rig.symbol("done"));
    EXPECT_EQ(rig.cpu.instructions(), instructions + 1);
    EXPECT_GE(rig.cpu.cycles(), cycles + 1);
  }
}

TEST_P(CpuDebugTest, AStepWithAPendingNmiEndsAtTheHandlersFirstInstruction) {
  CoreRig rig(assemble(kLoopThenPark), GetParam());
  rig.cpu.raise_nmi();
  rig.cpu.debug_resume(true);
  ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Step);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("default_handler"));
  EXPECT_EQ(rig.cpu.instructions(), 0u);
  EXPECT_EQ(rig.stacked(6), rig.symbol("reset"));
}

TEST_P(CpuDebugTest, BreakpointOnAParkedBranchStopsEachPass) {
  CoreRig rig(assemble(kLoopThenPark), GetParam());
  ASSERT_TRUE(rig.cpu.insert_breakpoint(rig.symbol("done")));
  rig.cpu.debug_resume(false);
  ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Breakpoint);
  const std::uint64_t first = rig.cpu.cycles();
  rig.cpu.debug_resume(false);
  ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Breakpoint);
  EXPECT_EQ(rig.cpu.cycles(), first + 2);  // `b .`: 1 cycle and the refill
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("done"));
}

const char* const kStoreAndLoad = R"(
FUNC reset
  ldr r1, =0x20000100
  movs r0, #42
FUNC store
  str r0, [r1, #4]
FUNC load
  ldrh r2, [r1, #6]
FUNC pushing
  push {r0, r1}
FUNC post_indexed
  ldr r3, [r1], #4
FUNC after_load
  ldr r3, =0x30000000
FUNC faulting
  ldr r3, [r3]
FUNC done
  b done
FUNC hard_fault
  b hard_fault
)";

// GDB expects an ARM target to stop before the access (it steps the instruction itself, with the
// watchpoints out, and compares the values): every addressing mode stops there.
TEST_P(CpuDebugTest, WatchpointsStopBeforeTheAccessWithItsAddress) {
  CoreRig rig(assemble(kStoreAndLoad), GetParam());
  rig.cpu.insert_watchpoint(0x2000'0104, 4, false, true);  // the store, at an offset
  rig.cpu.insert_watchpoint(0x2000'0106, 2, true, false);  // the halfword load, inside that word
  rig.cpu.insert_watchpoint(0x2000'01FC, 4, false, true);  // the second word the push writes
  rig.cpu.insert_watchpoint(0x2000'0100, 1, true, false);  // the post-indexed load's base
  struct Expected {
    const char* at;
    std::uint32_t address;
    bool write;
  };
  const Expected stops[] = {{"store", 0x2000'0104, true}, {"load", 0x2000'0106, false},
                            {"pushing", 0x2000'01FC, true}, {"post_indexed", 0x2000'0100, false}};
  for (const Expected& e : stops) {
    rig.cpu.debug_resume(false);
    ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Watchpoint) << e.at;
    EXPECT_EQ(rig.cpu.pc(), rig.symbol(e.at));
    EXPECT_EQ(rig.cpu.last_watch_hit().write, e.write) << e.at;
    EXPECT_EQ(rig.cpu.last_watch_hit().address, e.address) << e.at;
  }
  EXPECT_EQ(rig.cpu.read_word(0x2000'0104), 42u);  // the store ran once resumed
  EXPECT_EQ(rig.cpu.registers().r[2], 0u);
  EXPECT_EQ(rig.cpu.read_word(0x2000'01FC), 0x2000'0100u);  // the push ran: r1 above r0
  EXPECT_EQ(rig.cpu.registers().r[3], 0u);                  // the post-indexed load has not
  rig.cpu.debug_resume(true);
  ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Step);
  EXPECT_EQ(rig.cpu.registers().r[3], Cpu::kSramPaint);
  EXPECT_EQ(rig.cpu.registers().r[1], 0x2000'0104u);
  EXPECT_TRUE(rig.cpu.remove_watchpoint(0x2000'0104, 4, false, true));
  EXPECT_FALSE(rig.cpu.remove_watchpoint(0x2000'0104, 4, false, true));
}

TEST_P(CpuDebugTest, VectorCatchStopsAtTheFaultHandlersFirstInstruction) {
  CoreRig rig(assemble(kStoreAndLoad), GetParam());
  rig.cpu.set_vector_catch(true);
  rig.cpu.debug_resume(false);
  ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::FaultEntry);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("hard_fault"));
  EXPECT_EQ(rig.cpu.active_exception(), static_cast<std::uint32_t>(kExcHardFault));
  EXPECT_EQ(rig.stacked(6), rig.symbol("faulting"));
}

TEST_P(CpuDebugTest, ProgrammedFlashRunsTheNewCodeAfterAReset) {
  CoreRig rig(assemble(kLoopThenPark), GetParam());
  ASSERT_TRUE(rig.cpu.insert_breakpoint(rig.symbol("after")));
  rig.cpu.debug_resume(false);
  ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Breakpoint);
  // The same program with a shorter count: `movw r0, #3` in place of `movw r0, #50000`.
  const ElfImage shorter = assemble(R"(
FUNC reset
  movw r0, #3
loop:
  subs r0, #1
  bne loop
FUNC after
  movs r1, #1
FUNC done
  b done
)");
  EXPECT_FALSE(rig.cpu.erase_flash(0x10, Cpu::kFlashBlock));  // not on a block
  ASSERT_TRUE(rig.cpu.erase_flash(0, Cpu::kFlashBlock));
  EXPECT_EQ(rig.cpu.read_word(0), 0xFFFF'FFFFu);
  ASSERT_TRUE(rig.cpu.program_flash(0, shorter.flash().data(), Cpu::kFlashBlock));
  rig.cpu.reset();
  const std::uint64_t start = rig.cpu.cycles();
  rig.cpu.debug_resume(false);
  ASSERT_EQ(run_to_stop(rig.cpu), Cpu::DebugStop::Breakpoint);  // the breakpoint stayed
  EXPECT_EQ(rig.cpu.cycles() - start, 1u + 2 * 3 + 2);
}

TEST_P(CpuDebugTest, DebuggerReadsPeripheralsThroughTheBusAndWritesSram) {
  CoreRig rig(assemble(kLoopThenPark), GetParam());
  std::uint8_t bytes[6] = {};
  ASSERT_TRUE(rig.cpu.debug_read(0x4000'1000, bytes, 6));
  ASSERT_GE(rig.bus.accesses.size(), 2u);
  EXPECT_EQ(rig.bus.accesses[0].size, 4u);  // a word, then a halfword
  EXPECT_EQ(rig.bus.accesses[1].size, 2u);
  const std::uint8_t data[2] = {0x12, 0x34};
  ASSERT_TRUE(rig.cpu.debug_write(0x2000'0010, data, 2));
  EXPECT_EQ(rig.cpu.read_word(0x2000'0010) & 0xFFFF, 0x3412u);
  EXPECT_FALSE(rig.cpu.debug_write(0x100, data, 2));  // flash: only by programming it
  EXPECT_FALSE(rig.cpu.debug_read(0x3000'0000, bytes, 4));
}

INSTANTIATE_TEST_SUITE_P(AccelOnOff, CpuDebugTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Accel" : "Stepped"; });

}  // namespace
}  // namespace boardsim::testing
