// The exception model against the architecture's rules: which exception is taken and when
// (priorities, grouping, masks), preemption, tail-chaining, late arrival, frames with and without
// FP state, sleep and wake, and the guest errors of the exception model, with exact cycle counts:
// 12 cycles of entry, 10 of return, 6 of tail-chaining (docs/simulator.md).
#include <gtest/gtest.h>

#include "bus/irq_line.h"
#include "support/core_support.h"

namespace boardsim::testing {
namespace {

using namespace fault_bits;

constexpr std::uint32_t kLog = 0x2000'0300;  // count word, then one byte per NOTE

// A program with its vector table in flash at a 1 KiB boundary (VTOR points at it): IRQs 0-2,
// PendSV and SysTick go to the handlers `handlers` defines (by name), the rest to a branch to
// itself. `NOTE n` appends n to the log in SRAM (uses r0-r2); `WR address, value` stores a word
// (uses r0, r1).
std::string program(const std::string& thread, const std::string& handlers) {
  const auto vector = [&](const std::string& name) {
    return handlers.find("FUNC " + name + "\n") != std::string::npos ? name : std::string("default_handler");
  };
  return R"(
.macro NOTE id
  ldr r0, =)" + std::to_string(kLog) + R"(
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  movs r2, #\id
  adds r0, #3
  strb r2, [r0, r1]
.endm
.macro WR address, value
  ldr r0, =\address
  ldr r1, =\value
  str r1, [r0]
.endm
FUNC reset
  WR 0xE000ED08, vtable
  WR )" + std::to_string(kLog) + R"(, 0
)" + thread + R"(
FUNC idle
  b idle
)" + handlers + R"(
.ltorg
.align 10
vtable:
  .word 0x20000200, reset, nmi_handler, hard_fault, mem_manage, bus_fault, usage_fault, 0, 0, 0, 0
  .word svc_handler, 0, 0, )" + vector("pendsv") + ", " + vector("systick") + ", " + vector("irq0") + ", " +
         vector("irq1") + ", " + vector("irq2") + "\n";
}

std::vector<int> notes(const CoreRig& rig) {
  const std::uint32_t count = rig.cpu.read_word(kLog);
  std::vector<int> out;
  for (std::uint32_t i = 1; i <= count && i < 64; ++i) {
    std::uint8_t b = 0;
    rig.cpu.read_memory(kLog + 3 + i, &b, 1);
    out.push_back(b);
  }
  return out;
}

const char* const kTwoHandlers = R"(
FUNC irq0
  NOTE 0
FUNC ret0
  bx lr
FUNC irq1
  NOTE 1
  bx lr
)";

// IRQ 0 pends IRQ 1 through STIR between its notes 0 and 2.
const char* const kIrq0PendsIrq1 = R"(
FUNC irq0
  NOTE 0
  WR 0xE000EF00, 1
  NOTE 2
  bx lr
FUNC irq1
  NOTE 1
  bx lr
)";

struct Scenario {
  const char* name;
  std::string thread, handlers;
  std::vector<int> order;
  const char* from = nullptr;  // cycles from the first instruction of `from` ...
  const char* to = nullptr;    // ... to that of `to`
  std::uint64_t cycles = 0;
  std::uint64_t tail_chains = 0;
};

class ExceptionScenarioTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(ExceptionScenarioTest, TakesTheExceptionsInOrderAtTheirCost) {
  const Scenario& s = GetParam();
  CoreRig rig(assemble(program(s.thread, s.handlers)));
  if (s.from) {
    ASSERT_TRUE(rig.run_to(s.from));
    const std::uint64_t start = rig.cpu.cycles();
    ASSERT_TRUE(rig.run_to(s.to));
    EXPECT_EQ(rig.cpu.cycles() - start, s.cycles);
  }
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 1000);
  EXPECT_EQ(notes(rig), s.order);
  EXPECT_EQ(rig.cpu.tail_chains(), s.tail_chains);
  EXPECT_EQ(rig.cpu.active_count(), 0u);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("idle"));
  EXPECT_TRUE(rig.log.guest.empty()) << rig.log.guest.front();
}

const std::string kMaskedPend = R"(
  cpsid i
  WR 0xE000E100, 3
  WR 0xE000E200, 1
)";

