// Faults, exception entry and return, NMI, lockup, system reset request.
#include <gtest/gtest.h>

#include "support/core_support.h"

namespace boardsim::testing {
namespace {

using namespace fault_bits;

// Small guest programs are assembled and run on a simulated core until they reach a handler or a
// park, and the registers, the stacked frame and the fault status registers are then compared with
// what exception entry should leave. The guest code provokes the exceptions itself, except for the
// NMI, which the host raises. Some tests run on past the entry to check the return, lockup or a
// reset. The parameterized suites derive from this fixture, so they too are skipped when there is
// no toolchain to assemble with.
class CpuFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  // The low nine bits of xPSR hold the active exception number, which is 0 in thread mode.
  static std::uint32_t ipsr(const CoreRig& rig) { return rig.cpu.registers().xpsr & 0x1FF; }
};

struct BusFaultCase {
  const char* name;
  std::uint32_t address;
  const char* instruction;
  bool bus_answers_error;  // the peripheral region says so; otherwise nothing is mapped there
  std::uint32_t cfsr;
  // 7 when the access left r0 as `movs r0, #7` set it, 0 when a load wrote its result before the
  // fault was taken.
  std::uint32_t stacked_r0;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from CpuFaultTest.
class BusFaultTest : public CpuFaultTest, public ::testing::WithParamInterface<BusFaultCase> {};

// r0 to r3 hold known values before the access, so each stacked word can be told apart. The `movs
// r0, #9` behind it must not run before entry: the frame would then show 9 in r0.
TEST_P(BusFaultTest, EscalatesToHardFaultWithTheFrameAndStatus) {
  const BusFaultCase& c = GetParam();
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r1, =)" + std::to_string(c.address) + R"(
  movs r0, #7
  movs r2, #2
  movs r3, #3
FUNC faulting
  )" + c.instruction + R"(
  movs r0, #9
FUNC spin
  b spin
)"));
  if (c.bus_answers_error) rig.bus.faulting.insert(c.address);
  ASSERT_TRUE(rig.run_to("hard_fault"));
  EXPECT_EQ(ipsr(rig), kExcHardFault);
  // This EXC_RETURN value means a return to thread mode on the main stack with the basic frame,
  // without FP registers.
  EXPECT_EQ(rig.cpu.registers().r[14], 0xFFFF'FFF9u);
  // The basic frame is eight words, r0 to r3, r12, lr, pc and xPSR: 0x200 - 0x20 = 0x1E0, already
  // a multiple of 8, so no padding is added.
  EXPECT_EQ(rig.cpu.registers().msp, 0x2000'0200u - 32);
  EXPECT_EQ(rig.stacked(0), c.stacked_r0);
  EXPECT_EQ(rig.stacked(1), c.address);
  EXPECT_EQ(rig.stacked(2), 2u);
  EXPECT_EQ(rig.stacked(3), 3u);
  // Word 6 is the return address. It is expected at the access itself for the imprecise stores as
  // well as for the loads.
  EXPECT_EQ(rig.stacked(6), rig.symbol("faulting"));
  EXPECT_EQ(rig.stacked(7) & (1u << 24), 1u << 24);  // Thumb state
  EXPECT_EQ(rig.scs.cfsr(), c.cfsr);
  // The program never enables BusFault in SHCSR, so the fault escalates and HFSR records it as
  // forced.
  EXPECT_EQ(rig.scs.hfsr(), kForced);
  // An imprecise store error leaves no valid fault address, so BFAR is compared only when the
  // status says it holds one.
  if (c.cfsr & kBfarValid) {
    EXPECT_EQ(rig.scs.bfar(), c.address);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, BusFaultTest,
    ::testing::Values(
        // A peripheral load completes with 0 before the fault is taken (documented deviation).
        BusFaultCase{"PeripheralLoad", 0x4000'1000, "ldr r0, [r1]", true, kPreciseErr | kBfarValid, 0},
        BusFaultCase{"PeripheralStore", 0x4000'1000, "str r0, [r1]", true, kImpreciseErr, 7},
        BusFaultCase{"UnmappedLoad", 0x3000'0000, "ldr r0, [r1]", false, kPreciseErr | kBfarValid, 7},
        BusFaultCase{"FlashStore", 0x0000'1000, "str r0, [r1]", false, kImpreciseErr, 7},
        BusFaultCase{"PastSramEnd", 0x2000'8000, "ldr r0, [r1]", false, kPreciseErr | kBfarValid, 7}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The handler adds 2 to the stacked pc at sp + 24 (word 6), the size of the narrow `ldr` that
// faulted. Without that, the return would run the same load again and fault forever.
TEST_F(CpuFaultTest, HandlerThatReturnsResumesWithPaddedFrameUndone) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r1, =0x30000000
  movs r0, #7
FUNC faulting
  ldr r0, [r1]
  movs r4, #1
FUNC done
  b done
FUNC hard_fault
  ldr r0, [sp, #24]
  adds r0, #2
  str r0, [sp, #24]
  bx lr
)", 0x2000'0204));
  ASSERT_TRUE(rig.run_to("hard_fault"));
  EXPECT_EQ(rig.cpu.registers().msp, 0x2000'01E0u);  // 0x...204 - 32 rounded down to 8 bytes
  EXPECT_EQ(rig.stacked(7) & (1u << 9), 1u << 9);    // padding recorded in the stacked xPSR
  ASSERT_TRUE(rig.run_to("done"));
  const CoreRegisters regs = rig.cpu.registers();
  EXPECT_EQ(regs.r[4], 1u);
  // The handler used r0 as scratch, so the 7 comes back from the frame and also shows that the
  // faulting load wrote nothing.
  EXPECT_EQ(regs.r[0], 7u);
  // Popping 32 bytes from 0x1E0 gives 0x200, and the padding bit in the stacked xPSR adds the last
  // 4.
  EXPECT_EQ(regs.msp, 0x2000'0204u);
  EXPECT_EQ(regs.xpsr & 0x1FF, 0u);
  EXPECT_EQ(rig.cpu.active_count(), 0u);
  EXPECT_EQ(rig.cpu.exceptions_taken(), 1u);
}

TEST_F(CpuFaultTest, FaultInHardFaultLocksUpAndTimeGoesOn) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r1, =0x30000000
  ldr r0, [r1]
FUNC hard_fault
  ldr r2, [r1]
  b hard_fault
)"));
  rig.cpu.run_until(kPicosPerSecond / 1000);
  EXPECT_EQ(rig.cpu.state(), Cpu::State::LockedUp);
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest, "lockup"));
  const std::uint64_t instructions = rig.cpu.instructions();
  rig.cpu.run_until(2 * kPicosPerSecond / 1000);
  EXPECT_EQ(rig.cpu.instructions(), instructions);
  // A locked-up core executes nothing but its clock runs on: 2 ms at 62.5 ns a cycle is 32,000
  // cycles.
  EXPECT_EQ(rig.cpu.cycles(), 32'000u);
}

// With sp at an unmapped address the frame cannot be written either, so the load's precise error
// and the stacking error are both recorded, and entry still goes ahead.
TEST_F(CpuFaultTest, StackingFaultStillEntersTheHandler) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0x30000000
  mov sp, r0
  ldr r2, [r0]
)"));
  ASSERT_TRUE(rig.run_to("hard_fault"));
  EXPECT_EQ(ipsr(rig), kExcHardFault);
  EXPECT_EQ(rig.scs.cfsr() & (kStkErr | kPreciseErr), kStkErr | kPreciseErr);
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest, "STKERR"));
}

TEST_F(CpuFaultTest, HostNmiEntersAndReturnsToTheParkedLoop) {
  CoreRig rig(assemble(R"(
FUNC reset
  movs r0, #5
FUNC spin
  b spin
FUNC nmi_handler
  movs r0, #42
FUNC nmi_return
  bx lr
)"));
  // Long enough for the core to park on `b spin`, so that the NMI has to wake it from there.
  rig.cpu.run_until(kPicosPerSecond / 1000);
  ASSERT_EQ(rig.cpu.state(), Cpu::State::Parked);
  rig.cpu.raise_nmi();
  ASSERT_TRUE(rig.run_to("nmi_return"));
  EXPECT_EQ(ipsr(rig), kExcNmi);
  EXPECT_EQ(rig.cpu.registers().r[0], 42u);
  EXPECT_EQ(rig.stacked(6), rig.symbol("spin"));
  std::uint32_t icsr = 0;
  rig.scs.read(0xD04, 4, 0, icsr);
  EXPECT_EQ(icsr & 0x1FF, kExcNmi);
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 1000);
  EXPECT_EQ(rig.cpu.state(), Cpu::State::Parked);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("spin"));
  // The handler's 42 is dropped when the frame is popped, which restores the interrupted r0.
  EXPECT_EQ(rig.cpu.registers().r[0], 5u);
  EXPECT_EQ(ipsr(rig), 0u);
}

TEST_F(CpuFaultTest, FpInstructionWithoutCpacrGrantIsNoCpFault) {
  CoreRig rig(assemble(R"(
FUNC reset
FUNC fp
  vmov s0, r0
FUNC done
  b done
)"));
  ASSERT_TRUE(rig.run_to("hard_fault"));
  EXPECT_EQ(rig.scs.cfsr(), kNoCp);
  EXPECT_EQ(rig.scs.hfsr(), kForced);
  EXPECT_EQ(rig.stacked(6), rig.symbol("fp"));
}

// Granting CP10 and CP11 access through CPACR lets the FP instructions run, and they make the FP
// context active. Entry then reserves 0x68 bytes: 8 core words and 18 for s0 to s15, FPSCR and a
// reserved word.
TEST_F(CpuFaultTest, FaultWithFpContextReservesTheExtendedFrame) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0xE000ED88
  ldr r1, =0x00F00000
  str r1, [r0]
  dsb
  isb
  vmov s0, r1
  vadd.f32 s1, s0, s0
  ldr r1, =0x30000000
  ldr r2, [r1]
)"));
  ASSERT_TRUE(rig.run_to("hard_fault"));
  EXPECT_EQ(rig.scs.cpacr(), 0x00F0'0000u);
  EXPECT_EQ(rig.cpu.registers().r[14], 0xFFFF'FFE9u);
  EXPECT_EQ(rig.cpu.registers().msp, 0x2000'0200u - 0x68);
  EXPECT_EQ(rig.cpu.registers().control & 4, 0u);
  EXPECT_EQ(rig.scs.fpccr() & 1, 1u);  // lazy state preservation pending
  // The space for the FP registers starts after the eight core words, 0x20 bytes into the frame.
  EXPECT_EQ(rig.scs.fpcar(), 0x2000'0200u - 0x68 + 0x20);
}

struct UsageCase {
  const char* name;
  const char* body;
  std::uint32_t cfsr;
};

// Each body must place the label `culprit` on the instruction that faults, as the stacked pc is
// compared with it.
class UsageFaultTest : public CpuFaultTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageFaultTest, EscalatesWithTheFaultingInstructionStacked) {
  CoreRig rig(assemble(std::string("FUNC reset\n") + GetParam().body + "\nFUNC done\n  b done\n"));
  ASSERT_TRUE(rig.run_to("hard_fault"));
  EXPECT_EQ(rig.scs.cfsr(), GetParam().cfsr);
  EXPECT_EQ(rig.scs.hfsr(), kForced);
  EXPECT_EQ(rig.stacked(6), rig.symbol("culprit"));
}

// The divide case first sets bit 4 of CCR, as a division by zero gives 0 without a fault unless
// that trap is on.
INSTANTIATE_TEST_SUITE_P(
    Instructions, UsageFaultTest,
    ::testing::Values(UsageCase{"Undefined", "FUNC culprit\n  udf #0", kUndefInstr},
                      UsageCase{"DivideByZeroTrapped",
                                "  ldr r0, =0xE000ED14\n  ldr r1, [r0]\n  orr r1, #0x10\n  str r1, [r0]\n"
                                "  movs r2, #0\n  movs r3, #5\nFUNC culprit\n  udiv r4, r3, r2",
                                kDivByZero}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Unlike a fault, SVC has completed when it is taken, so the return address is the instruction
// after it.
TEST_F(CpuFaultTest, SvcEntersItsHandlerWithTheNextInstructionStacked) {
  CoreRig rig(assemble(R"(
FUNC reset
  svc #1
FUNC after_svc
  b after_svc
FUNC svc_handler
  b svc_handler
)"));
  ASSERT_TRUE(rig.run_to("svc_handler"));
  EXPECT_EQ(ipsr(rig), kExcSvCall);
  EXPECT_EQ(rig.stacked(6), rig.symbol("after_svc"));
}

// Bit 17 of SHCSR enables BusFault, so the fault goes to its own handler and HFSR stays 0.
TEST_F(CpuFaultTest, EnabledBusFaultTakesItsOwnHandler) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0xE000ED24
  ldr r1, =0x00020000
  str r1, [r0]
  ldr r1, =0x30000000
  ldr r2, [r1]
)"));
  ASSERT_TRUE(rig.run_to("bus_fault"));
  EXPECT_EQ(ipsr(rig), kExcBusFault);
  EXPECT_EQ(rig.scs.hfsr(), 0u);
  EXPECT_EQ(rig.scs.shcsr() & 2, 2u);  // BUSFAULTACT
}

// The AIRCR write carries its key in the upper half, and bit 2 requests the reset. The core only
// stops and reports it; the caller has to call reset(), which reloads pc and the stack pointer.
TEST_F(CpuFaultTest, SysResetRequestStopsTheCoreForTheBoard) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0xE000ED0C
  ldr r1, =0x05FA0004
  str r1, [r0]
FUNC spin
  b spin
)"));
  EXPECT_EQ(rig.cpu.run_until(kPicosPerSecond), Cpu::StopReason::ResetRequested);
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("spin"));
  rig.cpu.reset();
  EXPECT_EQ(rig.cpu.pc(), rig.symbol("reset"));
  EXPECT_EQ(rig.cpu.registers().msp, 0x2000'0200u);
}

}  // namespace
}  // namespace boardsim::testing
