// The timers and watchdogs on the board, driven from the host (qtest style): their gates, their
// NVIC inputs, the shared watchdog line, and the chip reset a watchdog makes with the reset cause
// in RESC.
#include <gtest/gtest.h>

#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kSysCtl = 0x400F'E000;
constexpr std::uint32_t kResc = kSysCtl + 0x05C, kRcgcWd = kSysCtl + 0x600, kRcgcTimer = kSysCtl + 0x604,
                        kRcgcWtimer = kSysCtl + 0x65C, kPrTimer = kSysCtl + 0xA04;
constexpr std::uint32_t kTimer0 = 0x4003'0000, kWtimer5 = 0x4004'F000, kWdt0 = 0x4000'0000, kWdt1 = 0x4000'1000;
constexpr std::uint32_t kCfg = 0x000, kTamr = 0x004, kTbmr = 0x008, kCtl = 0x00C, kImr = 0x018, kIcr = 0x024,
                        kTailr = 0x028, kTbilr = 0x02C;

// The board runs on PIOSC (16 MHz) from reset: a 1 ms periodic time-out is TAILR = 15999.
TEST(TimerOnBoard, Timer0PeriodicInterruptReachesIrq19) {
  BoardHarness h;
  ASSERT_TRUE(h.write(kRcgcTimer, 1));
  h.step(kUs);
  EXPECT_EQ(h.read(kPrTimer), 1u);
  ASSERT_TRUE(h.write(kTimer0 + kCtl, 0));
  ASSERT_TRUE(h.write(kTimer0 + kCfg, 0));
  ASSERT_TRUE(h.write(kTimer0 + kTamr, 2));
  ASSERT_TRUE(h.write(kTimer0 + kTailr, 15'999));
  ASSERT_TRUE(h.write(kTimer0 + kImr, 1));
  ASSERT_TRUE(h.write(kTimer0 + kCtl, 1));
  h.step(990 * kUs);
  EXPECT_FALSE(h.irq(19));
  h.step(20 * kUs);
  EXPECT_TRUE(h.irq(19));
  EXPECT_FALSE(h.irq(20));
  ASSERT_TRUE(h.write(kTimer0 + kIcr, 1));
  EXPECT_FALSE(h.irq(19));
  h.step(1000 * kUs);
  EXPECT_TRUE(h.irq(19)) << "the next period";
  EXPECT_TRUE(h.log.guest.empty());
}

TEST(TimerOnBoard, WideTimer5BReachesIrq105) {
  BoardHarness h;
  ASSERT_TRUE(h.write(kRcgcWtimer, 1u << 5));
  h.step(kUs);
  ASSERT_TRUE(h.write(kWtimer5 + kCfg, 4));
  ASSERT_TRUE(h.write(kWtimer5 + kTbmr, 1));
  ASSERT_TRUE(h.write(kWtimer5 + kTbilr, 160));  // 10 us
  ASSERT_TRUE(h.write(kWtimer5 + kImr, 1u << 8));
  ASSERT_TRUE(h.write(kWtimer5 + kCtl, 1u << 8));
  h.step(20 * kUs);
  EXPECT_TRUE(h.irq(105));
  EXPECT_FALSE(h.irq(104));
}

// PWM mode on TIMER1 A reaches PF2 through the pin mux (T1CCP0, PCTL code 7): high from the
// reload (count 159) to the match (count 40), 160 clocks a period at 16 MHz.
TEST(TimerOnBoard, PwmModeDrivesItsCcpPin) {
  constexpr std::uint32_t kGpioF = 0x4002'5000, kTimer1 = 0x4003'1000;
  BoardHarness h;
  ASSERT_TRUE(h.write(kRcgcTimer, 1u << 1));
  ASSERT_TRUE(h.write(kSysCtl + 0x608, 1u << 5));  // RCGCGPIO: port F
  h.step(kUs);
  ASSERT_TRUE(h.write(kGpioF + 0x420, 1u << 2));   // AFSEL
  ASSERT_TRUE(h.write(kGpioF + 0x52C, 7u << 8));   // PCTL: PF2 = T1CCP0
  ASSERT_TRUE(h.write(kGpioF + 0x51C, 1u << 2));   // DEN
  ASSERT_TRUE(h.write(kTimer1 + kCfg, 4));
  ASSERT_TRUE(h.write(kTimer1 + kTamr, 0x8 | 0x2));  // TAAMS, periodic
  ASSERT_TRUE(h.write(kTimer1 + kTailr, 159));
  ASSERT_TRUE(h.write(kTimer1 + 0x030, 40));         // TAMATCHR
  ASSERT_TRUE(h.write(kTimer1 + kCtl, 1));
  h.step(200 * kUs);
  const PinMonitor* pf2 = h.board().monitor('F', 2);
  ASSERT_NE(pf2, nullptr);
  EXPECT_NEAR(pf2->frequency_hz(), 100'000.0, 1e-6);
  EXPECT_NEAR(pf2->duty(), 119.0 / 160.0, 1e-9);
  EXPECT_TRUE(h.log.guest.empty());
}

// Edge count from the host's CCP input: TIMER2 B counts rising edges down from 5 to 2 and raises
// IRQ 24 (CBMRIS) at the third.
TEST(TimerOnBoard, HostCcpEdgesCountToTheMatch) {
  constexpr std::uint32_t kTimer2 = 0x4003'2000;
  BoardHarness h;
  ASSERT_TRUE(h.write(kRcgcTimer, 1u << 2));
  h.step(kUs);
  ASSERT_TRUE(h.write(kTimer2 + kCfg, 4));
  ASSERT_TRUE(h.write(kTimer2 + kTbmr, 3));  // capture, edge count
  ASSERT_TRUE(h.write(kTimer2 + kTbilr, 5));
  ASSERT_TRUE(h.write(kTimer2 + 0x034, 2));  // TBMATCHR
  ASSERT_TRUE(h.write(kTimer2 + kImr, 1u << 9));
  ASSERT_TRUE(h.write(kTimer2 + kCtl, 1u << 8));
  for (int pulse = 0; pulse < 3; ++pulse) {
    EXPECT_FALSE(h.irq(24)) << pulse;
    ASSERT_TRUE(h.board().ccp_input("TIMER2", 1, true));
    h.step(kUs);
    ASSERT_TRUE(h.board().ccp_input("TIMER2", 1, false));
    h.step(kUs);
  }
  EXPECT_TRUE(h.irq(24));
  EXPECT_FALSE(h.board().ccp_input("TIMER9", 0, true));
  EXPECT_FALSE(h.board().ccp_input("UART0", 0, true));
}

// Daisy chain across modules: TIMER1 A (TAWOT) starts at TIMER0's next time-out, although
// TIMER0's flag is already set and nothing else waited for that time-out.
TEST(TimerOnBoard, WaitOnTriggerStartsAtThePreviousModulesTimeOut) {
  constexpr std::uint32_t kTimer1 = 0x4003'1000;
  BoardHarness h;
  ASSERT_TRUE(h.write(kRcgcTimer, 3));
  h.step(kUs);
  ASSERT_TRUE(h.write(kTimer0 + kTamr, 2));
  ASSERT_TRUE(h.write(kTimer0 + kTailr, 1599));  // 100 us
  ASSERT_TRUE(h.write(kTimer0 + kCtl, 1));
  const Picos t0 = h.now();
  h.step(150 * kUs);
  ASSERT_TRUE(h.write(kTimer1 + kTamr, 0x40 | 1));  // TAWOT, one-shot
  ASSERT_TRUE(h.write(kTimer1 + kTailr, 159));      // 10 us
  ASSERT_TRUE(h.write(kTimer1 + kImr, 1));
  ASSERT_TRUE(h.write(kTimer1 + kCtl, 1));
  const Picos start = t0 + (1599 + 1600) * 62'500;  // TIMER0's second time-out
  const Picos done = start + 159 * 62'500;
  h.step(done - h.now() - kUs);
  EXPECT_FALSE(h.irq(21));
  h.step(2 * kUs);
  EXPECT_TRUE(h.irq(21));
}

// Both watchdogs drive IRQ 18: it stays high while either flag is set.
TEST(WatchdogOnBoard, SharedLineIsHighWhileEitherWatchdogIs) {
  BoardHarness h;
  ASSERT_TRUE(h.write(kRcgcWd, 3));
  h.step(kUs);
  ASSERT_TRUE(h.write(kWdt0 + 0x000, 1600));  // 100 us
  ASSERT_TRUE(h.write(kWdt1 + 0x000, 3200));  // 200 us
  h.step(kUs);
  ASSERT_TRUE(h.write(kWdt0 + 0x008, 1));
  ASSERT_TRUE(h.write(kWdt1 + 0x008, 1));
  h.step(150 * kUs);
  EXPECT_TRUE(h.irq(18)) << "WDT0";
  h.step(100 * kUs);
  ASSERT_TRUE(h.write(kWdt0 + 0x00C, 0));
  EXPECT_TRUE(h.irq(18)) << "WDT1 still";
  h.step(kUs);
  ASSERT_TRUE(h.write(kWdt1 + 0x00C, 0));
  EXPECT_FALSE(h.irq(18));
}

// The second time-out with RESEN resets the chip; RESC then has the watchdog's bit with the
// power-on bit kept (causes are sticky until written 0).
TEST(WatchdogOnBoard, SecondTimeOutResetsTheChipWithItsCause) {
  struct Case {
    std::uint32_t base;
    std::uint32_t resc_bit;
  };
  for (const Case& c : {Case{kWdt0, 1u << 3}, Case{kWdt1, 1u << 5}}) {
    BoardHarness h;
    ASSERT_TRUE(h.write(kRcgcWd, 3));
    h.step(kUs);
    ASSERT_TRUE(h.write(c.base + 0x000, 16'000));  // 1 ms on either clock at 16 MHz
    h.step(kUs);
    ASSERT_TRUE(h.write(c.base + 0x008, 3));  // INTEN | RESEN
    h.step(1500 * kUs);
    EXPECT_EQ(h.board().resets(), 0u);
    h.step(1000 * kUs);
    EXPECT_EQ(h.board().resets(), 1u);
    EXPECT_EQ(h.read(kResc), c.resc_bit | (1u << 1));
    EXPECT_FALSE(h.read(c.base)) << "the reset closed the watchdog's gate";
  }
}

// RTC mode (CFG 1) counts seconds of a 32.768 kHz clock on the timer's CCP0 input: the board has
// none there (its 32.768 kHz crystal is the hibernation module's), so the count holds and says so,
// until the host puts one there; then RTCRIS at TAMATCHR reaches IRQ 19. The clock is the
// board's wiring: a chip reset keeps it.
TEST(TimerOnBoard, RtcCountsTheClockOnCcp0) {
  constexpr std::uint32_t kTamatchr = 0x030, kTar = 0x048, kRtcRis = 1u << 3;
  const auto start_rtc = [](BoardHarness& h) {
    ASSERT_TRUE(h.write(kRcgcTimer, 1));
    h.step(kUs);
    ASSERT_TRUE(h.write(kTimer0 + kCfg, 1));
    ASSERT_TRUE(h.write(kTimer0 + kTamatchr, 3));
    ASSERT_TRUE(h.write(kTimer0 + kImr, kRtcRis));
    ASSERT_TRUE(h.write(kTimer0 + kCtl, 1));  // counting from 1
  };
  {
    BoardHarness h;
    start_rtc(h);
    h.step(3 * kPicosPerSecond);
    EXPECT_EQ(h.read(kTimer0 + kTar), 1u) << "no clock: the count holds";
    EXPECT_TRUE(RecordingLog::mentions(h.log.missing, "32.768 kHz"));
    EXPECT_FALSE(h.irq(19));
  }
  BoardHarness h;
  EXPECT_FALSE(h.board().set_rtc_clock("TIMER9", true));
  ASSERT_TRUE(h.board().set_rtc_clock("TIMER0", true));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "from power-on" : "after a chip reset");
    if (round == 1) h.board().reset();
    start_rtc(h);
    h.step(kPicosPerSecond + 900'000 * kUs);  // 1.9 s: 1 + 1
    EXPECT_EQ(h.read(kTimer0 + kTar), 2u);
    EXPECT_FALSE(h.irq(19));
    h.step(200'000 * kUs);  // 2.1 s: the count reaches TAMATCHR
    EXPECT_EQ(h.read(kTimer0 + kTar), 3u);
    EXPECT_TRUE(h.irq(19));
  }
}

// The board's debug halt (what the GDB server holds while the core is halted) reaches every timer
// and watchdog: one whose STALL bit is set (GPTMCTL.TASTALL, WDTTEST.STALL) holds its count while
// halted and goes on when let go; one without keeps counting. 100 us at 16 MHz is 1600 counts.
TEST(DebugHaltOnBoard, StallBitsHoldTheirCountersWhileHalted) {
  constexpr std::uint32_t kWtimer0 = 0x4003'6000, kTav = 0x050, kWdtValue = 0x004, kWdtTest = 0x418;
  constexpr std::uint32_t kTastall = 1u << 1, kWdtStall = 1u << 8;
  struct Case {
    const char* what;
    std::uint32_t base;
    bool watchdog;
    bool stall;
  };
  const Case cases[] = {
      {"TIMER0 with TASTALL", kTimer0, false, true},     {"TIMER0 without", kTimer0, false, false},
      {"WTIMER0 with TASTALL", kWtimer0, false, true},   {"WDT0 with STALL", kWdt0, true, true},
      {"WDT0 without", kWdt0, true, false},              {"WDT1 with STALL", kWdt1, true, true},
      {"WDT1 without", kWdt1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardHarness h;
    const std::uint32_t value_at = c.base + (c.watchdog ? kWdtValue : kTav);
    if (c.watchdog) {
      ASSERT_TRUE(h.write(kRcgcWd, 3));
      h.step(kUs);
      ASSERT_TRUE(h.write(c.base + kWdtTest, c.stall ? kWdtStall : 0));
      h.step(kUs);  // WDT1 takes its writes a few PIOSC clocks later (WRC)
      ASSERT_TRUE(h.write(c.base + 0x008, 1));  // INTEN starts the count from LOAD
    } else {
      ASSERT_TRUE(h.write(kRcgcTimer, 1));
      ASSERT_TRUE(h.write(kRcgcWtimer, 1));
      h.step(kUs);
      ASSERT_TRUE(h.write(c.base + kTamr, 2));  // periodic, down from TAILR (all ones)
      ASSERT_TRUE(h.write(c.base + kCtl, 1 | (c.stall ? kTastall : 0)));
    }
    h.step(10 * kUs);
    const std::uint32_t before = *h.read(value_at);
    h.board().set_debug_halted(true);
    h.step(100 * kUs);
    const std::uint32_t halted = *h.read(value_at);
    EXPECT_EQ(before - halted, c.stall ? 0u : 1600u);
    h.board().set_debug_halted(false);
    h.step(100 * kUs);
    EXPECT_EQ(halted - *h.read(value_at), 1600u) << "counting again once let go";
  }
}

// The halt is the debugger's, not the chip's: a chip reset while halted keeps it for the rebuilt
// models, so a STALL bit the program sets again after the reset holds its counter at once.
TEST(DebugHaltOnBoard, HaltOutlastsAChipReset) {
  BoardHarness h;
  h.board().set_debug_halted(true);
  h.board().reset();
  EXPECT_TRUE(h.board().debug_halted());
  ASSERT_TRUE(h.write(kRcgcTimer, 1));
  h.step(kUs);
  ASSERT_TRUE(h.write(kTimer0 + kTamr, 2));
  ASSERT_TRUE(h.write(kTimer0 + kCtl, 1 | (1u << 1)));
  const std::uint32_t before = *h.read(kTimer0 + 0x050);
  h.step(100 * kUs);
  EXPECT_EQ(*h.read(kTimer0 + 0x050), before);
}

}  // namespace
}  // namespace boardsim::testing
