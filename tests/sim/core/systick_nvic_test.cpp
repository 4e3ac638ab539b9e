// SysTick and the NVIC as models alone (their rules from the architecture), and the bit-band
// alias arithmetic; the bit-band accesses through the core at the end.
#include <gtest/gtest.h>

#include "core/bit_band.h"
#include "core/nvic.h"
#include "core/systick.h"
#include "support/core_support.h"

namespace boardsim::testing {
namespace {

constexpr Picos kCoreTick = 62'500;    // 16 MHz
constexpr Picos kPioscTick = 250'000;  // PIOSC / 4

// One step of a SysTick history: at `tick` clocks after the start, read CVR, then CSR (whose
// read clears COUNTFLAG), and see whether the exception was pended since the last step.
struct TickStep {
  std::uint64_t tick;
  std::uint32_t current;
  bool countflag;
  bool pended;
};

struct SysTickCase {
  const char* name;
  std::uint32_t reload, csr;  // CVR is written (cleared) before CSR, at time 0
  std::vector<TickStep> steps;
};

class SysTickTest : public ::testing::TestWithParam<SysTickCase> {};

TEST_P(SysTickTest, CountsAsTheArchitectureSays) {
  const SysTickCase& c = GetParam();
  int pends = 0;
  SysTick st([&] { ++pends; });
  st.write(SysTick::kRvr, c.reload, 0);
  st.write(SysTick::kCvr, 12345, 0);
  st.write(SysTick::kCsr, c.csr, 0);
  const Picos tick = (c.csr & SysTick::kClkSource) ? kCoreTick : kPioscTick;
  for (const TickStep& s : c.steps) {
    const Picos t = s.tick * tick;
    const int before = pends;
    EXPECT_EQ(st.read(SysTick::kCvr, t), s.current) << "tick " << s.tick;
    EXPECT_EQ((st.read(SysTick::kCsr, t) & SysTick::kCountFlag) != 0, s.countflag) << "tick " << s.tick;
    EXPECT_EQ(pends > before, s.pended) << "tick " << s.tick;
  }
}

constexpr std::uint32_t kCore = SysTick::kEnable | SysTick::kClkSource;
constexpr std::uint32_t kCoreInt = kCore | SysTick::kTickInt;

INSTANTIATE_TEST_SUITE_P(
    Rules, SysTickTest,
    ::testing::Values(
        // From CVR = 0 the first clock loads RELOAD; 0 comes RELOAD clocks later, then every RELOAD + 1.
        SysTickCase{"ReloadPeriodAndCountFlag", 99, kCore,
                    {{0, 0, false, false}, {1, 99, false, false}, {2, 98, false, false}, {99, 1, false, false},
                     {100, 0, true, false}, {100, 0, false, false}, {101, 99, false, false},
                     {300, 0, true, false}, {450, 50, true, false}}},
        SysTickCase{"TickIntPendsAtZero", 9, kCoreInt,
                    {{9, 1, false, false}, {10, 0, true, true}, {15, 5, false, false}, {35, 5, true, true}}},
        // CLKSOURCE = 0: PIOSC / 4, 4 MHz.
        SysTickCase{"PioscQuarterClock", 3, SysTick::kEnable | SysTick::kTickInt,
                    {{1, 3, false, false}, {4, 0, true, true}, {5, 3, false, false}}},
        // RELOAD = 0: the counter stays at 0 and nothing more happens.
        SysTickCase{"ReloadZeroStops", 0, kCoreInt, {{1, 0, false, false}, {1000, 0, false, false}}},
        // ENABLE = 0: nothing counts.
        SysTickCase{"DisabledHolds", 99, SysTick::kClkSource | SysTick::kTickInt,
                    {{0, 0, false, false}, {500, 0, false, false}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SysTickRules, CvrWriteClearsCountAndFlagWithoutPending) {
  int pends = 0;
  SysTick st([&] { ++pends; });
  st.write(SysTick::kRvr, 9, 0);
  st.write(SysTick::kCsr, kCoreInt, 0);
  st.advance_to(10 * kCoreTick);
  EXPECT_EQ(pends, 1);
  EXPECT_EQ(st.csr(10 * kCoreTick) & SysTick::kCountFlag, SysTick::kCountFlag);
  st.write(SysTick::kCvr, 7, 13 * kCoreTick);
  EXPECT_EQ(st.read(SysTick::kCsr, 13 * kCoreTick) & SysTick::kCountFlag, 0u);
  EXPECT_EQ(st.read(SysTick::kCvr, 13 * kCoreTick), 0u);
  EXPECT_EQ(st.read(SysTick::kCvr, 14 * kCoreTick), 9u);  // the next clock loads RELOAD
  EXPECT_EQ(st.next_event(), 23 * kCoreTick);
  EXPECT_EQ(pends, 1);
}

TEST(SysTickRules, NextEventAndSteadyReadForThePollLoop) {
  SysTick st([] {});
  st.write(SysTick::kRvr, 999, 0);
  st.write(SysTick::kCsr, kCore, 0);
  EXPECT_EQ(st.next_event(), 1000 * kCoreTick);
  EXPECT_TRUE(st.csr_steady());
  st.advance_to(1000 * kCoreTick);
  EXPECT_FALSE(st.csr_steady());  // a read now clears COUNTFLAG
  EXPECT_EQ(st.next_event(), kNever);  // without TICKINT and with the flag set, nothing to tell
  st.read(SysTick::kCsr, 1000 * kCoreTick);
  EXPECT_EQ(st.next_event(), 2000 * kCoreTick);
}

// The counts to 0 a delay polls for, one a period: after a RELOAD write the period in progress
// keeps its length and the next ones take the new one; the steady CSR value is what a read returns
// until the count to 0 (exclusive), and nothing while COUNTFLAG is set.
TEST(SysTickRules, CountsToZeroPeriodAfterPeriodAndTheSteadyCsr) {
  SysTick st([] {});
  st.write(SysTick::kRvr, 999, 0);
  st.write(SysTick::kCsr, kCore, 0);
  std::uint32_t value = 0;
  EXPECT_EQ(st.steady_csr(10 * kCoreTick, value), 1000 * kCoreTick);
  EXPECT_EQ(value, kCore);
  EXPECT_EQ(st.read(SysTick::kCsr, 1000 * kCoreTick - 1), kCore);  // just before the count to 0
  const struct {
    Picos read_at, next;  // a CSR read (clearing COUNTFLAG) and the next count to 0 after it
    std::uint32_t flag;
  } reads[] = {{1000 * kCoreTick, 2000 * kCoreTick, SysTick::kCountFlag},
               {2000 * kCoreTick + 3, 3000 * kCoreTick, SysTick::kCountFlag},
               {3000 * kCoreTick, 3500 * kCoreTick, SysTick::kCountFlag},  // RELOAD 499 from here
               {3400 * kCoreTick, 3500 * kCoreTick, 0},
               {3500 * kCoreTick, 4000 * kCoreTick, SysTick::kCountFlag},
               {5200 * kCoreTick, 5500 * kCoreTick, SysTick::kCountFlag}};  // two counts to 0 passed
  for (const auto& r : reads) {
    if (r.read_at == 3000 * kCoreTick) st.write(SysTick::kRvr, 499, 2500 * kCoreTick);
    EXPECT_EQ(st.steady_csr(r.read_at, value), r.flag ? 0 : r.next) << r.read_at;
    EXPECT_EQ(st.read(SysTick::kCsr, r.read_at), kCore | r.flag) << r.read_at;
    EXPECT_EQ(st.next_event(), r.next) << r.read_at;
    EXPECT_EQ(st.steady_csr(r.read_at, value), r.next) << r.read_at;
  }
}

TEST(SysTickRules, CoreClockChangeKeepsTheCountReached) {
  SysTick st([] {});
  st.write(SysTick::kRvr, 999, 0);
  st.write(SysTick::kCsr, kCore, 0);
  st.set_core_clock(80'000'000, 501 * kCoreTick);  // 500 clocks counted down from 999
  EXPECT_EQ(st.read(SysTick::kCvr, 501 * kCoreTick), 499u);
  EXPECT_EQ(st.read(SysTick::kCvr, 501 * kCoreTick + 100 * 12'500), 399u);
}

// NVIC inputs are levels: pended on a rise, pending again while held when the handler returns
// or the pending bit is cleared, once per new rise while active.
TEST(NvicRules, LevelInputsPendAsTheArchitectureSays) {
  RecordingLog log;
  Nvic nvic(log);
  constexpr unsigned kIrq = 5, kExc = Nvic::kFirstIrq + kIrq;
  nvic.set_irq(kIrq, true, 0);
  EXPECT_TRUE(nvic.pending(kExc));
  nvic.clear_pending(kExc);  // ICPR while the line is high: still pending
  EXPECT_TRUE(nvic.pending(kExc));
  nvic.activate(kExc);
  EXPECT_FALSE(nvic.pending(kExc));
  nvic.deactivate(kExc);  // returns with the line held
  EXPECT_TRUE(nvic.pending(kExc));
  nvic.activate(kExc);
  nvic.set_irq(kIrq, false, 0);
  nvic.deactivate(kExc);
  EXPECT_FALSE(nvic.pending(kExc));
  nvic.activate(kExc);
  nvic.set_irq(kIrq, true, 0);  // a new rise while active: runs once more
  EXPECT_TRUE(nvic.pending(kExc));
  nvic.set_irq(Nvic::kIrqCount, true, 0);  // no such line: ignored
}

struct ChoiceCase {
  const char* name;
  std::uint32_t prigroup;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> pending;  // exception, priority byte
  std::uint32_t chosen;
  int group;
};

class NvicChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(NvicChoiceTest, PicksGroupThenSubpriorityThenNumber) {
  const ChoiceCase& c = GetParam();
  RecordingLog log;
  Nvic nvic(log);
  nvic.set_prigroup(c.prigroup);
  for (const auto& [exception, priority] : c.pending) {
    nvic.set_priority_byte(exception, priority);
    if (exception >= Nvic::kFirstIrq) {
      const unsigned irq = exception - Nvic::kFirstIrq;
      nvic.write(0x100 + 4 * (irq / 32), 1u << (irq % 32), ~0u);
    }
    nvic.pend(exception);
  }
  const auto next = nvic.next_pending();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->exception, c.chosen);
  EXPECT_EQ(next->group, c.group);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, NvicChoiceTest,
    ::testing::Values(ChoiceCase{"LowerPriorityValueWins", 0, {{16, 0x40}, {17, 0x20}}, 17, 0x20},
                      ChoiceCase{"EqualThenLowerNumber", 0, {{40, 0x60}, {20, 0x60}}, 20, 0x60},
                      ChoiceCase{"SystemBeforeIrqAtEqual", 0, {{16, 0x00}, {kExcSysTick, 0x00}}, kExcSysTick, 0},
                      ChoiceCase{"LowBitsIgnored", 0, {{16, 0x3F}, {17, 0x20}}, 16, 0x20},
                      // PRIGROUP 5: group 7:6; 0x60 and 0x40 share group 0x40, the lower subpriority first.
                      ChoiceCase{"SubpriorityInsideTheGroup", 5, {{16, 0x60}, {17, 0x40}}, 17, 0x40},
                      // PRIGROUP 7: no group bits: everything is group 0, order by byte.
                      ChoiceCase{"NoGroupBits", 7, {{16, 0xE0}, {150, 0x20}}, 150, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NvicRules, DisabledIrqIsNotChosenAndStirPends) {
  RecordingLog log;
  Nvic nvic(log);
  nvic.software_trigger(7);
  EXPECT_TRUE(nvic.pending(Nvic::kFirstIrq + 7));
  EXPECT_FALSE(nvic.next_pending().has_value());  // not enabled
  nvic.write(0x100, 1u << 7, ~0u);
  ASSERT_TRUE(nvic.next_pending().has_value());
  EXPECT_EQ(nvic.next_pending()->exception, Nvic::kFirstIrq + 7);
  nvic.software_trigger(200);
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "no IRQ 200"));
}

// The alias arithmetic of the register sheet: 0x22000000 + (A - 0x20000000) * 32 + bit * 4.
struct AliasCase {
  std::uint32_t alias;
  unsigned size;
  std::uint32_t address;
  unsigned bit;
};

class BitBandAddressTest : public ::testing::TestWithParam<AliasCase> {};

TEST_P(BitBandAddressTest, NamesItsTargetBit) {
  const AliasCase& c = GetParam();
  const bit_band::Target t = bit_band::target(c.alias, c.size);
  EXPECT_EQ(t.address, c.address);
  EXPECT_EQ(t.bit, c.bit);
  EXPECT_TRUE(bit_band::in_alias(c.alias));
}

INSTANTIATE_TEST_SUITE_P(
    Sheet, BitBandAddressTest,
    ::testing::Values(AliasCase{0x2200'0000, 4, 0x2000'0000, 0}, AliasCase{0x2200'001C, 4, 0x2000'0000, 7},
                      AliasCase{0x2200'0020, 4, 0x2000'0000, 8}, AliasCase{0x2200'007C, 4, 0x2000'0000, 31},
                      AliasCase{0x2200'0084, 1, 0x2000'0004, 1}, AliasCase{0x2200'0064, 2, 0x2000'0002, 9},
                      AliasCase{0x220F'FFFC, 4, 0x2000'7FFC, 31},
                      AliasCase{0x4200'0000 + 0x25'3FC * 32 + 3 * 4, 4, 0x4002'53FC, 3},  // GPIOF DATA bit 3
                      AliasCase{0x43FF'FFFC, 4, 0x400F'FFFC, 31}));

TEST(BitBandRange, EndsWithTheRegions) {
  EXPECT_FALSE(bit_band::in_alias(0x2210'0000));  // past 32 KiB of SRAM
  EXPECT_FALSE(bit_band::in_alias(0x21FF'FFFC));
  EXPECT_FALSE(bit_band::in_alias(0x4400'0000));
}

// Through the core: SRAM bits read and set by word, byte and halfword alias accesses; a
// peripheral bit read-modify-written through the bus (an ordinary read and write of the word).
TEST(BitBandCore, AliasAccessesReachTheTargetBits) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0x20000100
  ldr r1, =0x00000081
  str r1, [r0]
  ldr r2, =0x22002000
  ldr r3, [r2]
  ldr r4, [r2, #4]
  ldr r5, [r2, #28]
  movs r6, #1
  str r6, [r2, #8]
  movs r6, #0
  str r6, [r2]
  movs r6, #1
  strb r6, [r2, #64]
  ldr r7, [r0]
  ldr r2, =0x42000000 + 0x25000 * 32 + 0x3FC * 32
  movs r6, #1
  str r6, [r2, #4 * 4]
  ldr r8, [r2, #4 * 4]
FUNC idle
  b idle
)"));
  rig.bus.storage[0x4002'53FC] = 0x0000'0002;
  ASSERT_TRUE(rig.run_to("idle"));
  const CoreRegisters r = rig.cpu.registers();
  EXPECT_EQ(r.r[3], 1u);  // bit 0 of 0x81
  EXPECT_EQ(r.r[4], 0u);
  EXPECT_EQ(r.r[5], 1u);  // bit 7
  EXPECT_EQ(r.r[7], 0x0001'0084u);  // bit 2 set, bit 0 cleared, byte 2 bit 0 set by the byte access
  EXPECT_EQ(r.r[8], 1u);
  EXPECT_EQ(rig.bus.storage[0x4002'53FC], 0x0000'0012u);
  ASSERT_GE(rig.bus.accesses.size(), 3u);  // read, write (the RMW), read
  const BusAccess& rmw_write = rig.bus.accesses[rig.bus.accesses.size() - 2];
  EXPECT_TRUE(rmw_write.write);
  EXPECT_EQ(rmw_write.address, 0x4002'53FCu);
  EXPECT_EQ(rmw_write.size, 4u);
  EXPECT_TRUE(rig.log.missing.empty());
}

// DWT CYCCNT counts the core's cycles only with DEMCR.TRCENA and CYCCNTENA, and not while asleep.
TEST(DwtCore, CycleCounterCountsCyclesWhenEnabled) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  CoreRig rig(assemble(R"(
FUNC reset
  ldr r0, =0xE0001000
  movs r1, #1
  str r1, [r0]
  ldr r2, [r0, #4]
  ldr r3, =0xE000EDFC
  ldr r4, =0x01000000
  movs r1, #0
  str r4, [r3]
  str r1, [r0, #4]
FUNC counted
  nop
  nop
  nop
FUNC read
  ldr r5, [r0, #4]
FUNC idle
  b idle
)"));
  ASSERT_TRUE(rig.run_to("counted"));
  const std::uint64_t start = rig.cpu.cycles();
  ASSERT_TRUE(rig.run_to("idle"));
  const CoreRegisters r = rig.cpu.registers();
  EXPECT_EQ(r.r[2], 0u);  // no TRCENA: not counting
  // CYCCNTENA was set before TRCENA: the count runs from the CYCCNT write (both set by then) to
  // the read, which completes after its 2 cycles.
  EXPECT_EQ(r.r[5], static_cast<std::uint32_t>(rig.cpu.cycles() - start));
  std::uint8_t bytes[4] = {};
  ASSERT_TRUE(rig.cpu.debug_read(0xE000'1004, bytes, 4));  // the debugger sees it too
  EXPECT_GE(bytes[0] | bytes[1] << 8, r.r[5]);
}

}  // namespace
}  // namespace boardsim::testing
