// The PWM modules on the board, driven from the host: the generators' interrupt lines reach their
// NVIC inputs (PWM0 generators 0-3: 10, 11, 12, 45; PWM1: 134-137) and a generator's ADC trigger
// starts a sequencer whose EMUX code selects it.
#include <gtest/gtest.h>

#include "instruments/pin_query.h"
#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kSysCtl = 0x400F'E000, kRcgcAdc = kSysCtl + 0x638, kRcgcPwm = kSysCtl + 0x640;
constexpr std::uint32_t kPwm0 = 0x4002'8000, kPwm1 = 0x4002'9000, kAdc0 = 0x4003'8000;
constexpr std::uint32_t kMasterInten = 0x014;
// Generator n's block and registers inside it.
constexpr std::uint32_t gen(unsigned n) { return 0x040 + 0x40 * n; }
constexpr std::uint32_t kCtl = 0x00, kInten = 0x04, kIsc = 0x0C, kLoad = 0x10;
constexpr std::uint32_t kIntCntLoad = 1u << 1, kTrCntLoad = 1u << 9;

class PwmOnBoard : public ::testing::Test {
 protected:
  void w(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(h.write(address, value)) << std::hex << address; }
  std::uint32_t r(std::uint32_t address) { return h.read(address).value_or(0xDEAD'BEEF); }
  // Generator `n` of the module at `base` counting down with a 1 ms period (16 MHz PWM clock).
  void run_1ms(std::uint32_t base, unsigned n, std::uint32_t inten) {
    w(base + gen(n) + kLoad, 15'999);
    w(base + gen(n) + kInten, inten);
    w(base + gen(n) + kCtl, 1);
  }
  BoardHarness h;
};

TEST_F(PwmOnBoard, GeneratorInterruptsReachTheirNvicInputs) {
  struct Line {
    std::uint32_t base;
    unsigned generator, irq;
  };
  const Line lines[] = {{kPwm0, 0, 10}, {kPwm0, 1, 11}, {kPwm0, 2, 12}, {kPwm0, 3, 45},
                        {kPwm1, 0, 134}, {kPwm1, 1, 135}, {kPwm1, 2, 136}, {kPwm1, 3, 137}};
  w(kRcgcPwm, 3);
  h.step(kUs);
  w(kPwm0 + kMasterInten, 0xF);
  w(kPwm1 + kMasterInten, 0xF);
  for (const Line& l : lines) {
    SCOPED_TRACE(l.irq);
    run_1ms(l.base, l.generator, kIntCntLoad);
    EXPECT_FALSE(h.irq(l.irq)) << "the load event comes one tick after the start";
    h.step(kUs / 10);
    EXPECT_TRUE(h.irq(l.irq));
    w(l.base + gen(l.generator) + kIsc, kIntCntLoad);
    EXPECT_FALSE(h.irq(l.irq));
    w(l.base + gen(l.generator) + kCtl, 0);
  }
  EXPECT_FALSE(h.irq(9)) << "PWM0 fault";
  EXPECT_FALSE(h.irq(138)) << "PWM1 fault";
  EXPECT_TRUE(h.log.guest.empty());
}

// ADC0 sequencer 3 (EMUX3 = 0x6: PWM generator 0, TSSEL: module 0) converts once per load event:
// its result is ready one sample period (1 us at 1 Msps) after the trigger.
TEST_F(PwmOnBoard, Pwm0Generator0LoadTriggerStartsAnAdc0Sequencer) {
  w(kRcgcAdc, 1);
  w(kRcgcPwm, 1);
  h.step(kUs);
  w(kAdc0 + 0x000, 0);        // ACTSS off
  w(kAdc0 + 0x014, 0x6000);   // EMUX3: PWM generator 0
  w(kAdc0 + 0x0A0, 0);        // SSMUX3: AIN0
  w(kAdc0 + 0x0A4, 6);        // SSCTL3: IE0, END0
  w(kAdc0 + 0x008, 8);        // IM: sequencer 3
  w(kAdc0 + 0x000, 8);        // ACTSS: sequencer 3
  run_1ms(kPwm0, 0, kTrCntLoad);
  for (int period = 0; period < 3; ++period) {
    SCOPED_TRACE(period);
    h.step(kUs / 2);
    EXPECT_FALSE(r(kAdc0 + 0x004) & 8) << "RIS.INR3 before the conversion ends";
    h.step(kUs);
    EXPECT_TRUE(r(kAdc0 + 0x004) & 8);
    EXPECT_TRUE(h.irq(17)) << "ADC0 sequencer 3";
    r(kAdc0 + 0x0A8);       // SSFIFO3
    w(kAdc0 + 0x00C, 8);    // ISC
    h.step(1000 * kUs - kUs - kUs / 2);
  }
  EXPECT_FALSE(h.irq(10)) << "a trigger alone raises no PWM interrupt";
  EXPECT_TRUE(h.log.guest.empty());
}

// TSSEL.PS0 = 1 picks PWM1 for generator 0's code: PWM0's trigger then starts nothing.
TEST_F(PwmOnBoard, TsselSelectsTheModuleOfTheTrigger) {
  w(kRcgcAdc, 1);
  w(kRcgcPwm, 3);
  h.step(kUs);
  w(kAdc0 + 0x014, 0x6000);
  w(kAdc0 + 0x01C, 1u << 4);  // TSSEL.PS0: PWM1
  w(kAdc0 + 0x0A4, 6);
  w(kAdc0 + 0x000, 8);
  run_1ms(kPwm0, 0, kTrCntLoad);
  h.step(10 * kUs);
  EXPECT_FALSE(r(kAdc0 + 0x004) & 8);
  run_1ms(kPwm1, 0, kTrCntLoad);
  h.step(10 * kUs);
  EXPECT_TRUE(r(kAdc0 + 0x004) & 8);
}

// PWM1 generator 2 output B (M1PWM5) on PF1, where the board's red LED is wired. The model is
// caught up late (nothing reads a register for 10 ms) and its falling edge of the period in which
// CMPB was written comes after the write: the pin still carries every 1 kHz period after it, as
// the wave the generator hands over once the new compare value is in force (a port read at the
// board's time while that edge was reported used to cut the wave's first 9 ms away: 100 Hz).
TEST_F(PwmOnBoard, LedPinCarriesEveryPeriodOfAWaveHandedOverLate) {
  constexpr std::uint32_t kRcgcGpio = kSysCtl + 0x608, kGpioF = 0x4002'5000;
  constexpr std::uint32_t kCmpB = 0x1C, kGenB = 0x24, kEnable = 0x008;
  constexpr Picos kTick = 62'500;  // 16 MHz
  w(kRcgcPwm, 2);
  w(kRcgcGpio, 1u << 5);
  h.step(kUs);
  w(kGpioF + 0x420, 1u << 1);  // AFSEL
  w(kGpioF + 0x52C, 5u << 4);  // PCTL: PF1 = M1PWM5
  w(kGpioF + 0x51C, 1u << 1);  // DEN
  const PinQuery& pf1 = h.board().watch_pin('F', 1);
  w(kPwm1 + gen(2) + kGenB, 0x80C);  // high at load, low at CMPB counting down
  w(kPwm1 + gen(2) + kLoad, 15'999);
  w(kPwm1 + gen(2) + kCmpB, 4'000);  // high for the first 12000 ticks of each period
  w(kPwm1 + gen(2) + kCtl, 1);
  w(kPwm1 + kEnable, 1u << 5);
  h.step(200 * kUs);
  w(kPwm1 + gen(2) + kCmpB, 8'000);  // in force from the next zero; this period falls at 0.75 ms
  h.step(10'000 * kUs);
  const auto seen = pf1.last_periods(9, h.now());
  ASSERT_TRUE(seen.has_value()) << "nine periods after the one of the write";
  EXPECT_EQ(seen->last_rise - seen->first_rise, 9 * 16'000 * kTick);
  EXPECT_EQ(seen->high, 9 * 7'999 * kTick);
  EXPECT_DOUBLE_EQ(seen->frequency_hz(), 1000.0);
  EXPECT_TRUE(h.log.guest.empty());
}

// The board's debug halt (the GDB server's, while it holds the core) reaches every generator:
// with CTL.DEBUG = 0 the counter stops at its next zero and holds 0, with DEBUG = 1 it counts on.
TEST_F(PwmOnBoard, DebugHaltStopsGeneratorsWithoutTheDebugBitAtTheirZero) {
  constexpr std::uint32_t kCount = 0x14, kDebug = 1u << 2;
  w(kRcgcPwm, 3);
  h.step(kUs);
  w(kPwm0 + gen(0) + kLoad, 15'999);
  w(kPwm0 + gen(0) + kCtl, 1);
  w(kPwm1 + gen(3) + kLoad, 15'999);
  w(kPwm1 + gen(3) + kCtl, 1 | kDebug);
  h.step(300 * kUs);
  h.board().set_debug_halted(true);
  h.step(2'000 * kUs + kUs / 2);
  EXPECT_EQ(r(kPwm0 + gen(0) + kCount), 0u) << "stopped at the zero 1 ms after the start";
  // Counted on: 2300.5 us after its start is 36808 ticks, 4808 into the third period.
  EXPECT_EQ(r(kPwm1 + gen(3) + kCount), 16'000u - 4'808u);
  h.board().set_debug_halted(false);
  h.step(kUs);
  EXPECT_EQ(r(kPwm0 + gen(0) + kCount), 15'999u - 15u) << "counting on from 0 at the release";
}

}  // namespace
}  // namespace boardsim::testing