INSTANTIATE_TEST_SUITE_P(
    Architecture, ExceptionScenarioTest,
    ::testing::Values(
        // Entry: the 12 cycles from the boundary after CPSIE (1 cycle) to the handler.
        Scenario{"TakenAsPrimaskClears", kMaskedPend + "FUNC mark\n  cpsie i\nFUNC after\n", kTwoHandlers, {0},
                 "mark", "irq0", 1 + 12, 0},
        // Return: BX LR (1) and 10 cycles of unstacking.
        Scenario{"ReturnCosts", kMaskedPend + "FUNC mark\n  cpsie i\nFUNC after\n", kTwoHandlers, {0}, "ret0",
                 "after", 1 + 10, 0},
        // Both pending: IRQ 1 (0x20) beats IRQ 0 (0x40); IRQ 0 tail-chains in 6 cycles after BX LR.
        Scenario{"MoreUrgentFirstThenTailChain",
                 "  cpsid i\n  WR 0xE000E400, 0x2040\n  WR 0xE000E100, 3\n  WR 0xE000E200, 3\n  cpsie i\n",
                 R"(
FUNC irq0
  NOTE 0
  bx lr
FUNC irq1
  NOTE 1
FUNC ret1
  bx lr
)",
                 {1, 0}, "ret1", "irq0", 1 + 6, 1},
        Scenario{"EqualPriorityLowerNumberFirst",
                 "  cpsid i\n  WR 0xE000E100, 3\n  WR 0xE000E200, 3\n  cpsie i\n", kTwoHandlers, {0, 1}, "ret0",
                 "irq1", 1 + 6, 1},
        // PRIGROUP 5: bits 7:6 are the group, bit 5 the subpriority; equal groups, so the lower
        // subpriority goes first and the other waits for it.
        Scenario{"SubpriorityOrdersWithinAGroup",
                 "  cpsid i\n  WR 0xE000ED0C, 0x05FA0500\n  WR 0xE000E400, 0x4060\n  WR 0xE000E100, 3\n"
                 "  WR 0xE000E200, 3\n  cpsie i\n",
                 kTwoHandlers, {1, 0}, nullptr, nullptr, 0, 1},
        // BASEPRI 0x40 masks priority 0x40; raising it to 0x60 (MSR, 2 cycles) lets it in.
        Scenario{"BasepriMasksItsLevel",
                 "  WR 0xE000E400, 0x40\n  movs r3, #0x40\n  msr basepri, r3\n  WR 0xE000E100, 1\n"
                 "  WR 0xE000E200, 1\n  movs r3, #0x60\n  NOTE 9\nFUNC mark\n  msr basepri, r3\n",
                 kTwoHandlers, {9, 0}, "mark", "irq0", 2 + 12, 0},
        // BASEPRI_MAX only ever raises the masking: 0x60 over 0x20 is ignored, 0 through BASEPRI clears.
        Scenario{"BasepriMaxOnlyRaises",
                 "  WR 0xE000E400, 0x40\n  movs r3, #0x20\n  msr basepri, r3\n  WR 0xE000E100, 1\n"
                 "  WR 0xE000E200, 1\n  movs r3, #0x60\n  msr basepri_max, r3\n  NOTE 9\n  movs r3, #0\n"
                 "  msr basepri, r3\n",
                 kTwoHandlers, {9, 0}, nullptr, nullptr, 0, 0},
        Scenario{"FaultmaskBlocksUntilCleared",
                 "  cpsid f\n  WR 0xE000E100, 1\n  WR 0xE000E200, 1\n  NOTE 9\n  cpsie f\n", kTwoHandlers,
                 {9, 0}, nullptr, nullptr, 0, 0},
        // A disabled IRQ stays pending and is taken when enabled.
        Scenario{"PendingWhileDisabledTakenOnEnable",
                 "  WR 0xE000E200, 1\n  NOTE 9\nFUNC mark\n  WR 0xE000E100, 1\n", kTwoHandlers, {9, 0}, nullptr,
                 nullptr, 0, 0},
        // IRQ 0 (0x40) pends IRQ 1 through STIR: 0x20 preempts it, 0x40 waits for its return.
        Scenario{"MoreUrgentPreempts", "  WR 0xE000E400, 0x2040\n  WR 0xE000E100, 3\n  WR 0xE000E200, 1\n",
                 kIrq0PendsIrq1,
                 {0, 1, 2}, nullptr, nullptr, 0, 0},
        Scenario{"EqualDoesNotPreempt", "  WR 0xE000E400, 0x4040\n  WR 0xE000E100, 3\n  WR 0xE000E200, 1\n",
                 kIrq0PendsIrq1,
                 {0, 2, 1}, nullptr, nullptr, 0, 1},
        // PendSV (14) and SysTick (15) pended through ICSR at equal priority: the lower number first.
        Scenario{"PendSvBeforeSysTick", "  cpsid i\n  WR 0xE000ED04, 0x14000000\n  cpsie i\n", R"(
FUNC pendsv
  NOTE 14
  bx lr
FUNC systick
  NOTE 15
  bx lr
)",
                 {14, 15}, nullptr, nullptr, 0, 1},
        // SVC is taken at once: its own cycle, then entry.
        Scenario{"SvcAtOnce", "FUNC mark\n  svc #3\n", "FUNC svc_handler\n  NOTE 11\n  bx lr\n", {11}, "mark",
                 "svc_handler", 1 + 12, 0},
        // SHCSR.SVCALLPENDED written by software: SVCall is taken as any pended exception is, 12
        // cycles after the store (1).
        Scenario{"SvcallPendedThroughShcsr", "  ldr r0, =0xE000ED24\n  ldr r1, =0x8000\nFUNC mark\n  str r1, [r0]\n",
                 "FUNC svc_handler\n  NOTE 11\n  bx lr\n", {11}, "mark", "svc_handler", 1 + 12, 0},
        // A pended MemManage waits while disabled and is taken once enabled (the write keeps the
        // pended bit: a 0 there would unpend it).
        Scenario{"PendedFaultWaitsForItsEnable", "  WR 0xE000ED24, 0x2000\n  NOTE 9\n  WR 0xE000ED24, 0x12000\n",
                 "FUNC mem_manage\n  NOTE 4\n  bx lr\n", {9, 4}, nullptr, nullptr, 0, 0},
        // SVCALLACT set from the thread raises the execution priority to SVCall's (0x40): IRQ 0 at
        // 0x60 waits until the bit is cleared.
        Scenario{"ActiveBitMasksTheLessUrgent",
                 "  WR 0xE000ED1C, 0x40000000\n  WR 0xE000ED24, 0x80\n  WR 0xE000E400, 0x60\n  WR 0xE000E100, 1\n"
                 "  WR 0xE000E200, 1\n  NOTE 9\n  WR 0xE000ED24, 0\n",
                 kTwoHandlers, {9, 0}, nullptr, nullptr, 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class ExceptionModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

// Late arrival: SysTick (priority 0) reaches 0 six cycles into the stacking for IRQ 0 (0x40): the
// vector fetched is SysTick's, in the same 12 cycles; IRQ 0 stays pending and chains in after.
TEST_F(ExceptionModelTest, LateArrivalTakesTheMoreUrgentVector) {
  CoreRig rig(assemble(program("  WR 0xE000E400, 0x40\n  WR 0xE000E100, 1\n  ldr r0, =0xE000E200\n  movs r1, #1\n"
                               "FUNC mark\n  str r1, [r0]\n",
                               std::string(kTwoHandlers) + "FUNC systick\n  NOTE 15\n  bx lr\n")));
  ASSERT_TRUE(rig.run_to("mark"));
  const std::uint64_t start = rig.cpu.cycles();
  // The store takes 1 cycle; entry then runs from start + 1 to start + 13. SysTick from the host:
  // CVR = 0 now, so it loads RELOAD on the first clock and reaches 0 after RELOAD more.
  const Picos now = rig.cpu.now();
  rig.scs.write(SysTick::kRvr, 4, 6, now);
  rig.scs.write(SysTick::kCvr, 4, 0, now);
  rig.scs.write(SysTick::kCsr, 4, SysTick::kEnable | SysTick::kTickInt | SysTick::kClkSource, now);
  ASSERT_TRUE(rig.run_to("systick"));
  EXPECT_EQ(rig.cpu.cycles() - start, 1u + 12u);
  EXPECT_EQ(rig.cpu.late_arrivals(), 1u);
  rig.scs.write(SysTick::kCsr, 4, 0, rig.cpu.now());  // before its next count to 0
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 10'000);
  EXPECT_EQ(notes(rig), (std::vector<int>{15, 0}));
  EXPECT_EQ(rig.cpu.tail_chains(), 1u);
}

// Pop preemption: SysTick (priority 0) reaches 0 `arrival` cycles into the unstacking of IRQ 0's
// return to the thread. Within the 10 cycles the unstacking is abandoned and SysTick chains in, its
// handler 6 cycles after the arrival; at the 10th the return completes and SysTick takes a full
// entry; masked (BASEPRI at SysTick's level) it waits and the return completes.
struct PopCase {
  const char* name;
  std::uint32_t arrival;  // cycles after the BX LR, 1 or more
  bool masked;
  const char* to;
  std::uint64_t cycles;  // from the BX LR to `to`
  std::uint64_t pop_preemptions;
};

class PopPreemptionTest : public ExceptionModelTest, public ::testing::WithParamInterface<PopCase> {};

TEST_P(PopPreemptionTest, ArrivalDuringUnstackingChainsIn) {
  const PopCase& c = GetParam();
  const std::string mask = c.masked ? "  movs r3, #0x40\n  msr basepri, r3\n  WR 0xE000ED20, 0x40000000\n" : "";
  CoreRig rig(assemble(program(mask + kMaskedPend + "  cpsie i\nFUNC after\n  NOTE 9\n",
                               std::string(kTwoHandlers) + "FUNC systick\n  NOTE 15\n  bx lr\n")));
  ASSERT_TRUE(rig.run_to("ret0"));
  const std::uint64_t start = rig.cpu.cycles();
  // CVR = 0 now: RELOAD on the first clock, 0 after RELOAD more, so at start + 1 + (RELOAD - 1).
  const Picos now = rig.cpu.now();
  rig.scs.write(SysTick::kRvr, 4, c.arrival, now);
  rig.scs.write(SysTick::kCvr, 4, 0, now);
  rig.scs.write(SysTick::kCsr, 4, SysTick::kEnable | SysTick::kTickInt | SysTick::kClkSource, now);
  ASSERT_TRUE(rig.run_to(c.to));
  EXPECT_EQ(rig.cpu.cycles() - start, c.cycles);
  EXPECT_EQ(rig.cpu.pop_preemptions(), c.pop_preemptions);
  EXPECT_TRUE(rig.scs.nvic().pending(kExcSysTick) || !c.masked);
  rig.scs.write(SysTick::kCsr, 4, 0, rig.cpu.now());
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 10'000);
  // (A RELOAD shorter than the handler's entry has pended SysTick again by then: it runs again.)
  const std::vector<int> seen = notes(rig);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen[1], c.masked ? 9 : 15);
  EXPECT_EQ(seen.back(), 9);
  EXPECT_TRUE(rig.log.guest.empty()) << rig.log.guest.front();
}

