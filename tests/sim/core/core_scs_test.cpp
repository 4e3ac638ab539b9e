// The system control space model alone: reset values, access rules, the core link.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/core_support.h"
#include "core/scs.h"

namespace boardsim::testing {
namespace {

class ScsTest : public ::testing::Test {
 protected:
  std::uint32_t rd(std::uint32_t offset, unsigned size = 4) {
    std::uint32_t v = 0xDEAD;
    EXPECT_TRUE(scs.read(offset, size, 0, v));
    return v;
  }
  void wr(std::uint32_t offset, std::uint32_t value, unsigned size = 4) { EXPECT_TRUE(scs.write(offset, size, value, 0)); }

  RecordingLog log;
  Scs scs{log};
};

struct ResetValue {
  const char* name;
  std::uint32_t offset, value;
};

class ScsResetTest : public ScsTest, public ::testing::WithParamInterface<ResetValue> {};

TEST_P(ScsResetTest, ReadsItsResetValue) { EXPECT_EQ(rd(GetParam().offset), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(Registers, ScsResetTest,
                         ::testing::Values(ResetValue{"ICTR", 0x004, 4}, ResetValue{"CPUID", 0xD00, 0x410F'C241},
                                           ResetValue{"ICSR", 0xD04, 1u << 11}, ResetValue{"VTOR", 0xD08, 0},
                                           ResetValue{"AIRCR", 0xD0C, 0xFA05'0000}, ResetValue{"CCR", 0xD14, 0x200},
                                           ResetValue{"SHCSR", 0xD24, 0}, ResetValue{"CFSR", 0xD28, 0},
                                           ResetValue{"CPACR", 0xD88, 0}, ResetValue{"FPCCR", 0xF34, 0xC000'0000},
                                           ResetValue{"MVFR0", 0xF40, 0x1011'0021}, ResetValue{"MPU_TYPE", 0xD90, 0x800}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A write to a read-only register leaves it and gives one guest-error line naming it, in the
// register collection's wording (as every peripheral model's).
TEST_F(ScsTest, ReadOnlyRegistersIgnoreWritesWithOneLineNamingThem) {
  const ResetValue rows[] = {{"ICTR", 0x004, 4},          {"SYST_CALIB", 0x01C, 0},
                             {"CPUID", 0xD00, 0x410F'C241}, {"MPU_TYPE", 0xD90, 0x800},
                             {"MVFR0", 0xF40, 0x1011'0021}, {"NVIC_IABR1", 0x304, 0}};
  for (const ResetValue& row : rows) {
    SCOPED_TRACE(row.name);
    log.guest.clear();
    wr(row.offset, 0xFFFF'FFFF);
    EXPECT_EQ(rd(row.offset), row.value);
    ASSERT_EQ(log.guest.size(), 1u);
    const std::string prefix = row.offset >= 0x300 && row.offset < 0x320 ? "nvic: " : "scs: ";
    EXPECT_EQ(log.guest.front(), prefix + "write to read-only " + row.name + " ignored");
  }
}

TEST_F(ScsTest, CpacrKeepsOnlyTheCoprocessorFields) {
  wr(0xD88, 0x00F0'0000);
  EXPECT_EQ(scs.cpacr(), 0x00F0'0000u);
  EXPECT_TRUE(scs.fpu_accessible());
  EXPECT_TRUE(log.guest.empty());
  wr(0xD88, 0x0F5F'0001);  // reserved bits set; CP10 = CP11 = privileged
  EXPECT_EQ(scs.cpacr(), 0x0050'0000u);
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "reserved bits"));
  wr(0xD88, 0x0030'0000);  // CP10 full, CP11 denied
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "CP11 access differs"));
}

TEST_F(ScsTest, FpuAccessNeedsCp10Granted) {
  for (const auto& [cp10, granted] : {std::pair{0u, false}, {1u, true}, {2u, false}, {3u, true}}) {
    wr(0xD88, (cp10 << 20) | (cp10 << 22));
    EXPECT_EQ(scs.fpu_accessible(), granted) << "CP10 = " << cp10;
  }
}

TEST_F(ScsTest, AircrNeedsItsKeyAndRequestsReset) {
  int resets = 0;
  scs.set_core_link({.active_exception = {}, .active_count = {}, .request_system_reset = [&] { ++resets; },
                     .pend_nmi = {}, .fpu_access_changed = {}, .nmi_pending = {}, .exception_changed = {}, .systick_changed = {}, .set_active = {}, .ccr_changed = {}});
  wr(0xD0C, 0x0000'0504);  // no key
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(rd(0xD0C), 0xFA05'0000u);
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "without the 0x05FA key"));
  wr(0xD0C, 0x05FA'0504);  // PRIGROUP 5 and SYSRESETREQ
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(rd(0xD0C), 0xFA05'0500u);
}

TEST_F(ScsTest, IcsrShowsTheActiveExceptionAndPendsNmi) {
  int nmis = 0;
  std::uint32_t active = 3;
  scs.set_core_link({.active_exception = [&] { return active; }, .active_count = [] { return 2u; },
                     .request_system_reset = {}, .pend_nmi = [&] { ++nmis; }, .fpu_access_changed = {}, .nmi_pending = {}, .exception_changed = {}, .systick_changed = {}, .set_active = {}, .ccr_changed = {}});
  EXPECT_EQ(rd(0xD04), 3u);  // two active: RETTOBASE clear
  wr(0xD04, 1u << 31);
  EXPECT_EQ(nmis, 1);
  wr(0xD04, 1u << 28);  // PENDSVSET: read back, and the highest pending exception (14)
  EXPECT_EQ(rd(0xD04), 3u | 1u << 28 | 14u << 12);
  wr(0xD04, 1u << 26);  // PENDSTSET: SysTick (15) is pending too, PendSV still ranks first
  EXPECT_EQ(rd(0xD04), 3u | 1u << 28 | 1u << 26 | 14u << 12);
  wr(0xD04, 1u << 27);  // PENDSVCLR
  EXPECT_EQ(rd(0xD04), 3u | 1u << 26 | 15u << 12);
  wr(0x200, 1u << 2);  // an IRQ pending, even disabled: ISRPENDING
  EXPECT_EQ(rd(0xD04) & (1u << 22), 1u << 22);
  EXPECT_TRUE(log.guest.empty());
}

TEST_F(ScsTest, FaultStatusIsWriteOneToClearByTheByte) {
  scs.record_cfsr(fault_bits::kPreciseErr | fault_bits::kBfarValid | fault_bits::kNoCp);
  scs.record_hfsr(fault_bits::kForced);
  wr(0xD29, 0x02, 1);  // BFSR byte: PRECISERR only
  EXPECT_EQ(scs.cfsr(), fault_bits::kBfarValid | fault_bits::kNoCp);
  EXPECT_EQ(rd(0xD2A, 2), fault_bits::kNoCp >> 16);  // UFSR halfword
  wr(0xD28, 0);  // writing 0 clears nothing
  EXPECT_EQ(scs.cfsr(), fault_bits::kBfarValid | fault_bits::kNoCp);
  wr(0xD2C, fault_bits::kForced);
  EXPECT_EQ(scs.hfsr(), 0u);
  EXPECT_TRUE(log.guest.empty());
}

TEST_F(ScsTest, PrioritiesKeepThreeBitsAndAcceptByteAccess) {
  wr(0xD1A, 0xFF, 1);  // SHPR1 byte 2: UsageFault
  EXPECT_EQ(scs.priority(kExcUsageFault), 0xE0u);
  wr(0xD18, 0x0000'A060);  // MemManage 0x60, BusFault 0xA0
  EXPECT_EQ(scs.priority(kExcMemManage), 0x60u);
  EXPECT_EQ(scs.priority(kExcBusFault), 0xA0u);
  EXPECT_EQ(scs.priority(kExcUsageFault), 0u);
  wr(0x405, 0x7F, 1);  // NVIC priority of IRQ 5
  EXPECT_EQ(rd(0x404), 0x0000'6000u);
  EXPECT_TRUE(log.guest.empty());
}

TEST_F(ScsTest, NvicEnableSetAndClearBanks) {
  wr(0x100, 1u << 5);
  EXPECT_EQ(rd(0x100), 1u << 5);
  EXPECT_EQ(rd(0x180), 1u << 5);  // ICER reads the enables too
  wr(0x100, 0);                   // writing 0 changes nothing
  EXPECT_EQ(rd(0x100), 1u << 5);
  wr(0x180, 1u << 5);
  EXPECT_EQ(rd(0x100), 0u);
  wr(0x110, 0xFFFF'FFFF);  // the last word holds IRQs 128-138 only
  EXPECT_EQ(rd(0x110), 0x7FFu);
  EXPECT_EQ(rd(0x300), 0u);
  EXPECT_TRUE(log.missing.empty());
}

TEST_F(ScsTest, ShcsrEnablesSelectConfigurableFaults) {
  EXPECT_FALSE(scs.fault_enabled(kExcBusFault));
  wr(0xD24, 1u << 17);
  EXPECT_TRUE(scs.fault_enabled(kExcBusFault));
  EXPECT_FALSE(scs.fault_enabled(kExcUsageFault));
}

// SHCSR's active and pending bits are the exceptions' state: written, they change it (a 0 written
// to a pended bit unpends); a pended configurable fault is VECTPENDING only while enabled.
struct ShcsrCase {
  const char* name;
  std::vector<std::uint32_t> writes;
  std::uint32_t reads;
  std::vector<std::uint32_t> pending, active;
  std::uint32_t vectpending;
  bool reserved_written = false;  // a write sets reserved bits: one guest error, the collection's
};

class ShcsrTest : public ScsTest, public ::testing::WithParamInterface<ShcsrCase> {};

TEST_P(ShcsrTest, ActiveAndPendingBitsAreTheExceptionsState) {
  const ShcsrCase& c = GetParam();
  for (const std::uint32_t w : c.writes) wr(0xD24, w);
  EXPECT_EQ(rd(0xD24), c.reads);
  for (const std::uint32_t e : {kExcMemManage, kExcBusFault, kExcUsageFault, kExcSvCall, kExcDebugMonitor,
                                kExcPendSv, kExcSysTick}) {
    const bool pending = std::find(c.pending.begin(), c.pending.end(), e) != c.pending.end();
    const bool active = std::find(c.active.begin(), c.active.end(), e) != c.active.end();
    EXPECT_EQ(scs.nvic().pending(e), pending) << "exception " << e;
    EXPECT_EQ(scs.nvic().active(e), active) << "exception " << e;
  }
  EXPECT_EQ((rd(0xD04) >> 12) & 0x1FF, c.vectpending);
  EXPECT_EQ(rd(0xD04) & (1u << 22), 0u);  // ISRPENDING is for interrupts only
  if (c.reserved_written) {
    ASSERT_EQ(log.guest.size(), 1u);
    EXPECT_TRUE(RecordingLog::mentions(log.guest, "SHCSR write 0xfff80274 changes reserved bits 0xfff80274"))
        << log.guest.front();
  } else {
    EXPECT_TRUE(log.guest.empty()) << log.guest.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bits, ShcsrTest,
    ::testing::Values(ShcsrCase{"SvcallPended", {0x8000}, 0x8000, {kExcSvCall}, {}, kExcSvCall},
                      ShcsrCase{"FaultsPendedWhileDisabled", {0x7000}, 0x7000,
                                {kExcMemManage, kExcBusFault, kExcUsageFault}, {}, 0},
                      ShcsrCase{"FaultPendedAndEnabled", {0x2'4000}, 0x2'4000, {kExcBusFault}, {}, kExcBusFault},
                      ShcsrCase{"EnabledLaterBecomesPending", {0x1000, 0x4'1000}, 0x4'1000, {kExcUsageFault}, {},
                                kExcUsageFault},
                      ShcsrCase{"ZeroUnpends", {0x8000, 0}, 0, {}, {}, 0},
                      ShcsrCase{"ActiveBitsSet", {0x0D8B}, 0x0D8B, {},
                                {kExcMemManage, kExcBusFault, kExcUsageFault, kExcSvCall, kExcDebugMonitor,
                                 kExcPendSv, kExcSysTick}, 0},
                      ShcsrCase{"ActiveBitsCleared", {0x0D8B, 0x0400}, 0x0400, {}, {kExcPendSv}, 0},
                      ShcsrCase{"ReservedBitsReadZero", {0xFFF8'0274}, 0, {}, {}, 0, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The active bits go to the core, which keeps the active set its execution priority comes from.
TEST_F(ScsTest, ShcsrActiveWritesGoThroughTheCore) {
  std::vector<std::pair<std::uint32_t, bool>> calls;
  scs.set_core_link({.active_exception = {}, .active_count = {}, .request_system_reset = {}, .pend_nmi = {},
                     .fpu_access_changed = {}, .nmi_pending = {}, .exception_changed = {}, .systick_changed = {},
                     .set_active = [&](std::uint32_t e, bool on) { calls.emplace_back(e, on); }, .ccr_changed = {}});
  wr(0xD24, 0x0880);  // SVCALLACT, SYSTICKACT
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, bool>>{{kExcSvCall, true}, {kExcSysTick, true}}));
  calls.clear();
  wr(0xD24, 0);  // neither is active (the core did not make them so): nothing to change
  EXPECT_TRUE(calls.empty());
}

TEST_F(ScsTest, VtorKeepsTheTableOffsetAlignedToOneKib) {
  wr(0xD08, 0x2000'07FF);
  EXPECT_EQ(scs.vtor(), 0x2000'0400u);
}

TEST_F(ScsTest, VtorOutsideFlashAndSramIsLoggedOnce) {
  wr(0xD08, 0x6000'0000);
  EXPECT_EQ(scs.vtor(), 0x6000'0000u);  // kept, as the chip keeps it: the next vector fetch faults
  EXPECT_EQ(log.guest.size(), 1u);
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "outside flash and SRAM"));
}

TEST_F(ScsTest, DemcrTraceEnableSurvivesASystemReset) {
  wr(0xDFC, 0x0103'0401);  // TRCENA, MON_EN|MON_PEND, VC_HARDERR, VC_CORERESET
  EXPECT_EQ(rd(0xDFC), 0x0103'0401u);
  scs.reset();
  EXPECT_EQ(rd(0xDFC), 0x0100'0401u);  // the monitor bits go with the reset
}

TEST_F(ScsTest, BadAccessesAreLoggedNotFatal) {
  wr(0xD00, 0);  // CPUID is read-only
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "read-only"));
  EXPECT_EQ(rd(0xD00), Scs::kCpuid);
  rd(0xD14, 1);  // CCR takes word accesses
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "1-byte read of word-only"));
  EXPECT_EQ(rd(0xE00), 0u);  // nothing there
  EXPECT_TRUE(RecordingLog::mentions(log.missing, "0xe000ee00"));
}

TEST_F(ScsTest, ResetRestoresResetValues) {
  wr(0xD88, 0x00F0'0000);
  wr(0xD14, 0x10);
  scs.record_cfsr(fault_bits::kStkErr);
  scs.reset();
  EXPECT_EQ(scs.cpacr(), 0u);
  EXPECT_EQ(scs.ccr(), 0x200u);
  EXPECT_EQ(scs.cfsr(), 0u);
}

}  // namespace
}  // namespace boardsim::testing
