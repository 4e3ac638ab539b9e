// The watchdogs against the datasheet's rules: the register sheet's registers, the first time-out
// (interrupt or NMI) and the second (chip reset with RESEN), servicing, INTEN that cannot be
// cleared, the lock, WDT1's clock and write-complete bit, stall.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "models/watchdog.h"
#include "support/fakes.h"
#include "support/register_table.h"

namespace boardsim {
namespace {

using fakes::FakeClockTree;
using fakes::IrqChange;
using fakes::RecordingIrqSink;
using fakes::RecordingLog;

constexpr std::uint32_t kLoad = 0x000, kValue = 0x004, kCtl = 0x008, kIcr = 0x00C, kRis = 0x010, kMis = 0x014,
                        kTest = 0x418, kLock = 0xC00;
constexpr std::uint32_t kInten = 1, kResen = 2, kInttype = 4, kWrc = 1u << 31;
constexpr Picos kTick80 = 12'500;   // WDT0 at 80 MHz
constexpr Picos kTick16 = 62'500;   // WDT1 on PIOSC

struct Rig {
  explicit Rig(unsigned index) : clocks(80'000'000), wdt(index, clocks, log) {
    wdt.irq_output(0)->connect(&irqs, 18);
    wdt.set_nmi([this](Picos t) { nmis.push_back(t); });
    wdt.set_reset_request([this](Picos t, std::uint32_t bit) { resets.push_back({t, bit}); });
  }
  void write(std::uint32_t offset, std::uint32_t value, Picos now) { ASSERT_TRUE(wdt.write(offset, 4, value, now)); }
  std::uint32_t read(std::uint32_t offset, Picos now) {
    std::uint32_t v = 0;
    EXPECT_TRUE(wdt.read(offset, 4, now, v));
    return v;
  }
  FakeClockTree clocks;
  RecordingLog log;
  RecordingIrqSink irqs;
  Watchdog wdt;
  std::vector<Picos> nmis;
  std::vector<std::pair<Picos, std::uint32_t>> resets;
};

TEST(WatchdogRegisters, EveryRegisterOfTheSheetIsDeclaredWithItsResetValue) {
  for (unsigned i = 0; i < 2; ++i) {
    Rig rig(i);
    testing::expect_registers_as_in_sheet(rig.wdt, rig.wdt.registers(), i == 0 ? sheet::kWdt0 : sheet::kWdt1);
    EXPECT_TRUE(rig.log.guest_errors.empty());
  }
}

TEST(WatchdogRegisters, ReadOnlyAndWriteOnlyAsInTheSheet) {
  Rig rig(0);
  for (std::uint32_t offset : {kValue, kRis, kMis}) {
    const std::uint32_t before = rig.read(offset, 0);
    rig.log.clear();
    rig.write(offset, ~before, 0);
    EXPECT_EQ(rig.read(offset, 0), before) << offset;
    EXPECT_EQ(rig.log.guest_errors.size(), 1u) << offset;
  }
  rig.write(kIcr, 0x1234, 0);
  EXPECT_EQ(rig.read(kIcr, 0), 0u);
}

// Each watchdog's time-outs: LOAD clocks after INTEN the count reaches 0 (the first: WDTRIS and
// the interrupt), LOAD + 1 later the second (the reset with RESEN). WDT0 counts the system clock,
// WDT1 PIOSC whatever the system clock.
TEST(WatchdogTimeout, FirstInterruptsSecondResets) {
  struct Case {
    unsigned index;
    Picos tick;
    std::uint32_t resc_bit;
  };
  for (const Case& c : {Case{0, kTick80, 1u << 3}, Case{1, kTick16, 1u << 5}}) {
    Rig rig(c.index);
    const Picos t0 = 1000 * c.tick;  // after WDT1's write-complete time
    rig.write(kLoad, 999, t0);
    rig.write(kCtl, kInten | kResen, t0 + 10 * c.tick);
    const Picos start = t0 + 10 * c.tick;
    EXPECT_EQ(rig.wdt.next_event(), start + 999 * c.tick);
    rig.wdt.advance_to(start + 999 * c.tick);
    EXPECT_EQ(rig.irqs.changes, (std::vector<IrqChange>{{18, true, start + 999 * c.tick}}));
    EXPECT_EQ(rig.read(kRis, start + 999 * c.tick), 1u);
    EXPECT_EQ(rig.read(kMis, start + 999 * c.tick), 1u);
    EXPECT_EQ(rig.read(kValue, start + 1000 * c.tick), 999u) << "reloaded from LOAD";
    rig.wdt.advance_to(start + 1998 * c.tick);
    EXPECT_TRUE(rig.resets.empty());
    rig.wdt.advance_to(start + 1999 * c.tick);
    ASSERT_EQ(rig.resets.size(), 1u);
    EXPECT_EQ(rig.resets[0], std::make_pair(start + 1999 * c.tick, c.resc_bit));
  }
}

TEST(WatchdogTimeout, WithoutResenTheCountGoesOn) {
  Rig rig(0);
  rig.write(kLoad, 99, 0);
  rig.write(kCtl, kInten, 0);
  rig.wdt.advance_to(kPicosPerSecond);
  EXPECT_TRUE(rig.resets.empty());
  EXPECT_EQ(rig.read(kRis, kPicosPerSecond), 1u);
}

// Servicing: an ICR write clears the flag and reloads; a LOAD write reloads.
TEST(WatchdogService, IcrClearsAndReloads) {
  Rig rig(0);
  rig.write(kLoad, 99, 0);
  rig.write(kCtl, kInten | kResen, 0);
  rig.wdt.advance_to(99 * kTick80);
  ASSERT_EQ(rig.read(kRis, 99 * kTick80), 1u);
  rig.write(kIcr, 0, 150 * kTick80);
  EXPECT_EQ(rig.read(kRis, 150 * kTick80), 0u);
  EXPECT_EQ(rig.irqs.changes.back(), (IrqChange{18, false, 150 * kTick80}));
  EXPECT_EQ(rig.read(kValue, 160 * kTick80), 89u);
  EXPECT_EQ(rig.wdt.next_event(), 249 * kTick80) << "a first time-out again, no reset";
  rig.write(kLoad, 500, 200 * kTick80);
  EXPECT_EQ(rig.read(kValue, 200 * kTick80), 500u);
  rig.wdt.advance_to(10 * 700 * kTick80);
  EXPECT_EQ(rig.resets.size(), 1u);
}

TEST(WatchdogControl, IntenCannotBeCleared) {
  Rig rig(0);
  rig.write(kCtl, kInten, 0);
  rig.write(kCtl, 0, kTick80);
  EXPECT_EQ(rig.read(kCtl, kTick80) & kInten, kInten);
}

TEST(WatchdogControl, InttypeGivesAnNmiInsteadOfTheInterrupt) {
  Rig rig(0);
  rig.write(kLoad, 9, 0);
  rig.write(kCtl, kInten | kInttype, 0);
  rig.wdt.advance_to(9 * kTick80);
  EXPECT_EQ(rig.nmis, std::vector<Picos>{9 * kTick80});
  EXPECT_TRUE(rig.irqs.changes.empty());
}

// LOCK: any value but the key locks (reads 1) and the other registers ignore writes; the key
// unlocks (reads 0).
TEST(WatchdogLock, KeyUnlocksAnythingElseLocks) {
  Rig rig(0);
  EXPECT_EQ(rig.read(kLock, 0), 0u);
  rig.write(kLock, 0, 0);
  EXPECT_EQ(rig.read(kLock, 0), 1u);
  rig.write(kLoad, 5, 0);
  EXPECT_EQ(rig.read(kLoad, 0), 0xFFFF'FFFFu);
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest_errors, "locked"));
  rig.write(kLock, Watchdog::kUnlockKey, 0);
  EXPECT_EQ(rig.read(kLock, 0), 0u);
  rig.write(kLoad, 5, 0);
  EXPECT_EQ(rig.read(kLoad, 0), 5u);
  rig.write(kLock, 0x1ACC'E550, 0);
  EXPECT_EQ(rig.read(kLock, 0), 1u) << "a near miss locks";
}

// WDT1: WRC reads 0 for the write's completion time; a write before it completes is logged.
TEST(WatchdogWrc, Wdt1WriteCompletesSomePioscClocksLater) {
  Rig rig(1);
  EXPECT_EQ(rig.read(kCtl, 0), kWrc);
  const Picos t = 100 * kTick16;
  rig.write(kLoad, 1000, t);
  EXPECT_EQ(rig.read(kCtl, t), 0u);
  EXPECT_EQ(rig.read(kCtl, t + Watchdog::kWrcClocks * kTick16 - 1), 0u);
  EXPECT_EQ(rig.read(kCtl, t + Watchdog::kWrcClocks * kTick16), kWrc);
  EXPECT_TRUE(rig.log.guest_errors.empty());
  rig.write(kCtl, kInten, t + Watchdog::kWrcClocks * kTick16);
  rig.write(kIcr, 0, t + Watchdog::kWrcClocks * kTick16 + kTick16);
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest_errors, "WRC"));
  Rig wdt0(0);
  wdt0.write(kLoad, 1000, 0);
  EXPECT_EQ(wdt0.read(kCtl, 0), 0u) << "WDT0 has no WRC";
}

TEST(WatchdogStall, HoldsWhileHaltedOnlyWithStall) {
  for (const bool stall : {false, true}) {
    Rig rig(0);
    rig.write(kLoad, 1000, 0);
    rig.write(kTest, stall ? 1u << 8 : 0, 0);
    rig.write(kCtl, kInten, 0);
    rig.wdt.set_debug_halted(true, 100 * kTick80);
    rig.wdt.set_debug_halted(false, 300 * kTick80);
    EXPECT_EQ(rig.read(kValue, 400 * kTick80), stall ? 800u : 600u);
  }
}

}  // namespace
}  // namespace boardsim