INSTANTIATE_TEST_SUITE_P(
    Unstacking, PopPreemptionTest,
    ::testing::Values(PopCase{"AtTheFirstCycle", 1, false, "systick", 1 + 1 + 6, 1},
                      PopCase{"Midway", 4, false, "systick", 1 + 4 + 6, 1},
                      PopCase{"AtTheLastCycle", 9, false, "systick", 1 + 9 + 6, 1},
                      PopCase{"AsItEnds", 10, false, "systick", 1 + 10 + 12, 0},
                      PopCase{"MaskedWaits", 4, true, "after", 1 + 10, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A thread using the FPU (CONTROL.FPCA) gets the extended frame (EXC_RETURN 0xFFFFFFE9, 0x68
// bytes, 8-byte aligned); a handler that uses the FPU itself triggers the lazy save, and the
// thread's S0-S15 and FPSCR come back on return. Without FP use in the handler nothing is written.
struct FpCase {
  const char* name;
  const char* handler_fp;  // what the handler does to S0
  bool saved;              // the lazy save wrote the frame's FP area
};

class FpFrameTest : public ExceptionModelTest, public ::testing::WithParamInterface<FpCase> {};

TEST_P(FpFrameTest, ThreadFpStateSurvivesTheHandler) {
  const FpCase& c = GetParam();
  CoreRig rig(assemble(program(R"(
  WR 0xE000ED88, 0x00F00000
  dsb
  isb
  ldr r3, =0x40490FDB
  vmov s0, r3
  vmov s15, r3
  WR 0xE000E100, 1
  WR 0xE000E200, 1
FUNC after
  vmov r4, s0
  vmov r5, s15
)", std::string(R"(
FUNC irq0
  )") + c.handler_fp + R"(
FUNC ret0
  bx lr
)")));
  ASSERT_TRUE(rig.run_to("irq0"));
  const CoreRegisters in = rig.cpu.registers();
  EXPECT_EQ(in.r[14], 0xFFFF'FFE9u);
  EXPECT_EQ(in.msp % 8, 0u);
  EXPECT_EQ(in.control & 4u, 0u);  // the handler starts with no FP context
  EXPECT_EQ(rig.scs.fpccr() & 1u, 1u);  // LSPACT: space reserved, nothing written yet
  EXPECT_EQ(rig.scs.fpcar(), in.msp + 0x20);
  ASSERT_TRUE(rig.run_to("ret0"));
  EXPECT_EQ(rig.cpu.read_word(in.msp + 0x20) == 0x4049'0FDBu, c.saved);
  ASSERT_TRUE(rig.run_to("idle"));
  const CoreRegisters out = rig.cpu.registers();
  EXPECT_EQ(out.r[4], 0x4049'0FDBu);
  EXPECT_EQ(out.r[5], 0x4049'0FDBu);
  EXPECT_EQ(out.msp, 0x2000'0200u);
  EXPECT_EQ(out.control & 4u, 4u);  // FPCA back from EXC_RETURN bit 4
  EXPECT_EQ(rig.scs.fpccr() & 1u, 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, FpFrameTest,
                         ::testing::Values(FpCase{"HandlerUsesTheFpu", "vmov s0, r0\n  vmov s15, r0", true},
                                           FpCase{"HandlerLeavesTheFpu", "nop", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ExceptionModelTest, BasicFrameFromPspPadsToEightBytes) {
  CoreRig rig(assemble(program(R"(
  ldr r3, =0x20000104
  msr psp, r3
  movs r3, #2
  msr control, r3
  isb
  WR 0xE000E100, 1
  WR 0xE000E200, 1
)", kTwoHandlers)));
  ASSERT_TRUE(rig.run_to("irq0"));
  const CoreRegisters in = rig.cpu.registers();
  EXPECT_EQ(in.r[14], 0xFFFF'FFFDu);
  EXPECT_EQ(in.psp, 0x2000'0104u - 0x20 - 4);  // padded: the stacked xPSR says so
  EXPECT_EQ(rig.cpu.read_word(in.psp + 0x1C) & (1u << 9), 1u << 9);
  EXPECT_EQ(in.control & 2u, 0u);  // handlers run on MSP
  ASSERT_TRUE(rig.run_to("idle"));
  EXPECT_EQ(rig.cpu.registers().psp, 0x2000'0104u);
  EXPECT_EQ(rig.cpu.registers().control & 2u, 2u);
}

// WFI: nothing executes until SysTick reaches 0; the handler is entered 12 cycles after it.
TEST_F(ExceptionModelTest, WfiSleepsUntilSysTickThenTheHandlerRuns) {
  CoreRig rig(assemble(program(R"(
  WR 0xE000E014, 999
  WR 0xE000E018, 0
  WR 0xE000E010, 7
FUNC enabled
  wfi
FUNC woken
  NOTE 9
)", "FUNC systick\n  NOTE 15\n  bx lr\n")));
  ASSERT_TRUE(rig.run_to("enabled"));
  const std::uint64_t start = rig.cpu.cycles();  // the CSR store completed here
  const std::uint64_t instructions = rig.cpu.instructions();
  ASSERT_TRUE(rig.run_to("systick"));
  EXPECT_EQ(rig.cpu.cycles() - start, 1000u + 12u);
  EXPECT_EQ(rig.cpu.instructions() - instructions, 1u);  // the WFI only
  EXPECT_EQ(rig.cpu.sleeps(), 1u);
  EXPECT_EQ(rig.cpu.sleep_cycles(), 1000u - 1u);  // less the WFI's own cycle
  ASSERT_TRUE(rig.run_to("woken"));
  rig.scs.write(SysTick::kCsr, 4, 0, rig.cpu.now());
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 1000);
  EXPECT_EQ(notes(rig), (std::vector<int>{15, 9}));
}

// WFI with PRIMASK set: the pending interrupt wakes the core, which goes on without taking it.
TEST_F(ExceptionModelTest, WfiWakesUnderPrimaskWithoutTakingTheInterrupt) {
  CoreRig rig(assemble(program("  cpsid i\n  WR 0xE000E100, 1\n  WR 0xE000E200, 1\n  wfi\n  NOTE 9\n  cpsie i\n",
                               kTwoHandlers)));
  rig.cpu.run_until(kPicosPerSecond / 1000);
  EXPECT_EQ(notes(rig), (std::vector<int>{9, 0}));
  EXPECT_EQ(rig.cpu.sleeps(), 1u);
  EXPECT_EQ(rig.cpu.sleep_cycles(), 0u);
}

// A WFI that sleeps to the next event, wakes and takes its exception inside the engine (no debugger
// attached) against the same run with the run loop taking each step (a debugger breakpoint where
// the core never goes): a SysTick tick every 100 cycles with a second interrupt pended from the
// handler now and then (a tail-chain), the run stopped at times that fall in the sleep, in the
// stacking and in the handlers. Every count and register must agree at every stop.
TEST_F(ExceptionModelTest, WfiTakenInsideTheEngineMatchesTheRunLoop) {
  const std::string image = program(R"(
  WR 0xE000E100, 1
  WR 0xE000E014, 99
  WR 0xE000E018, 0
  WR 0xE000E010, 7
FUNC sleep
  wfi
  b sleep
FUNC never
  b never
)", R"(
FUNC systick
  ldr r0, =0x20000100
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  lsls r2, r1, #30
  bne 1f
  WR 0xE000E200, 1
1:
  bx lr
FUNC irq0
  NOTE 0
  bx lr
)");
  struct Slices {
    const char* name;
    Picos step;
  };
  constexpr Picos kCycle = 62'500;  // the reset clock, 16 MHz
  const Slices slices[] = {
      {"whole ticks", 100 * kCycle},
      {"inside a tick", 37 * kCycle},
      {"a few cycles", 5 * kCycle},
  };
  for (const Slices& slice : slices) {
    SCOPED_TRACE(slice.name);
    CoreRig in_engine(assemble(image)), by_run_loop(assemble(image));
    ASSERT_TRUE(by_run_loop.cpu.insert_breakpoint(by_run_loop.symbol("never")));
    for (int i = 0; in_engine.cpu.cycles() < 40'000; ++i) {
      const Picos until = in_engine.cpu.now() + slice.step;
      ASSERT_EQ(in_engine.cpu.run_until(until), Cpu::StopReason::TimeReached);
      ASSERT_EQ(by_run_loop.cpu.run_until(until), Cpu::StopReason::TimeReached);
      ASSERT_EQ(in_engine.cpu.cycles(), by_run_loop.cpu.cycles()) << "stop " << i;
      ASSERT_EQ(in_engine.cpu.instructions(), by_run_loop.cpu.instructions()) << "stop " << i;
      ASSERT_EQ(in_engine.cpu.exceptions_taken(), by_run_loop.cpu.exceptions_taken()) << "stop " << i;
      ASSERT_EQ(in_engine.cpu.tail_chains(), by_run_loop.cpu.tail_chains()) << "stop " << i;
      ASSERT_EQ(in_engine.cpu.sleeps(), by_run_loop.cpu.sleeps()) << "stop " << i;
      ASSERT_EQ(in_engine.cpu.sleep_cycles(), by_run_loop.cpu.sleep_cycles()) << "stop " << i;
      ASSERT_EQ(in_engine.cpu.pc(), by_run_loop.cpu.pc()) << "stop " << i;
      ASSERT_EQ(in_engine.cpu.active_exception(), by_run_loop.cpu.active_exception()) << "stop " << i;
      const CoreRegisters a = in_engine.cpu.registers(), b = by_run_loop.cpu.registers();
      ASSERT_EQ(a.r, b.r) << "stop " << i;
      ASSERT_EQ(a.xpsr, b.xpsr) << "stop " << i;
      ASSERT_EQ(a.msp, b.msp) << "stop " << i;
    }
    EXPECT_GT(in_engine.cpu.exceptions_taken(), 20u);
    EXPECT_GT(in_engine.cpu.tail_chains(), 2u);
    EXPECT_EQ(notes(in_engine), notes(by_run_loop));
  }
}

// WFE: SEV sets the event register, so the first WFE goes on; the second sleeps until an interrupt.
TEST_F(ExceptionModelTest, WfeConsumesTheEventRegister) {
  CoreRig rig(assemble(program(R"(
  sev
  wfe
  NOTE 9
  wfe
  NOTE 8
)", "")));
  rig.cpu.run_until(kPicosPerSecond / 1000);
  EXPECT_EQ(notes(rig), (std::vector<int>{9}));
  EXPECT_EQ(rig.cpu.state(), Cpu::State::Sleeping);
  rig.cpu.raise_nmi();  // an NMI wakes it (and returns to the WFE's successor)
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 1000);
  EXPECT_EQ(rig.cpu.state(), Cpu::State::Parked);  // in the default NMI handler
}

// SEVONPEND: an interrupt that becomes pending, enabled or not, is an event for WFE; without it a
// disabled one wakes nothing. An enabled one wakes the core by being taken either way.
struct SevOnPendCase {
  const char* name;
  bool sev_on_pend, enabled;
  std::vector<int> order;
  Cpu::State state;
};

class SevOnPendTest : public ExceptionModelTest, public ::testing::WithParamInterface<SevOnPendCase> {};

TEST_P(SevOnPendTest, NewlyPendingInterruptWakesWfe) {
  const SevOnPendCase& c = GetParam();
  CoreRig rig(assemble(program(std::string(c.sev_on_pend ? "  WR 0xE000ED10, 0x10\n" : "") +
                                   (c.enabled ? "  WR 0xE000E100, 4\n" : "") + "FUNC sleep\n  wfe\n  NOTE 9\n",
                               "FUNC irq2\n  NOTE 2\n  bx lr\n")));
  IrqLine line;
  line.connect(&rig.scs.interrupt_inputs(), 2);
  rig.cpu.run_until(kPicosPerSecond / 10'000);
  ASSERT_EQ(rig.cpu.state(), Cpu::State::Sleeping);
  line.set(true, rig.cpu.now());
  line.set(false, rig.cpu.now());
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 10'000);
  EXPECT_EQ(notes(rig), c.order);
  EXPECT_EQ(rig.cpu.state(), c.state);
  EXPECT_TRUE(rig.scs.nvic().pending(18) != c.enabled);  // a disabled one stays pending
}

INSTANTIATE_TEST_SUITE_P(
    Events, SevOnPendTest,
    ::testing::Values(SevOnPendCase{"DisabledWakesWithSevOnPend", true, false, {9}, Cpu::State::Parked},
                      SevOnPendCase{"DisabledSleepsOnWithout", false, false, {}, Cpu::State::Sleeping},
                      SevOnPendCase{"EnabledIsTaken", false, true, {2, 9}, Cpu::State::Parked},
                      SevOnPendCase{"EnabledIsTakenWithSevOnPend", true, true, {2, 9}, Cpu::State::Parked}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// SLEEPDEEP: deep sleep is sleep here (one line says so): the core wakes on SysTick as from WFI,
// at the same cycle, the clock unchanged.
TEST_F(ExceptionModelTest, DeepSleepSleepsAsSleep) {
  for (const bool deep : {false, true}) {
    CoreRig rig(assemble(program(std::string(deep ? "  WR 0xE000ED10, 4\n" : "") + R"(
  WR 0xE000E014, 999
  WR 0xE000E018, 0
  WR 0xE000E010, 7
FUNC enabled
  wfi
)", "FUNC systick\n  NOTE 15\n  bx lr\n")));
    ASSERT_TRUE(rig.run_to("enabled"));
    const std::uint64_t start = rig.cpu.cycles();
    ASSERT_TRUE(rig.run_to("systick"));
    EXPECT_EQ(rig.cpu.cycles() - start, 1000u + 12u) << "deep " << deep;
    EXPECT_EQ(rig.cpu.sleep_cycles(), 1000u - 1u);
    EXPECT_EQ(RecordingLog::mentions(rig.log.missing, "SLEEPDEEP"), deep);
  }
}

// SLEEPONEXIT: the return to thread mode sleeps instead, frame kept; the next tick chains in (6
// cycles from the zero, not 12) and the thread never runs between ticks.
TEST_F(ExceptionModelTest, SleepOnExitChainsEachTickWithoutTheThread) {
  CoreRig rig(assemble(program(R"(
  WR 0xE000ED10, 2
  WR 0xE000E014, 1999
  WR 0xE000E018, 0
  WR 0xE000E010, 7
  NOTE 9
FUNC spin
  b spin
)", "FUNC systick\n  NOTE 15\nFUNC tick_done\n  bx lr\n")));
  ASSERT_TRUE(rig.run_to("systick"));
  const std::uint64_t first = rig.cpu.cycles();
  ASSERT_TRUE(rig.run_to("tick_done"));
  ASSERT_TRUE(rig.run_to("systick"));
  EXPECT_EQ(rig.cpu.cycles() - first, 2000u - 12u + 6u);
  EXPECT_EQ(rig.cpu.tail_chains(), 1u);
  EXPECT_EQ(notes(rig), (std::vector<int>{9, 15}));  // the thread ran only before the first tick
  EXPECT_EQ(rig.cpu.state(), Cpu::State::Running);
}

// SLEEPONEXIT with PRIMASK set by the handler: the next tick wakes the core but cannot be
// taken, so the return to thread mode completes and the thread goes on where it was.
TEST_F(ExceptionModelTest, SleepOnExitWokenUnderPrimaskCompletesTheReturn) {
  CoreRig rig(assemble(program(R"(
  WR 0xE000ED10, 2
  WR 0xE000E014, 1999
  WR 0xE000E018, 0
  WR 0xE000E010, 7
  NOTE 9
FUNC spin
  b spin
)", "FUNC systick\n  NOTE 15\n  cpsid i\n  bx lr\n")));
  rig.cpu.run_until(kPicosPerSecond / 1000);
  EXPECT_EQ(notes(rig), (std::vector<int>{9, 15}));
  EXPECT_EQ(rig.cpu.state(), Cpu::State::Parked);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("spin"));
  EXPECT_EQ(rig.cpu.registers().xpsr & 0x1FF, 0u);
  EXPECT_EQ(rig.cpu.registers().msp, 0x2000'0200u);
  EXPECT_TRUE(rig.scs.nvic().pending(kExcSysTick));
}

// An interrupt line wired to the NVIC's inputs: a rise is taken at the next instruction boundary;
// a line still high when the handler returns takes it again; once low, the handler ends it.
TEST_F(ExceptionModelTest, InterruptLineIsLevelSensitive) {
  CoreRig rig(assemble(program("  WR 0xE000E100, 2\n", kTwoHandlers)));
  IrqLine line;
  line.connect(&rig.scs.interrupt_inputs(), 1);
  ASSERT_TRUE(rig.run_to("idle"));
  line.set(true, rig.cpu.now());
  ASSERT_TRUE(rig.run_to("irq1"));
  EXPECT_EQ(rig.scs.nvic().active(17), true);
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 100'000);
  EXPECT_GT(notes(rig).size(), 1u);  // entered again and again while the line is high
  line.set(false, rig.cpu.now());
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 10'000);
  const std::size_t runs = notes(rig).size();
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 10'000);
  EXPECT_EQ(notes(rig).size(), runs);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("idle"));
}

// Unprivileged thread code (CONTROL.nPRIV) cannot reach the SCS: a precise bus fault; STIR is
// open to it only with CCR.USERSETMPEND. The handler runs privileged.
TEST_F(ExceptionModelTest, UnprivilegedScsAccessIsABusFault) {
  CoreRig rig(assemble(program(R"(
  WR 0xE000ED14, 0x202
  WR 0xE000E100, 1
  movs r3, #1
  msr control, r3
  isb
  ldr r0, =0xE000EF00
  movs r1, #0
  str r1, [r0]
FUNC after_stir
  ldr r0, =0xE000ED04
FUNC faulting
  ldr r1, [r0]
)", std::string(kTwoHandlers) + "FUNC hard_fault\n  NOTE 3\nFUNC hard_spin\n  b hard_spin\n")));
  ASSERT_TRUE(rig.run_to("hard_spin"));
  EXPECT_EQ(notes(rig), (std::vector<int>{0, 3}));  // STIR pended IRQ 0, which ran privileged
  EXPECT_EQ(rig.scs.cfsr(), kPreciseErr | kBfarValid);
  EXPECT_EQ(rig.scs.bfar(), 0xE000'ED04u);
  EXPECT_EQ(rig.cpu.fault_records().at(0).pc, rig.symbol("faulting"));
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest, "unprivileged read of 0xe000ed04"));
}

// An RTOS's usual thread: unprivileged, on the process stack. The frame goes on PSP, the handler
// runs on MSP, and the return puts the thread back on PSP with its privilege level.
TEST_F(ExceptionModelTest, UnprivilegedThreadOnPspStacksThereAndHandlerRunsOnMsp) {
  CoreRig rig(assemble(program(R"(
  ldr r0, =0x20000800
  msr psp, r0
  movs r3, #2
  msr control, r3
  isb
  WR 0xE000E014, 200
  WR 0xE000E018, 0
  WR 0xE000E010, 7
  movs r3, #3
  msr control, r3
  isb
FUNC user_loop
  b user_loop
)", "FUNC systick\n  mov r4, sp\nFUNC tick_seen\n  bx lr\n")));
  ASSERT_TRUE(rig.run_to("tick_seen"));
  const CoreRegisters in_handler = rig.cpu.registers();
  EXPECT_EQ(in_handler.r[4], 0x2000'0200u);  // the handler's SP: MSP, untouched by the frame
  EXPECT_EQ(in_handler.msp, 0x2000'0200u);
  EXPECT_EQ(in_handler.psp, 0x2000'0800u - 32);  // the basic frame, on the process stack
  EXPECT_EQ(in_handler.r[14], 0xFFFF'FFFDu);     // back to thread mode on PSP
  ASSERT_TRUE(rig.run_to("user_loop"));
  const CoreRegisters back = rig.cpu.registers();
  EXPECT_EQ(back.psp, 0x2000'0800u);
  EXPECT_EQ(back.r[13], 0x2000'0800u);
  EXPECT_EQ(back.control & 3u, 3u);
}

// A handler that clears its own active bit (SHCSR) cannot return: INVPC, escalated to HardFault
// (UsageFault disabled), with the handler's frame still stacked.
TEST_F(ExceptionModelTest, ReturnFromAHandlerMadeInactiveIsInvPc) {
  CoreRig rig(assemble(program("  WR 0xE000ED04, 0x04000000\n", R"(
FUNC systick
  WR 0xE000ED24, 0
  NOTE 15
FUNC returning
  bx lr
FUNC hard_fault
  NOTE 3
FUNC hard_spin
  b hard_spin
)")));
  ASSERT_TRUE(rig.run_to("hard_spin"));
  EXPECT_EQ(notes(rig), (std::vector<int>{15, 3}));
  EXPECT_EQ(rig.scs.cfsr(), kInvPc);
  EXPECT_EQ(rig.scs.hfsr(), kForced);
  ASSERT_EQ(rig.cpu.fault_records().size(), 1u);
  EXPECT_EQ(rig.cpu.fault_records()[0].pc, rig.symbol("returning"));
  EXPECT_EQ(rig.scs.shcsr() & 0x800u, 0u);
  EXPECT_EQ(rig.cpu.active_count(), 1u);  // HardFault alone
}

// A stacking fault less urgent than the interrupt being entered waits, pending, for its turn:
// the BusFault (enabled, 0xE0) chains in after IRQ 0 (0x20) has run on the frame it could not write.
TEST_F(ExceptionModelTest, DerivedStackingFaultWaitsPendingBehindTheMoreUrgent) {
  CoreRig rig(assemble(program(R"(
  WR 0xE000ED24, 0x20000
  WR 0xE000ED18, 0xE000
  WR 0xE000E400, 0x20
  ldr r3, =0x20000010
  mov sp, r3
  WR 0xE000E100, 1
  WR 0xE000E200, 1
)", "FUNC irq0\n  WR 0x20000300, 1\nFUNC irq0_spin\n  b irq0_spin\n")));
  ASSERT_TRUE(rig.run_to("irq0_spin"));
  EXPECT_EQ(rig.scs.cfsr(), kStkErr);
  EXPECT_EQ(rig.scs.shcsr() & (1u << 14), 1u << 14);  // BUSFAULTPENDED
  EXPECT_EQ((rig.scs.nvic().next_pending()->exception), static_cast<std::uint32_t>(kExcBusFault));
  ASSERT_EQ(rig.cpu.fault_records().size(), 1u);
  EXPECT_EQ(rig.cpu.fault_records()[0].handler, static_cast<std::uint32_t>(kExcBusFault));  // the one it waits for
}

// An imprecise (store) bus fault is asynchronous: BusFault (enabled, 0x20) cannot preempt IRQ 0
// (0x00), so it waits pending and chains in when IRQ 0 returns; a synchronous fault would have
// escalated to HardFault. Its record follows it into its handler and back.
TEST_F(ExceptionModelTest, ImpreciseBusFaultWaitsPendingBehindTheHandler) {
  CoreRig rig(assemble(program(R"(
  WR 0xE000ED24, 0x20000
  WR 0xE000ED18, 0x2000
  WR 0xE000E100, 1
  WR 0xE000E200, 1
  NOTE 9
)", R"(
FUNC irq0
  NOTE 0
  ldr r3, =0x40001000
FUNC storing
  str r3, [r3]
  NOTE 1
  bx lr
FUNC bus_fault
  NOTE 5
  bx lr
)")));
  rig.bus.faulting.insert(0x4000'1000);
  rig.cpu.run_until(kPicosPerSecond / 10'000);
  EXPECT_EQ(notes(rig), (std::vector<int>{0, 1, 5, 9}));
  EXPECT_EQ(rig.cpu.tail_chains(), 1u);
  EXPECT_EQ(rig.scs.cfsr(), kImpreciseErr);
  EXPECT_EQ(rig.scs.hfsr(), 0u);
  ASSERT_EQ(rig.cpu.fault_records().size(), 1u);
  const Cpu::FaultRecord& f = rig.cpu.fault_records()[0];
  EXPECT_EQ(f.pc, rig.symbol("storing"));
  EXPECT_EQ(f.handler, static_cast<std::uint32_t>(kExcBusFault));
  EXPECT_TRUE(f.returned);
  EXPECT_EQ(rig.cpu.faults_returned(), 1u);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("idle"));
}

// Bad input: each gets the architecture's outcome and one clear log line.
TEST_F(ExceptionModelTest, EvenVectorRaisesInvStateAndEscalates) {
  CoreRig rig(assemble(program("  WR 0xE000E100, 1\n  WR 0xE000E200, 1\n", "") + "\n"));
  // irq0's vector is default_handler (odd); replace the table with one in SRAM naming an even one.
  rig.cpu.run_until(kPicosPerSecond / 10'000);
  CoreRig even(assemble(R"(
FUNC reset
  ldr r0, =0x20000400
  ldr r1, =0x20000200
  str r1, [r0]
  ldr r1, =reset
  str r1, [r0, #4]
  ldr r1, =hard_fault
  str r1, [r0, #12]
  movs r1, #0
  str r1, [r0, #64]
  ldr r2, =0xE000ED08
  str r0, [r2]
  ldr r0, =0xE000E100
  movs r1, #1
  str r1, [r0]
  str r1, [r0, #0x100]
FUNC idle
  b idle
FUNC hard_fault
  b hard_fault
)"));
  ASSERT_TRUE(even.run_to("hard_fault"));
  EXPECT_EQ(even.scs.cfsr(), kInvState);
  EXPECT_EQ(even.scs.hfsr(), kForced);
  EXPECT_EQ(even.log.guest.size(), 1u);
  EXPECT_TRUE(RecordingLog::mentions(even.log.guest, "lacks the Thumb bit"));
}

TEST_F(ExceptionModelTest, StackOverflowWhileStackingDerivesAStackingFault) {
  CoreRig rig(assemble(program(R"(
  ldr r3, =0x20000010
  mov sp, r3
  WR 0xE000E100, 1
  WR 0xE000E200, 1
)", kTwoHandlers)));
  ASSERT_TRUE(rig.run_to("hard_fault"));
  EXPECT_EQ(rig.scs.cfsr(), kStkErr);
  EXPECT_EQ(rig.scs.hfsr(), kForced);
  EXPECT_TRUE(rig.scs.nvic().pending(16));  // the interrupt waits
  EXPECT_EQ(rig.cpu.registers().msp, 0x2000'0010u - 0x20);
  ASSERT_EQ(rig.cpu.fault_records().size(), 1u);
  EXPECT_EQ(rig.cpu.fault_records()[0].handler, kExcHardFault);
  EXPECT_EQ(rig.log.guest.size(), 1u);
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest, "STKERR"));
}

TEST_F(ExceptionModelTest, VectorTableOutsideMemoryLocksUp) {
  CoreRig rig(assemble(program("  WR 0xE000ED08, 0x60000000\n  WR 0xE000E100, 1\n  WR 0xE000E200, 1\n", "")));
  rig.cpu.run_until(kPicosPerSecond / 1000);
  EXPECT_EQ(rig.cpu.state(), Cpu::State::LockedUp);
  EXPECT_EQ(rig.scs.hfsr(), kVectTbl);
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest, "outside flash and SRAM"));
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest, "unreadable"));
}

TEST_F(ExceptionModelTest, NestedFaultInHardFaultLocksUp) {
  CoreRig rig(assemble(R"(
FUNC reset
  udf #0
FUNC hard_fault
  udf #1
)"));
  rig.cpu.run_until(kPicosPerSecond / 1000);
  EXPECT_EQ(rig.cpu.state(), Cpu::State::LockedUp);
  EXPECT_EQ(rig.cpu.faults_raised(), 2u);
  ASSERT_EQ(rig.cpu.fault_records().size(), 2u);
  EXPECT_EQ(rig.cpu.fault_records()[0].cfsr, kUndefInstr);  // as taken, before the second
  EXPECT_TRUE(rig.cpu.fault_records()[1].locked_up);
}

TEST_F(ExceptionModelTest, SysResetReqWithoutTheKeyIsIgnored) {
  CoreRig rig(assemble("FUNC reset\n  ldr r0, =0xE000ED0C\n  ldr r1, =0x00000004\n  str r1, [r0]\nFUNC idle\n  b idle\n"));
  EXPECT_EQ(rig.cpu.run_until(kPicosPerSecond / 1000), Cpu::StopReason::TimeReached);
  EXPECT_EQ(rig.log.guest.size(), 1u);
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest, "without the 0x05FA key"));
}

// A fault whose handler returns is recorded as taken and as returned.
TEST_F(ExceptionModelTest, ReturnedFaultIsRecordedAsReturned) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0xE000ED24
  ldr r1, =0x40000
  str r1, [r0]
FUNC faulting
  udf #0
FUNC idle
  b idle
FUNC usage_fault
  ldr r0, [sp, #24]
  adds r0, #2
  str r0, [sp, #24]
  bx lr
)"));
  rig.cpu.run_until(kPicosPerSecond / 1000);
  ASSERT_EQ(rig.cpu.fault_records().size(), 1u);
  const Cpu::FaultRecord& f = rig.cpu.fault_records()[0];
  EXPECT_EQ(f.exception, kExcUsageFault);
  EXPECT_EQ(f.handler, kExcUsageFault);
  EXPECT_EQ(f.pc, rig.symbol("faulting"));
  EXPECT_EQ(f.cfsr, kUndefInstr);
  EXPECT_EQ(f.hfsr, 0u);
  EXPECT_TRUE(f.returned);
  EXPECT_EQ(rig.cpu.faults_returned(), 1u);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("idle"));
}

// The COUNTFLAG poll loop is fast-forwarded with the same cycles and instructions as stepping it.
TEST_F(ExceptionModelTest, CountFlagPollLoopMatchesStepping) {
  const std::string code = program(R"(
  WR 0xE000E014, 49999
  WR 0xE000E018, 0
  WR 0xE000E010, 5
  ldr r0, =0xE000E010
FUNC poll
  ldr r1, [r0]
  lsls r1, r1, #15
  bpl poll
FUNC done
  NOTE 1
)", "");
  CoreRig fast(assemble(code), true), stepped(assemble(code), false);
  ASSERT_TRUE(fast.run_to("done"));
  ASSERT_TRUE(stepped.run_to("done"));
  EXPECT_EQ(fast.cpu.cycles(), stepped.cpu.cycles());
  EXPECT_EQ(fast.cpu.instructions(), stepped.cpu.instructions());
  EXPECT_GT(fast.cpu.skipped_passes(), 1000u);
  EXPECT_GT(fast.cpu.cycles(), 50'000u);
}

// A SysTick delay as course labs write it: periods counted by subs/bne around the COUNTFLAG poll
// (the core works out whole periods in its code hook), run accelerated and stepped side by side,
// stopped every few cycles or seldom: at every stop both are at the same cycle and instruction
// count with the same registers and flags, and SYST_CSR was read at the same cycles with the same
// values (the skipped reads counted as the bus counts them). Rows: the loop's test forms, reloads
// whose period is and is not a whole number of passes, TICKINT set (the handler runs between
// periods), a stop inside nearly every period and none until the end.
struct DelayCase {
  const char* name;
  const char* test;  // the poll loop's test and branch back to `poll`; r1 holds CSR, r2 = 0x10000
  std::uint32_t reload, periods;
  bool tick_interrupt;
  std::uint64_t stop_every;  // cycles between stops; 0: none before the end
};

class SysTickDelayTest : public ::testing::TestWithParam<DelayCase> {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

std::string delay_program(const DelayCase& c) {
  const std::string ctrl = c.tick_interrupt ? "7" : "5";
  std::string test = c.test;
  for (std::size_t at; (at = test.find("CTRL")) != std::string::npos;) test.replace(at, 4, ctrl);
  return program("  WR 0xE000E014, " + std::to_string(c.reload) + "\n  WR 0xE000E018, 0\n  WR 0xE000E010, " + ctrl +
                     "\n  ldr r0, =0xE000E010\n  ldr r2, =0x10000\n  ldr r3, =" + std::to_string(c.periods) +
                     "\nFUNC poll\n  ldr r1, [r0]\n" + test + "\nFUNC count_down\n  subs r3, #1\n  bne poll\n"
                     "FUNC done\n  NOTE 1\n",
                 c.tick_interrupt ? "FUNC systick\n  bx lr\n" : "");
}

void expect_same_core(const CoreRig& fast, const CoreRig& stepped, const std::string& where) {
  EXPECT_EQ(fast.cpu.cycles(), stepped.cpu.cycles()) << where;
  EXPECT_EQ(fast.cpu.instructions(), stepped.cpu.instructions()) << where;
  const CoreRegisters a = fast.cpu.registers(), b = stepped.cpu.registers();
  for (int r : {0, 1, 2, 3, 15}) EXPECT_EQ(a.r[r], b.r[r]) << where << ", r" << r;
  EXPECT_EQ(a.xpsr, b.xpsr) << where;
}

TEST_P(SysTickDelayTest, PeriodsMatchStepping) {
  const DelayCase& c = GetParam();
  const std::string code = delay_program(c);
  CoreRig fast(assemble(code), true), stepped(assemble(code), false);
  const std::uint64_t period_cycles = std::uint64_t{c.reload} + 1;
  const std::uint64_t end = c.periods * period_cycles;  // the delay ends after its set-up and the last period
  for (std::uint64_t at = c.stop_every; c.stop_every && at < end; at += c.stop_every) {
    const Picos t = at * period_ps(16'000'000);
    fast.cpu.run_until(t);
    stepped.cpu.run_until(t);
    expect_same_core(fast, stepped, "stop at cycle " + std::to_string(at));
    if (::testing::Test::HasFailure()) return;
  }
  ASSERT_TRUE(fast.run_to("done"));
  ASSERT_TRUE(stepped.run_to("done"));
  expect_same_core(fast, stepped, "at done");
  EXPECT_EQ(fast.bus.scs_reads, stepped.bus.scs_reads);
  EXPECT_GE(fast.cpu.cycles(), c.periods * period_cycles);
  EXPECT_GT(fast.cpu.skipped_passes(), 0u);
  EXPECT_EQ(fast.cpu.exceptions_taken(), stepped.cpu.exceptions_taken());
  EXPECT_EQ(fast.cpu.exceptions_taken() >= c.periods, c.tick_interrupt);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SysTickDelayTest,
    ::testing::Values(DelayCase{"lsls_whole_passes", "  lsls r1, r1, #15\n  bpl poll", 999, 6, false, 0},
                      DelayCase{"lsls_stops_inside", "  lsls r1, r1, #15\n  bpl poll", 99, 7, false, 7},
                      DelayCase{"lsls_stops_far_apart", "  lsls r1, r1, #15\n  bpl poll", 1233, 9, false, 2'345},
                      DelayCase{"tst_mask", "  tst r1, r2\n  beq poll", 1234, 5, false, 0},
                      DelayCase{"tst_stops_inside", "  tst r1, r2\n  beq poll", 301, 4, false, 11},
                      DelayCase{"cmp_control_bits", "  cmp r1, #CTRL\n  beq poll", 777, 5, false, 0},
                      DelayCase{"tick_interrupt_between", "  lsls r1, r1, #15\n  bpl poll", 999, 5, true, 0},
                      DelayCase{"tick_interrupt_stops", "  lsls r1, r1, #15\n  bpl poll", 199, 4, true, 13}),
    [](const ::testing::TestParamInfo<DelayCase>& row) { return std::string(row.param.name); });

// A breakpoint on the subs that counts the periods stops every period, as stepping does.
TEST_F(ExceptionModelTest, DelayPeriodsStopAtABreakpointInThem) {
  const std::string code = delay_program({"", "  lsls r1, r1, #15\n  bpl poll", 499, 4, false, 0});
  CoreRig fast(assemble(code), true), stepped(assemble(code), false);
  for (int period = 1; period <= 4; ++period) {
    ASSERT_TRUE(fast.run_to("count_down"));
    ASSERT_TRUE(stepped.run_to("count_down"));
    expect_same_core(fast, stepped, "period " + std::to_string(period));
  }
}

}  // namespace
}  // namespace boardsim::testing
