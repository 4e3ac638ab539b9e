// CCR's traps against the architecture's rules: the alignment each load and store needs (always,
// or only under UNALIGN_TRP), divide by zero under DIV_0_TRP, and BFHFNMIGN, which makes a
// precise data bus fault at priority -1 or -2 be ignored instead of locking the core up.
#include <gtest/gtest.h>

#include "support/core_support.h"

namespace boardsim::testing {
namespace {

using namespace fault_bits;

constexpr std::uint32_t kUnalignTrp = 1u << 3, kDiv0Trp = 1u << 4, kBfhfnmign = 1u << 8, kStkAlign = 1u << 9;

class CcrTrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

struct AccessCase {
  const char* name;
  const char* instruction;  // r1 holds the address; r2, r3 the data (r3 = 0: the divisor)
  std::uint32_t address;
  std::uint32_t ccr;
  std::uint32_t cfsr;  // 0: no fault, the instruction completes
};

class AccessAlignmentTest : public CcrTrapTest, public ::testing::WithParamInterface<AccessCase> {};

// With UsageFault enabled the fault is taken as itself, at the boundary before the instruction,
// which does not run (a store leaves memory as it was).
TEST_P(AccessAlignmentTest, FaultsAsTheArchitectureSays) {
  const AccessCase& c = GetParam();
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0xE000ED88
  ldr r1, =0x00F00000
  str r1, [r0]
  ldr r0, =0xE000ED24
  ldr r1, =0x40000
  str r1, [r0]
  ldr r0, =0xE000ED14
  ldr r1, =)" + std::to_string(c.ccr | kStkAlign) + R"(
  str r1, [r0]
  dsb
  isb
  ldr r1, =)" + std::to_string(c.address) + R"(
  ldr r2, =0x11223344
  movs r3, #0
  mov r0, r1
FUNC faulting
  )" + c.instruction + R"(
FUNC idle
  b idle
FUNC usage_fault
  b usage_fault
)"));
  ASSERT_TRUE(rig.run_to("faulting"));
  const std::uint64_t start = rig.cpu.cycles();
  rig.cpu.run_until(rig.cpu.now() + kPicosPerSecond / 10'000);
  EXPECT_EQ(rig.scs.cfsr(), c.cfsr);
  EXPECT_EQ(rig.scs.hfsr(), 0u);
  if (c.cfsr) {
    EXPECT_EQ(rig.cpu.pc(), rig.symbol("usage_fault"));
    ASSERT_EQ(rig.cpu.fault_records().size(), 1u);
    EXPECT_EQ(rig.cpu.fault_records()[0].pc, rig.symbol("faulting"));
    EXPECT_EQ(rig.cpu.fault_records()[0].cycle - start, 0u);  // taken before the instruction
    EXPECT_EQ(rig.stacked(6), rig.symbol("faulting"));
    const std::uint32_t word = c.address & ~3u;
    if (word >= 0x2000'0000 && word < 0x2000'8000) {
      EXPECT_EQ(rig.cpu.read_word(word), Cpu::kSramPaint);
      EXPECT_EQ(rig.cpu.read_word(word + 4), Cpu::kSramPaint);
    }
    EXPECT_TRUE(rig.bus.accesses.empty());  // nor did a peripheral see it
  } else {
    EXPECT_EQ(rig.cpu.pc(), rig.symbol("idle"));
    EXPECT_TRUE(rig.cpu.fault_records().empty());
  }
  EXPECT_TRUE(rig.log.guest.empty()) << rig.log.guest.front();
}

constexpr std::uint32_t kSram = 0x2000'0100;

INSTANTIATE_TEST_SUITE_P(
    Ccr, AccessAlignmentTest,
    ::testing::Values(
        // Single word and halfword accesses: unaligned is fine, unless UNALIGN_TRP.
        AccessCase{"LdrUnalignedAllowed", "ldr r0, [r1]", kSram + 1, 0, 0},
        AccessCase{"StrhUnalignedAllowed", "strh r2, [r1]", kSram + 1, 0, 0},
        AccessCase{"LdrUnalignedTrapped", "ldr r0, [r1]", kSram + 2, kUnalignTrp, kUnaligned},
        AccessCase{"StrUnalignedTrapped", "str r2, [r1]", kSram + 3, kUnalignTrp, kUnaligned},
        AccessCase{"StrUnalignedOffsetTrapped", "str r2, [r1, #1]", kSram, kUnalignTrp, kUnaligned},
        AccessCase{"LdrhOddTrapped", "ldrh r0, [r1]", kSram + 1, kUnalignTrp, kUnaligned},
        AccessCase{"LdrshOddTrapped", "ldrsh r0, [r1]", kSram + 3, kUnalignTrp, kUnaligned},
        AccessCase{"StrhOddTrapped", "strh r2, [r1]", kSram + 1, kUnalignTrp, kUnaligned},
        AccessCase{"LdrhEvenUnderTrap", "ldrh r0, [r1]", kSram + 2, kUnalignTrp, 0},
        AccessCase{"LdrAlignedUnderTrap", "ldr r0, [r1]", kSram + 4, kUnalignTrp, 0},
        AccessCase{"LdrbNeverTrapped", "ldrb r0, [r1]", kSram + 1, kUnalignTrp, 0},
        AccessCase{"LdrPeripheralTrapped", "ldr r0, [r1]", 0x4000'0002, kUnalignTrp, kUnaligned},
        // Multiple, double, exclusive and FP transfers: word alignment always (an exclusive
        // halfword, halfword alignment).
        AccessCase{"LdmUnaligned", "ldm r1, {r2, r3}", kSram + 2, 0, kUnaligned},
        AccessCase{"StmUnaligned", "stm r1!, {r2, r3}", kSram + 1, 0, kUnaligned},
        AccessCase{"StmdbUnaligned", "stmdb r1, {r2, r3}", kSram + 10, 0, kUnaligned},
        AccessCase{"LdmAligned", "ldm r1, {r2, r3}", kSram + 4, 0, 0},
        AccessCase{"LdrdWordAlignedSuffices", "ldrd r2, r3, [r1]", kSram + 4, 0, 0},
        AccessCase{"LdrdUnaligned", "ldrd r2, r3, [r1]", kSram + 2, 0, kUnaligned},
        AccessCase{"StrdUnaligned", "strd r2, r3, [r1, #4]", kSram + 1, 0, kUnaligned},
        AccessCase{"LdrexUnaligned", "ldrex r0, [r1]", kSram + 2, 0, kUnaligned},
        AccessCase{"StrexUnaligned", "strex r0, r2, [r1]", kSram + 1, 0, kUnaligned},
        AccessCase{"LdrexhOdd", "ldrexh r0, [r1]", kSram + 1, 0, kUnaligned},
        AccessCase{"LdrexhEven", "ldrexh r0, [r1]", kSram + 2, 0, 0},
        AccessCase{"LdrexbAnywhere", "ldrexb r0, [r1]", kSram + 3, 0, 0},
        AccessCase{"VldrUnaligned", "vldr s0, [r1]", kSram + 2, 0, kUnaligned},
        AccessCase{"VstrUnaligned", "vstr s0, [r1]", kSram + 1, 0, kUnaligned},
        AccessCase{"VldrDoubleWordAlignedSuffices", "vldr d0, [r1]", kSram + 4, 0, 0},
        AccessCase{"VldmUnaligned", "vldmia r1, {s0-s1}", kSram + 2, 0, kUnaligned},
        // Divide by zero: DIVBYZERO under DIV_0_TRP (without it, 0: below).
        AccessCase{"DivideByZeroTrapped", "sdiv r0, r2, r3", kSram, kDiv0Trp, kDivByZero}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Inside an IT block the core cannot stop before the instruction; the emulator's own check of an
// exclusive load still makes it the architecture's UNALIGNED (it reports a data abort).
TEST_F(CcrTrapTest, UnalignedExclusiveLoadInAnItBlockIsUnaligned) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0xE000ED24
  ldr r1, =0x40000
  str r1, [r0]
  ldr r1, =0x20000102
  cmp r0, r0
  it eq
  ldrexeq r0, [r1]
FUNC idle
  b idle
FUNC usage_fault
  b usage_fault
)"));
  ASSERT_TRUE(rig.run_to("usage_fault"));
  EXPECT_EQ(rig.scs.cfsr(), kUnaligned);
}

TEST_F(CcrTrapTest, DivideByZeroWithoutTheTrapGivesZero) {
  CoreRig rig(assemble("FUNC reset\n  movs r0, #7\n  movs r2, #9\n  movs r3, #0\n  udiv r0, r2, r3\nFUNC idle\n  b idle\n"));
  ASSERT_TRUE(rig.run_to("idle"));
  EXPECT_EQ(rig.cpu.registers().r[0], 0u);
}

// BFHFNMIGN: a precise data bus fault at priority -1 or -2 (HardFault, FAULTMASK, NMI) is
// ignored: the load completes (a peripheral's reads 0; an unmapped one leaves its register) and
// the handler goes on; without it the core locks up. At priority 0 and above it changes nothing.
struct IgnoreCase {
  const char* name;
  std::string thread, hard_fault;
  std::uint32_t ccr;
  bool peripheral_error;  // 0x40001000 answers a bus error
  bool locked_up;
  std::uint32_t r0;       // r0 at `done` when not locked up
};

// NMIPENDSET from the thread: the NMI handler (priority -2) makes the load.
const std::string kNmiLoad = R"(  ldr r3, =0xE000ED04
  ldr r4, =0x80000000
  str r4, [r3]
  b done
FUNC nmi_handler
  ldr r0, [r2]
  adds r0, #1
)";

class BusFaultIgnoreTest : public CcrTrapTest, public ::testing::WithParamInterface<IgnoreCase> {};

TEST_P(BusFaultIgnoreTest, AtNegativePriorityOnlyWithBfhfnmign) {
  const IgnoreCase& c = GetParam();
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0xE000ED14
  ldr r1, =)" + std::to_string(c.ccr | kStkAlign) + R"(
  str r1, [r0]
  ldr r1, =0x30000000
  ldr r2, =0x40001000
  movs r0, #7
)" + c.thread + R"(
FUNC done
  b done
FUNC hard_fault
)" + c.hard_fault + R"(
  b done
)"));
  if (c.peripheral_error) rig.bus.faulting.insert(0x4000'1000);
  rig.cpu.run_until(kPicosPerSecond / 10'000);
  EXPECT_EQ(rig.cpu.state() == Cpu::State::LockedUp, c.locked_up);
  if (!c.locked_up) {
    EXPECT_EQ(rig.cpu.pc(), rig.symbol("done"));
    EXPECT_EQ(rig.cpu.registers().r[0], c.r0);
  }
  EXPECT_EQ(rig.cpu.bus_faults_ignored(), !c.locked_up && c.ccr ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ccr, BusFaultIgnoreTest,
    ::testing::Values(
        IgnoreCase{"UnmappedLoadInHardFaultIgnored", "  udf #0\n", "  ldr r0, [r1]\n  adds r0, #1\n", kBfhfnmign,
                   false, false, 8},
        IgnoreCase{"UnmappedLoadInHardFaultLocksUp", "  udf #0\n", "  ldr r0, [r1]\n", 0, false, true, 0},
        IgnoreCase{"PeripheralLoadUnderFaultmaskIgnored", "  cpsid f\n  ldr r0, [r2]\n  adds r0, #1\n", "", kBfhfnmign,
                   true, false, 1},
        IgnoreCase{"PeripheralLoadUnderFaultmaskLocksUp", "  cpsid f\n  ldr r0, [r2]\n", "", 0, true, true, 0},
        IgnoreCase{"PeripheralLoadInNmiIgnored", kNmiLoad, "", kBfhfnmign, true, false, 1},
        IgnoreCase{"PeripheralLoadInNmiLocksUp", kNmiLoad, "", 0, true, true, 0},
        IgnoreCase{"UnmappedStoreInHardFaultStillLocksUp", "  udf #0\n", "  str r0, [r1]\n", kBfhfnmign, false, true,
                   0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// At priority 0 and above BFHFNMIGN changes nothing: the fault is taken (escalated here).
TEST_F(CcrTrapTest, BfhfnmignLeavesFaultsInThreadModeAlone) {
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0xE000ED14
  ldr r1, =0x300
  str r1, [r0]
  ldr r1, =0x30000000
  ldr r0, [r1]
FUNC idle
  b idle
FUNC hard_fault
  b hard_fault
)"));
  ASSERT_TRUE(rig.run_to("hard_fault"));
  EXPECT_EQ(rig.scs.cfsr(), kPreciseErr | kBfarValid);
  EXPECT_EQ(rig.scs.hfsr(), kForced);
  EXPECT_EQ(rig.cpu.bus_faults_ignored(), 0u);
}

}  // namespace
}  // namespace boardsim::testing
