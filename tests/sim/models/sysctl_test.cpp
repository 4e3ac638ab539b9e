// System-control model alone: reset values, clock tree, oscillator and PLL timing, clock gates.
#include "models/sysctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace boardsim {
namespace {

using Log = fakes::RecordingLog;

constexpr Picos kUs = 1'000'000;
// Times in this file are whole picoseconds: 1 us is 1'000'000 and one PIOSC cycle at 16 MHz is
// 62'500. Cycle counts therefore turn into exact times, and a boundary can be checked one
// picosecond before it and on it.
constexpr Picos kMs = 1'000'000'000;
constexpr Picos kPioscPeriod = 62'500;

// Registers.
constexpr std::uint32_t kRis = 0x050, kImc = 0x054, kMisc = 0x058, kResc = 0x05C, kRcc = 0x060;
constexpr std::uint32_t kGpioHbCtl = 0x06C, kRcc2 = 0x070, kMoscCtl = 0x07C;
constexpr std::uint32_t kRcgc0 = 0x100, kRcgc1 = 0x104, kRcgc2 = 0x108, kSrcr1 = 0x044;
constexpr std::uint32_t kPllFreq0 = 0x160, kPllFreq1 = 0x164, kPllStat = 0x168;
// A class is named by its byte offset within each per-class register array, so the same number
// serves PP, SR, RCGC and PR. UART at 0x18 has RCGCUART at 0x618 and PRUART at 0xA18.
constexpr std::uint32_t kGpio = 0x08, kUart = 0x18, kAdc = 0x38, kPwm = 0x40;
constexpr std::uint32_t pp(std::uint32_t cls) { return 0x300 + cls; }
constexpr std::uint32_t sr(std::uint32_t cls) { return 0x500 + cls; }
constexpr std::uint32_t rcgc(std::uint32_t cls) { return 0x600 + cls; }
constexpr std::uint32_t pr(std::uint32_t cls) { return 0xA00 + cls; }

// RCC fields (bit 12 is reserved and reads 1, so every RCC value written here keeps it).
constexpr std::uint32_t kRccBase = 1u << 12;
constexpr std::uint32_t kMoscDis = 1u << 0, kBypass = 1u << 11, kPwrDn = 1u << 13;
constexpr std::uint32_t kUsePwmDiv = 1u << 20, kUseSysDiv = 1u << 22;
constexpr std::uint32_t osc(std::uint32_t code) { return code << 4; }
constexpr std::uint32_t xtal(std::uint32_t code) { return code << 6; }
constexpr std::uint32_t pwmdiv(std::uint32_t code) { return code << 17; }
// The field holds the divisor minus one: sysdiv(4) divides by 5, so the 200 MHz PLL path gives 40
// MHz. It counts without USESYSDIV only when the PLL is the source.
constexpr std::uint32_t sysdiv(std::uint32_t d) { return d << 23; }
// RCC2 fields (USBPWRDN kept set: the USB PLL is not the subject here).
constexpr std::uint32_t kRcc2Base = 1u << 14;
// With DIV400 set, kLsb becomes the lowest bit of the divider below SYSDIV2. sysdiv2(2) alone then
// means 4 + 1 = 5, and with kLsb it means 5 + 1 = 6, giving 80 MHz and 66.67 MHz from 400 MHz.
constexpr std::uint32_t kUseRcc2 = 1u << 31, kDiv400 = 1u << 30, kLsb = 1u << 22;
constexpr std::uint32_t kBypass2 = 1u << 11, kPwrDn2 = 1u << 13;
constexpr std::uint32_t osc2(std::uint32_t code) { return code << 4; }
constexpr std::uint32_t sysdiv2(std::uint32_t d) { return d << 23; }
constexpr std::uint32_t kXtal16 = 0x15;
// RCC resets to MOSCDIS, PIOSC as source, XTAL 0x0B (6 MHz), BYPASS, PWRDN, PWMDIV 7 and SYSDIV
// 15, with both divider enables clear. RCC2 resets with USERCC2 clear, so its own bypass,
// power-down and source fields have no effect yet. Many tests change one field of these values and
// rely on the rest.
constexpr std::uint32_t kRccReset = 0x078E3AD1, kRcc2Reset = 0x07C06810;

// A fast oscillator and PLL so boundaries are easy to name.
SysCtlOptions quick_options() {
  SysCtlOptions o;
  // With these two delays a PLL fed by a main oscillator started at the same moment locks at 2 + 3
  // = 5 us. Options not set here keep their defaults, among them the ready delay that later tests
  // expect to be five cycles.
  o.mosc_startup = 2 * kUs;
  o.pll_lock_time = 3 * kUs;
  return o;
}

// Declared ahead because gate_at in the fixture needs it, while the address table itself stands
// with the clock-gate tests.
GateRef gate_ref(std::uint32_t base);

class SysCtlTest : public ::testing::Test {
 protected:
  ClockGates::Gate gate_at(std::uint32_t base, Picos now) const { return sc->gate(gate_ref(base), now); }
  // Replaces the model but keeps the log. Register writes and listeners given to the earlier model
  // are gone, so call this before any other set-up in a test.
  void make(SysCtlOptions options) { sc = std::make_unique<SysCtl>(log, options); }
  std::uint32_t rd(std::uint32_t offset, Picos now = 0, unsigned size = 4) {
    // The filler value makes a read that reports success without storing a result show up as a
    // wrong value. Success is also expected at reserved or misaligned offsets, where the model
    // answers 0 and logs instead of refusing the access.
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(sc->read(offset, size, now, v));
    return v;
  }
  void wr(std::uint32_t offset, std::uint32_t value, Picos now = 0, unsigned size = 4) {
    // A time left out means time 0, whatever times came before. Tests of anything that depends on
    // elapsed time, such as RIS, PLLSTAT or the PR registers, have to pass it explicitly.
    EXPECT_TRUE(sc->write(offset, size, value, now));
  }
  // Starts the main oscillator, then powers the PLL with the final source while bypassed, then
  // applies the final values once both are ready (the PLL reference does not change between).
  void run_from(std::uint32_t rcc_value, std::uint32_t rcc2_value, Picos settle = kMs) {
    // The oscillator starts here and is valid at 2 us, long before settle / 2 (500 us by default).
    // The PLL powered at that point locks 3 us later at the latest, well before settle. A shorter
    // settle must still leave room for both delays in each half.
    wr(kRcc, kRccReset & ~kMoscDis, 0);
    // Bypass is forced in both registers because either may govern the clock, depending on
    // USERCC2. Switching straight to an unlocked PLL would leave the clock on the bypass path and
    // log a guest error, which the frequency tests would report as a failure.
    wr(kRcc, rcc_value | kBypass, settle / 2);
    wr(kRcc2, rcc2_value | kBypass2, settle / 2);
    wr(kRcc, rcc_value, settle);
    wr(kRcc2, rcc2_value, settle);
  }

  // Must stay declared before the model: members are destroyed in reverse order, so the log
  // outlives the model that was built on it.
  Log log;
  std::unique_ptr<SysCtl> sc = std::make_unique<SysCtl>(log, quick_options());
};

// --- Reset state ----------------------------------------------------------------------------

struct ResetCase {
  const char* name;
  std::uint32_t offset;
  std::uint32_t value;
};

TEST_F(SysCtlTest, RegistersReadTheirResetValues) {
  const ResetCase cases[] = {
      {"RCC", kRcc, kRccReset},
      {"RCC2", kRcc2, kRcc2Reset},
      {"RIS", kRis, 0},
      {"IMC", kImc, 0},
      {"MISC", kMisc, 0},
      {"RESC (POR)", kResc, 0x2},
      {"GPIOHBCTL", kGpioHbCtl, 0x7E00},
      {"MOSCCTL", kMoscCtl, 0},
      {"PLLSTAT", kPllStat, 0},
      {"RCGC0 (HIB)", kRcgc0, 0x40},
      {"RCGC1", kRcgc1, 0},
      {"RCGC2", kRcgc2, 0},
      {"PPGPIO", pp(kGpio), 0x3F},
      {"PPUART", pp(kUart), 0xFF},
      {"PPADC", pp(kAdc), 0x3},
      {"PPPWM", pp(kPwm), 0x3},
      {"SRGPIO", sr(kGpio), 0},
      {"SRUART", sr(kUart), 0},
      {"RCGCGPIO", rcgc(kGpio), 0},
      {"RCGCUART", rcgc(kUart), 0},
      {"RCGCADC", rcgc(kAdc), 0},
      {"RCGCPWM", rcgc(kPwm), 0},
      {"PRGPIO", pr(kGpio), 0},
      {"PRUART", pr(kUart), 0},
      {"PRADC", pr(kAdc), 0},
      {"PRPWM", pr(kPwm), 0},
  };
  // All reads happen at time 0 with no write before them, so nothing timed can have started. The
  // empty log also shows that reading these registers draws no guest error.
  for (const auto& c : cases) EXPECT_EQ(rd(c.offset), c.value) << c.name;
  EXPECT_TRUE(log.guest_errors.empty());
  EXPECT_EQ(sc->name(), "sysctl");
}

// The reset SYSDIV of 15 would give 16 MHz / 16 = 1 MHz and the reset PWMDIV of 7 would give 250
// kHz. Neither applies, because USESYSDIV and USEPWMDIV are clear.
TEST_F(SysCtlTest, ResetClockIsPioscUndividedForCpuAndPwm) {
  EXPECT_EQ(sc->sysclk_hz(), 16'000'000u);
  EXPECT_EQ(sc->pwm_clock_hz(), 16'000'000u);
  EXPECT_FALSE(sc->mosc_valid(10 * kMs));  // MOSCDIS is set at reset
  EXPECT_FALSE(sc->pll_locked(10 * kMs));  // PWRDN is set at reset
}

TEST_F(SysCtlTest, LegacyCapabilitiesListWhatThisPartHas) {
  // The checks mask out single fields, so capability bits they do not name may change without
  // failing this test.
  const std::uint32_t dc1 = rd(0x010);
  EXPECT_EQ((dc1 >> 20) & 3, 3u) << "PWM0, PWM1";
  EXPECT_EQ((dc1 >> 16) & 3, 3u) << "ADC0, ADC1";
  EXPECT_EQ((dc1 >> 12) & 0xF, 2u) << "MINSYSDIV: 80 MHz";
  EXPECT_EQ(rd(0x014) & 7, 7u) << "DC2: UART0-2";
  EXPECT_EQ((rd(0x000) >> 16) & 0xFF, 0x05u) << "DID0.CLASS";
}

// --- Clock tree -----------------------------------------------------------------------------

struct ClockCase {
  const char* name;
  // The final register values. run_from adds the bypass bits for its intermediate step, so a row
  // states only where the clock should end up.
  std::uint32_t rcc;
  std::uint32_t rcc2;
  // In hertz, rounded to the nearest: 400 MHz / 6 is expected as 66'666'667, so a model that
  // truncates fails.
  std::uint32_t sysclk;
  std::uint32_t pwm;
};

class ClockFromFields : public SysCtlTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockFromFields, GivesTheDocumentedFrequency) {
  const ClockCase& c = GetParam();
  run_from(c.rcc, c.rcc2);
  EXPECT_EQ(sc->sysclk_hz(), c.sysclk);
  EXPECT_EQ(sc->pwm_clock_hz(), c.pwm);
  // The streamed text is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(log.guest_errors.empty()) << log.guest_errors.front();
}

// BYPASS and PWRDN are both clear, so the PLL is powered and selected through RCC. The RCC2 rows
// add kPwrDn to it on purpose: the clock must still come from the PLL, since PWRDN2 replaces PWRDN
// once USERCC2 is set.
constexpr std::uint32_t kMoscPll = kRccBase | xtal(kXtal16) | osc(0) | kUseSysDiv;  // PLL on MOSC
constexpr std::uint32_t kRcc2Off = kRcc2Reset;                                      // USERCC2 = 0
constexpr std::uint32_t kRcc2Pll80 =
    kRcc2Base | kUseRcc2 | kDiv400 | sysdiv2(2) | osc2(0);  // the firmware's 80 MHz setting

// The rows follow a few rules. Through RCC, or RCC2 without DIV400, the PLL gives 200 MHz / (field
// + 1), so 4 gives 40 MHz, even with USESYSDIV clear. PWMDIV codes 0, 3 and 5 divide by 2, 16 and
// 64, and 7 is 64 again: 40 MHz / 64 = 625 kHz. Bypassed, the source is divided only with
// USESYSDIV: 20 MHz / (3 + 1) = 5 MHz. The names given by the lambda become test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rcc, ClockFromFields,
    ::testing::Values(
        ClockCase{"Pll80FromRcc2Div400", kMoscPll | kPwrDn, kRcc2Pll80, 80'000'000, 80'000'000},
        ClockCase{"Pll80FromPiosc", kMoscPll | kPwrDn,
                  kRcc2Base | kUseRcc2 | kDiv400 | sysdiv2(2) | osc2(1), 80'000'000, 80'000'000},
        ClockCase{"Div400WithLsb", kMoscPll | kPwrDn,
                  kRcc2Base | kUseRcc2 | kDiv400 | sysdiv2(2) | kLsb, 66'666'667, 66'666'667},
        ClockCase{"Div400By10", kMoscPll | kPwrDn,
                  kRcc2Base | kUseRcc2 | kDiv400 | sysdiv2(4) | kLsb, 40'000'000, 40'000'000},
        ClockCase{"Rcc2Without400Divides200", kMoscPll | kPwrDn,
                  kRcc2Base | kUseRcc2 | sysdiv2(4) | kLsb, 40'000'000, 40'000'000},
        ClockCase{"RccSysdiv4", kMoscPll | sysdiv(4), kRcc2Off, 40'000'000, 40'000'000},
        ClockCase{"RccSysdiv3", kMoscPll | sysdiv(3), kRcc2Off, 50'000'000, 50'000'000},
        ClockCase{"RccSysdiv2Rounds", kMoscPll | sysdiv(2), kRcc2Off, 66'666'667, 66'666'667},
        ClockCase{"Div400IgnoredWithoutUsercc2", kMoscPll | sysdiv(4),
                  kRcc2Base | kDiv400 | sysdiv2(2), 40'000'000, 40'000'000},
        ClockCase{"PllForcesDivider", (kMoscPll & ~kUseSysDiv) | sysdiv(4), kRcc2Off, 40'000'000,
                  40'000'000},
        ClockCase{"PwmDivBy2", kMoscPll | sysdiv(4) | kUsePwmDiv | pwmdiv(0), kRcc2Off, 40'000'000,
                  20'000'000},
        ClockCase{"PwmDivBy16", kMoscPll | sysdiv(4) | kUsePwmDiv | pwmdiv(3), kRcc2Off, 40'000'000,
                  2'500'000},
        ClockCase{"PwmDivBy64", kMoscPll | sysdiv(4) | kUsePwmDiv | pwmdiv(5), kRcc2Off, 40'000'000,
                  625'000},
        ClockCase{"PwmDiv7IsAlso64", kMoscPll | sysdiv(4) | kUsePwmDiv | pwmdiv(7), kRcc2Off,
                  40'000'000, 625'000},
        ClockCase{"PwmDivFieldIgnoredUnlessUsed", kMoscPll | sysdiv(4) | pwmdiv(3), kRcc2Off,
                  40'000'000, 40'000'000},
        ClockCase{"BypassMosc16", kRccBase | xtal(kXtal16) | osc(0) | kBypass | kPwrDn, kRcc2Off,
                  16'000'000, 16'000'000},
        ClockCase{"BypassMosc25", kRccBase | xtal(0x1A) | osc(0) | kBypass | kPwrDn, kRcc2Off,
                  25'000'000, 25'000'000},
        ClockCase{"BypassMoscOddCrystal", kRccBase | xtal(0x0D) | osc(0) | kBypass | kPwrDn,
                  kRcc2Off, 7'372'800, 7'372'800},
        ClockCase{"BypassMoscDivided",
                  kRccBase | xtal(0x18) | kUseSysDiv | sysdiv(3) | kBypass | kPwrDn, kRcc2Off,
                  5'000'000, 5'000'000},
        ClockCase{"PioscDividedOnlyWithUsesysdiv",
                  kRccBase | xtal(kXtal16) | osc(1) | sysdiv(3) | kUseSysDiv | kBypass | kPwrDn |
                      kMoscDis,
                  kRcc2Off, 4'000'000, 4'000'000},
        ClockCase{"PioscQuarter", kRccBase | xtal(kXtal16) | osc(2) | kBypass | kPwrDn | kMoscDis,
                  kRcc2Off, 4'000'000, 4'000'000},
        ClockCase{"Lfiosc", kRccBase | xtal(kXtal16) | osc(3) | kBypass | kPwrDn | kMoscDis,
                  kRcc2Off, 30'000, 30'000},
        ClockCase{"Hibernation32k", kRccBase | xtal(kXtal16) | osc(1) | kBypass | kPwrDn | kMoscDis,
                  kRcc2Base | kUseRcc2 | osc2(7) | kPwrDn2 | kBypass2, 32'768, 32'768},
        ClockCase{"Rcc2SourceReplacesRcc",
                  kRccBase | xtal(kXtal16) | osc(1) | kBypass | kPwrDn | kMoscDis,
                  kRcc2Base | kUseRcc2 | osc2(2) | kPwrDn2 | kBypass2, 4'000'000, 4'000'000},
        // Bypassed with DIV400: the divider is SYSDIV2+1, SYSDIV2LSB does not count.
        ClockCase{"BypassDiv400IgnoresLsb", kRccBase | xtal(kXtal16) | kUseSysDiv | kPwrDn,
                  kRcc2Base | kUseRcc2 | kDiv400 | sysdiv2(2) | kLsb | kPwrDn2 | kBypass2,
                  5'333'333, 5'333'333}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SysCtlTest, ListenerHearsEveryClockChangeAtItsWriteTime) {
  std::vector<Picos> changes;
  sc->set_clock_listener([&](Picos when) { changes.push_back(when); });
  // PWMDIV is still 7 from reset, which divides by 64. The system clock stays at 16 MHz, so this
  // call to the listener shows that a change of the PWM clock alone is announced too.
  wr(kRcc, kRccReset | kUsePwmDiv, 100);  // only the PWM clock: 16 MHz / 64
  EXPECT_EQ(sc->pwm_clock_hz(), 250'000u);
  wr(kRcc, kRccReset | kUsePwmDiv, 200);                                  // same value: no change
  wr(kRcc, (kRccReset & ~xtal(0x1F)) | xtal(kXtal16) | kUsePwmDiv, 300);  // XTAL unused here
  wr(kRcc, (kRccReset & ~osc(3)) | osc(2), 400);                          // PIOSC/4, no PWM div
  // The writes at 200 and 300 leave both frequencies as they were and must stay silent. The write
  // at 400 changes both clocks, to 4 MHz, and is heard just once.
  EXPECT_EQ(changes, (std::vector<Picos>{100, 400}));
  EXPECT_EQ(sc->sysclk_hz(), 4'000'000u);
  EXPECT_EQ(sc->pwm_clock_hz(), 4'000'000u);
}

TEST_F(SysCtlTest, DividerAboveEightyMegahertzIsAppliedAndLogged) {
  // 200 MHz / (1 + 1) is 100 MHz. The model neither clamps nor refuses the divider: the firmware
  // gets the clock it asked for, along with a message.
  run_from(kMoscPll | sysdiv(1), kRcc2Off);
  EXPECT_EQ(sc->sysclk_hz(), 100'000'000u);
  EXPECT_TRUE(Log::mentions(log.guest_errors, "80 MHz"));
}

// --- Main oscillator ------------------------------------------------------------------------

TEST_F(SysCtlTest, MainOscillatorBecomesValidAfterItsStartupTime) {
  // A start other than 0 proves that the start-up time counts from the write that clears MOSCDIS.
  // The first valid picosecond is exactly t0 + 2 us, with the flag and mosc_valid changing
  // together.
  constexpr Picos t0 = 1000;
  wr(kRcc, kRccReset & ~kMoscDis, t0);
  EXPECT_FALSE(sc->mosc_valid(t0 + 2 * kUs - 1));
  EXPECT_EQ(rd(kRis, t0 + 2 * kUs - 1) & 0x100, 0u);
  EXPECT_TRUE(sc->mosc_valid(t0 + 2 * kUs));
  EXPECT_EQ(rd(kRis, t0 + 2 * kUs), 0x100u);
}

TEST_F(SysCtlTest, PowerUpFlagIsStickyAndClearedOnlyThroughMisc) {
  wr(kRcc, kRccReset & ~kMoscDis, 0);
  // The event falls due at 2 us, inside this advance, while IMC is still 0. Masking hides the flag
  // from MISC but does not lose it: setting the mask later makes it appear.
  sc->advance_to(5 * kUs);
  EXPECT_EQ(rd(kMisc, 5 * kUs), 0u) << "masked while IMC is 0";
  wr(kImc, 0x100, 5 * kUs);
  EXPECT_EQ(rd(kMisc, 5 * kUs), 0x100u);
  // MISC clears exactly the flags written as 1. A write of 0x040 names the PLL flag, so the
  // oscillator's 0x100 survives until the write at 7 us.
  wr(kMisc, 0x040, 6 * kUs);  // another flag: no effect on this one
  EXPECT_EQ(rd(kRis, 6 * kUs), 0x100u);
  wr(kMisc, 0x100, 7 * kUs);
  EXPECT_EQ(rd(kRis, 7 * kUs), 0u);
  EXPECT_EQ(rd(kRis, 1000 * kUs), 0u) << "the oscillator keeps running; no second event";
  EXPECT_TRUE(log.unimplemented_features.empty());
}

TEST_F(SysCtlTest, StoppingTheOscillatorBeforeItIsValidRestartsTheStartup) {
  wr(kRcc, kRccReset & ~kMoscDis, 0);
  wr(kRcc, kRccReset, 1 * kUs);               // stopped half-way
  // No credit is kept for the first microsecond: the flag comes at 10 + 2 = 12 us, not at 11. The
  // read just before 12 us also shows that the first start, due at 2 us, was cancelled and left no
  // flag.
  wr(kRcc, kRccReset & ~kMoscDis, 10 * kUs);  // started again
  EXPECT_EQ(rd(kRis, 12 * kUs - 1), 0u);
  EXPECT_EQ(rd(kRis, 12 * kUs), 0x100u);
}

TEST_F(SysCtlTest, WithoutCrystalTheOscillatorNeverBecomesValid) {
  SysCtlOptions o = quick_options();
  o.crystal_present = false;
  make(o);
  wr(kRcc, kRccReset & ~kMoscDis, 0);
  // Ten seconds of model time, against a start-up time of 2 us, stands in for never.
  EXPECT_FALSE(sc->mosc_valid(10'000 * kMs));
  EXPECT_EQ(rd(kRis, 10'000 * kMs), 0u);
}

TEST_F(SysCtlTest, InvalidMainOscillatorFallsBackToPiosc) {
  SysCtlOptions o = quick_options();
  o.crystal_present = false;
  make(o);
  // The oscillator is enabled and selected, yet it can never start. That is why a guest error is
  // expected here, while choosing one that is merely starting draws none in the next test.
  wr(kRcc, kRccBase | xtal(0x19) | osc(0) | kBypass | kPwrDn, 0);  // 24 MHz crystal, absent
  EXPECT_EQ(sc->sysclk_hz(), 16'000'000u);
  EXPECT_TRUE(Log::mentions(log.guest_errors, "not valid"));
}

TEST_F(SysCtlTest, OscillatorSelectedWhileStartingIsUsedFromTheNextWriteAfterStartup) {
  constexpr std::uint32_t mosc24 = kRccBase | xtal(0x19) | osc(0) | kBypass | kPwrDn;
  wr(kRcc, mosc24, 0);
  EXPECT_EQ(sc->sysclk_hz(), 16'000'000u);
  // The same value as before, so only the elapsed start-up time can account for the move from 16
  // to 24 MHz. Firmware that selects the oscillator early reaches it through a later RCC write
  // like this one.
  wr(kRcc, mosc24, 2 * kUs);
  EXPECT_EQ(sc->sysclk_hz(), 24'000'000u);
  EXPECT_TRUE(log.guest_errors.empty()) << "the oscillator was starting: the datasheet's order";
}

// --- PLL ------------------------------------------------------------------------------------

TEST_F(SysCtlTest, PllLocksAfterItsLockTimeWithLiveStatusAndStickyFlag) {
  constexpr Picos t0 = 7;
  wr(kRcc, (kRccReset & ~kPwrDn), t0);  // PIOSC reference, still bypassed
  EXPECT_EQ(rd(kPllStat, t0 + 3 * kUs - 1), 0u);
  EXPECT_EQ(rd(kRis, t0 + 3 * kUs - 1), 0u);
  EXPECT_EQ(rd(kPllStat, t0 + 3 * kUs), 1u);
  EXPECT_EQ(rd(kRis, t0 + 3 * kUs), 0x40u);
  // Powering down clears PLLSTAT and pll_locked at once, since they show the present state. RIS
  // records that a lock happened, so the two must be kept apart in the model.
  wr(kRcc, kRccReset, 10 * kUs);  // powered down again
  EXPECT_EQ(rd(kPllStat, 10 * kUs), 0u);
  EXPECT_FALSE(sc->pll_locked(10 * kUs));
  EXPECT_EQ(rd(kRis, 10 * kUs), 0x40u) << "PLLLRIS stays until MISC clears it";
  wr(kMisc, 0x40, 11 * kUs);
  EXPECT_EQ(rd(kRis, 11 * kUs), 0u);
}

TEST_F(SysCtlTest, PllOnTheMainOscillatorWaitsForItBeforeLocking) {
  wr(kRcc, kRccBase | xtal(kXtal16) | osc(0) | kBypass, 0);  // MOSC on and PLL on together
  // The delays add up, 2 us + 3 us. Counting the lock from the write alone would give 3 us and
  // fail the first check.
  EXPECT_FALSE(sc->pll_locked(5 * kUs - 1));
  EXPECT_TRUE(sc->pll_locked(5 * kUs));  // 2 us start-up, then 3 us lock
}

// The common course code: RCC2 takes over (USERCC2, BYPASS2), XTAL 16 MHz, OSCSRC2 = main
// oscillator, PWRDN2 cleared, 400 MHz / 5, wait for PLLLRIS, BYPASS2 cleared; RCC.MOSCDIS is never
// cleared. Boards lock and run at 80 MHz: the oscillator runs while it is the active source.
TEST_F(SysCtlTest, MainOscillatorSelectedThroughRcc2RunsWhateverMoscDisSays) {
  std::uint32_t rcc2 = kRcc2Reset | kUseRcc2 | kBypass2;
  wr(kRcc2, rcc2, 0);
  wr(kRcc, (kRccReset & ~xtal(0x1F)) | xtal(kXtal16), 1 * kUs);
  // OSCSRC2 goes from its reset code 1 (PIOSC) to 0, the main oscillator. This selection, not
  // MOSCDIS, is what starts it.
  rcc2 &= ~osc2(7);
  wr(kRcc2, rcc2, 2 * kUs);  // the oscillator starts here: valid at 4 us
  rcc2 &= ~kPwrDn2;
  wr(kRcc2, rcc2, 3 * kUs);  // the PLL waits for it, then locks 3 us later
  // The old divider must be cleared first. The reset value holds SYSDIV2 = 15 and the LSB set, so
  // just adding the new bits would give 400 MHz / 32 = 12.5 MHz instead of 80 MHz.
  rcc2 = (rcc2 & ~(sysdiv2(0x3F) | kLsb)) | kDiv400 | sysdiv2(2);
  wr(kRcc2, rcc2, 3 * kUs);
  EXPECT_NE(rd(kRcc, 3 * kUs) & kMoscDis, 0u) << "MOSCDIS still set";
  EXPECT_EQ(rd(kRis, 4 * kUs - 1) & 0x100, 0u);
  EXPECT_EQ(rd(kRis, 4 * kUs) & 0x100, 0x100u) << "MOSCPUPRIS: the oscillator started";
  // The oscillator is valid at 4 us and the lock takes 3 us from there, so the flag is due at 7 us
  // although the PLL was powered at 3 us.
  EXPECT_EQ(rd(kRis, 7 * kUs - 1) & 0x40, 0u);
  EXPECT_EQ(rd(kRis, 7 * kUs) & 0x40, 0x40u) << "PLLLRIS";
  // Bypass ends at 8 us, after the lock. Done before 7 us, it would be the switch to an unlocked
  // PLL, which keeps the bypass path and logs a guest error.
  wr(kRcc2, rcc2 & ~kBypass2, 8 * kUs);
  EXPECT_EQ(sc->sysclk_hz(), 80'000'000u);
  // Selecting the oscillator before it is valid runs the bypassed clock from PIOSC meanwhile; the
  // oscillator was starting, so this common sequence draws no guest error.
  EXPECT_TRUE(log.guest_errors.empty()) << log.guest_errors.front();
}

TEST_F(SysCtlTest, MainOscillatorStaysOffWhileDisabledAndNotSelected) {
  wr(kRcc, kRccBase | xtal(kXtal16) | osc(1) | kBypass | kPwrDn | kMoscDis, 0);  // PIOSC
  EXPECT_FALSE(sc->mosc_valid(kMs));
  wr(kRcc, kRccBase | xtal(kXtal16) | osc(0) | kBypass | kPwrDn | kMoscDis, kMs);  // selected via RCC alone
  EXPECT_TRUE(sc->mosc_valid(kMs + 2 * kUs)) << "the same rule without RCC2 (the register sheet leaves it open)";
  // Stopping takes effect at the time of the write, whereas starting takes 2 us. With MOSCDIS set,
  // selection is the only thing that keeps the oscillator running.
  wr(kRcc, kRccBase | xtal(kXtal16) | osc(1) | kBypass | kPwrDn | kMoscDis, 2 * kMs);
  EXPECT_FALSE(sc->mosc_valid(2 * kMs)) << "deselected with MOSCDIS set: it stops";
}

TEST_F(SysCtlTest, ResetCausesCarryOverWithTheirBits) {
  // Of the 32 bits passed in, bits 0 to 5 and bit 16 are kept. The rest must not reach RESC, where
  // firmware would read them back.
  sc->set_reset_causes(0xFFFF'FFFF);
  EXPECT_EQ(rd(kResc), 0x0001'003Fu) << "only the cause bits";
}

TEST_F(SysCtlTest, ChangingThePllReferenceRestartsTheLock) {
  constexpr std::uint32_t on = kRccBase | xtal(kXtal16) | osc(1) | kBypass | kMoscDis;
  wr(kRcc, on, 0);
  ASSERT_TRUE(sc->pll_locked(3 * kUs));
  // Rewriting an unchanged RCC is common in firmware and must not cost it the lock.
  wr(kRcc, on, 4 * kUs);  // same value: keeps the lock
  EXPECT_TRUE(sc->pll_locked(4 * kUs));
  // XTAL goes from 16 to 20 MHz while PIOSC stays the source. That still counts as a new
  // reference, so the lock starts over at 5 us and is complete at 8 us.
  wr(kRcc, (on & ~xtal(0x1F)) | xtal(0x18), 5 * kUs);
  EXPECT_FALSE(sc->pll_locked(8 * kUs - 1));
  EXPECT_TRUE(sc->pll_locked(8 * kUs));
  EXPECT_TRUE(Log::mentions(log.guest_errors, "PIOSC")) << "PIOSC feeding the PLL wants XTAL 16 MHz";
}

TEST_F(SysCtlTest, Rcc2PowerDownGovernsThePllOnceUserCc2IsSet) {
  wr(kRcc, kRccReset & ~kPwrDn, 0);  // RCC says powered, but RCC2 takes over below
  // Written at the same time as RCC, so the PLL that RCC had just powered gets no time to lock.
  // From here PWRDN2 alone decides, and clearing it at 1000 us gives a lock at 1003 us.
  wr(kRcc2, kRcc2Base | kUseRcc2 | osc2(1) | kBypass2 | kPwrDn2 | sysdiv2(2), 0);
  EXPECT_FALSE(sc->pll_locked(1000 * kUs));
  wr(kRcc2, kRcc2Base | kUseRcc2 | osc2(1) | kBypass2 | sysdiv2(2), 1000 * kUs);
  EXPECT_TRUE(sc->pll_locked(1003 * kUs));
}

TEST_F(SysCtlTest, PllWithoutAReferenceItCanUseNeverLocks) {
  // The PLL is powered, but its source is the 4 MHz output of OSCSRC code 2. The long wait rules
  // out a lock that is only late, and the message tells the firmware author why there is none.
  wr(kRcc, kRccBase | osc(2) | kBypass | kMoscDis, 0);  // PIOSC/4 cannot drive the PLL
  EXPECT_FALSE(sc->pll_locked(1000 * kUs));
  EXPECT_TRUE(Log::mentions(log.guest_errors, "cannot drive"));
}

TEST_F(SysCtlTest, NoLockOptionKeepsThePllUnlocked) {
  SysCtlOptions o = quick_options();
  o.pll_locks = false;
  make(o);
  wr(kRcc, kRccReset & ~kPwrDn, 0);
  // The two reads cover both ways firmware waits for the lock: polling the live status and polling
  // the sticky flag.
  EXPECT_EQ(rd(kPllStat, 10'000 * kMs), 0u);
  EXPECT_EQ(rd(kRis, 10'000 * kMs), 0u);
}

TEST_F(SysCtlTest, SwitchToUnlockedPllStaysOnTheBypassPathUntilALaterWrite) {
  std::vector<Picos> changes;
  sc->set_clock_listener([&](Picos when) { changes.push_back(when); });
  // BYPASS and PWRDN are cleared in a single write, so the PLL is switched on and selected with no
  // time to lock.
  constexpr std::uint32_t pll40 = kRccBase | xtal(kXtal16) | osc(1) | kMoscDis | kUseSysDiv |
                                  sysdiv(4);  // PIOSC into the PLL, 200 MHz / 5
  wr(kRcc, pll40, 0);
  EXPECT_EQ(sc->sysclk_hz(), 3'200'000u) << "PIOSC / 5 as if BYPASS were set";
  EXPECT_TRUE(Log::mentions(log.guest_errors, "before it locked"));
  // Same value again, now that the 3 us have passed. The clock goes from 16 MHz / 5 = 3.2 MHz to
  // 200 MHz / 5 = 40 MHz, and the listener hears one change for each of the two writes.
  wr(kRcc, pll40, 3 * kUs);
  EXPECT_EQ(sc->sysclk_hz(), 40'000'000u);
  EXPECT_EQ(changes, (std::vector<Picos>{0, 3 * kUs}));
}

TEST_F(SysCtlTest, PllFrequencyRegistersFollowTheCrystal) {
  // The XTAL field is cleared before the new code goes in. OR-ing 0x15 into the reset code 0x0B
  // would give 0x1F, a different code.
  wr(kRcc, (kRccReset & ~xtal(0x1F)) | xtal(kXtal16));
  // N is stored minus one, so 1 divides by 2: 16 MHz / 2 x 50 = 400 MHz.
  EXPECT_EQ(rd(kPllFreq0), 50u) << "MINT 50, MFRAC 0";
  EXPECT_EQ(rd(kPllFreq1), 1u) << "N 1, Q 0";
  wr(kPllFreq0, 0x1234);
  EXPECT_EQ(rd(kPllFreq0), 50u);
  EXPECT_TRUE(Log::mentions(log.guest_errors, "read-only PLLFREQ0"));
}

TEST_F(SysCtlTest, PllFrequencyRegistersGive400MHzForEveryCrystal) {
  const std::pair<std::uint32_t, double> crystals[] = {
      {0x06, 4.0},    {0x07, 4.096},  {0x08, 4.9152},   {0x09, 5.0},   {0x0A, 5.12},   {0x0B, 6.0},
      {0x0C, 6.144},  {0x0D, 7.3728}, {0x0E, 8.0},      {0x0F, 8.192}, {0x10, 10.0},   {0x11, 12.0},
      {0x12, 12.288}, {0x13, 13.56},  {0x14, 14.31818}, {0x15, 16.0},  {0x16, 16.384}, {0x17, 18.0},
      {0x18, 20.0},   {0x19, 24.0},   {0x1A, 25.0},
  };
  for (const auto& [code, mhz] : crystals) {
    wr(kRcc, (kRccReset & ~xtal(0x1F)) | xtal(code));
    const std::uint32_t f0 = rd(kPllFreq0), f1 = rd(kPllFreq1);
    // The multiplier is MINT in bits 0 to 9 plus MFRAC in bits 10 to 19, counted in 1024ths. N and
    // Q below are both stored minus one.
    const double mult = (f0 & 0x3FF) + ((f0 >> 10) & 0x3FF) / 1024.0;
    const double n = (f1 & 0x1F) + 1, q = ((f1 >> 8) & 0x1F) + 1;
    // MFRAC moves in steps of 1/1024, and with a divided input of at most 8 MHz one step is about
    // 0.0078 MHz at the output. The tolerance of 0.01 MHz thus allows for the rounding of MFRAC
    // but not for a wrong MINT or N.
    EXPECT_NEAR(mhz * mult / (n * q), 400.0, 0.01) << "XTAL " << code;
    // Limits the frequency left after the N divider. A 25 MHz crystal needs at least 4, since 25 /
    // 3 = 8.33 is too high and 25 / 4 = 6.25 fits.
    EXPECT_LE(mhz / n, 8.0) << "XTAL " << code;
  }
  // The PLL stays powered down during the loop, so crystals other than 16 MHz draw no message
  // about PIOSC feeding it.
  EXPECT_TRUE(log.guest_errors.empty());
}

// --- Clock gates and readiness --------------------------------------------------------------

// The gate of the block at `base`, as the chip's memory map places the gated blocks.
GateRef gate_ref(std::uint32_t base) {
  // True for an address inside `count` consecutive 4 KiB blocks starting at `first`. The end is
  // exclusive, so the block just after the last instance does not match.
  const auto in = [base](std::uint32_t first, unsigned count) {
    return base >= first && base < first + 0x1000 * count;
  };
  const auto nth = [base](std::uint32_t first, unsigned plus = 0) {
    // `plus` continues the numbering where a class is split over two address ranges: 0x40025000 is
    // block 1 of the second GPIO range, and 1 + 4 gives port 5, that is F.
    return static_cast<std::uint8_t>((base - first) / 0x1000 + plus);
  };
  if (in(0x40004000, 4)) return {GateClass::Gpio, nth(0x40004000), Aperture::Apb};
  if (in(0x40024000, 2)) return {GateClass::Gpio, nth(0x40024000, 4), Aperture::Apb};
  // The same six ports seen through the other bus, here in one unbroken range. 0x40059000 and
  // 0x40005000 both give port 1 and share its RCGC bit; only the aperture tells them apart.
  if (in(0x40058000, 6)) return {GateClass::Gpio, nth(0x40058000), Aperture::Ahb};
  if (in(0x4000C000, 8)) return {GateClass::Uart, nth(0x4000C000), Aperture::Only};
  if (in(0x40038000, 2)) return {GateClass::Adc, nth(0x40038000), Aperture::Only};
  if (in(0x40028000, 2)) return {GateClass::Pwm, nth(0x40028000), Aperture::Only};
  if (in(0x40030000, 6)) return {GateClass::Timer, nth(0x40030000), Aperture::Only};
  // An address in none of the ranges yields the default reference, which the model treats as not
  // gated and reports as Open. A mistyped base in a test therefore looks open instead of failing
  // here.
  return {};
}

// The address and the register bit of a block are written down separately, so a test that enables
// one and probes the other checks that both name the same instance.
struct Block {
  const char* name;
  std::uint32_t base;
  std::uint32_t cls;
  unsigned instance;
};

class GateOf : public SysCtlTest, public ::testing::WithParamInterface<Block> {};

TEST_P(GateOf, ClosedUntilEnabledThenTooSoonForThreeCycles) {
  const Block& b = GetParam();
  constexpr Picos t0 = 1'000'000;
  EXPECT_EQ(gate_at(b.base, 0), SysCtl::Gate::Closed);
  wr(rcgc(b.cls), 1u << b.instance, t0);
  EXPECT_EQ(gate_at(b.base, t0), SysCtl::Gate::TooSoon);
  // Three cycles of 62'500 ps are 187'500 ps. The gate must count as too soon up to the last
  // picosecond before that and open exactly on it.
  EXPECT_EQ(gate_at(b.base, t0 + 3 * kPioscPeriod - 1), SysCtl::Gate::TooSoon);
  EXPECT_EQ(gate_at(b.base, t0 + 3 * kPioscPeriod), SysCtl::Gate::Open);
  // Guards against one bit opening a whole class. It needs a following instance inside the range
  // known to gate_ref, since an address beyond it would read as Open. The last instance of a class
  // therefore cannot be a parameter here and has its own test below.
  EXPECT_EQ(gate_at(b.base + 0x1000, t0 + kMs), SysCtl::Gate::Closed) << "the next instance";
  wr(rcgc(b.cls), 0, t0 + kMs);
  EXPECT_EQ(gate_at(b.base, t0 + kMs), SysCtl::Gate::Closed);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, GateOf,
    ::testing::Values(Block{"GpioA", 0x40004000, kGpio, 0}, Block{"GpioC", 0x40006000, kGpio, 2},
                      Block{"GpioE", 0x40024000, kGpio, 4}, Block{"Uart0", 0x4000C000, kUart, 0},
                      Block{"Uart6", 0x40012000, kUart, 6}, Block{"Adc0", 0x40038000, kAdc, 0},
                      Block{"Pwm0", 0x40028000, kPwm, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SysCtlTest, LastInstancesOfEachClassAreGatedToo) {
  const Block last[] = {{"GPIOF", 0x40025000, kGpio, 5},
                        {"UART7", 0x40013000, kUart, 7},
                        {"ADC1", 0x40039000, kAdc, 1},
                        {"PWM1", 0x40029000, kPwm, 1}};
  for (const auto& b : last) {
    EXPECT_EQ(gate_at(b.base, 0), SysCtl::Gate::Closed) << b.name;
    wr(rcgc(b.cls), 1u << b.instance, 0);
    // Probed a full millisecond after enabling, so the three-cycle settle time plays no part and
    // only the mapping from address to bit is tested.
    EXPECT_EQ(gate_at(b.base, kMs), SysCtl::Gate::Open) << b.name;
  }
}

TEST_F(SysCtlTest, GpioApertureFollowsGpioHbCtl) {
  wr(rcgc(kGpio), 0x02, 0);
  EXPECT_EQ(gate_at(0x40005000, kMs), SysCtl::Gate::Open);
  EXPECT_EQ(gate_at(0x40059000, kMs), SysCtl::Gate::Closed);
  EXPECT_FALSE(sc->aperture_is_ahb(1));
  // Bits 9 to 14 are reserved ones and are written back as such; the new bit 1 moves port B. The
  // switch counts from the same moment: the old address closes and the new one opens with no fresh
  // settle time, because the gate was already running.
  wr(kGpioHbCtl, 0x7E02, kMs);
  EXPECT_TRUE(sc->aperture_is_ahb(1));
  EXPECT_EQ(gate_at(0x40005000, kMs), SysCtl::Gate::Closed);
  EXPECT_EQ(gate_at(0x40059000, kMs), SysCtl::Gate::Open);
  EXPECT_EQ(rd(kGpioHbCtl), 0x7E02u);
}

TEST_F(SysCtlTest, UngatedBlocksAndClassesThisPartLacksAreOpen) {
  EXPECT_EQ(sc->gate(GateRef{}, 0), SysCtl::Gate::Open) << "not gated";
  EXPECT_EQ(sc->gate(GateRef{static_cast<GateClass>(4), 0}, 0), SysCtl::Gate::Open) << "no class in slot 4";
  EXPECT_EQ(gate_at(0x40030000, 0), SysCtl::Gate::Closed) << "TIMER0 is gated like the others";
  // Offset 0x04 is the timer class, so this sets bit 0 of the register at 0x604.
  wr(rcgc(0x04), 0x01, 0);
  EXPECT_EQ(gate_at(0x40030000, kMs), SysCtl::Gate::Open);
}

TEST_F(SysCtlTest, SettleTimeCountsCyclesOfTheCurrentClock) {
  run_from(kMoscPll | kPwrDn, kRcc2Pll80);
  ASSERT_EQ(sc->sysclk_hz(), 80'000'000u);
  const Picos t0 = 2 * kMs;
  wr(rcgc(kPwm), 1, t0);
  // At 80 MHz a cycle is 12'500 ps, so the gate opens after 37'500 ps instead of the 187'500 ps it
  // takes at 16 MHz. Readiness is a separate, longer delay of five cycles, 62'500 ps.
  EXPECT_EQ(gate_at(0x40028000, t0 + 3 * 12'500 - 1), SysCtl::Gate::TooSoon);
  EXPECT_EQ(gate_at(0x40028000, t0 + 3 * 12'500), SysCtl::Gate::Open);
  EXPECT_EQ(rd(pr(kPwm), t0 + 5 * 12'500 - 1), 0u);
  EXPECT_EQ(rd(pr(kPwm), t0 + 5 * 12'500), 1u);
}

TEST_F(SysCtlTest, ReadyBitFollowsTheGateAfterTheReadyDelay) {
  SysCtlOptions o = quick_options();
  o.ready_delay_cycles = 10;
  make(o);
  constexpr Picos t0 = 333;
  wr(rcgc(kGpio), 0x13, t0);
  // The raised delay of 10 cycles gives 625'000 ps. The value 0x13 enables ports A, B and E
  // together, so their ready bits appear together.
  EXPECT_EQ(rd(pr(kGpio), t0 + 10 * kPioscPeriod - 1), 0u);
  EXPECT_EQ(rd(pr(kGpio), t0 + 10 * kPioscPeriod), 0x13u);
  // Drops port E only. A and B must stay ready without a gap, so a write to RCGC may not restart
  // the delay of gates that were already open.
  wr(rcgc(kGpio), 0x03, t0 + kMs);
  EXPECT_EQ(rd(pr(kGpio), t0 + kMs), 0x03u) << "gating a port clears its ready bit at once";
}

TEST_F(SysCtlTest, ReadyBitIsClearWhileHeldInSoftwareReset) {
  wr(rcgc(kUart), 0x01, 0);
  EXPECT_EQ(rd(pr(kUart), kMs), 1u);
  wr(sr(kUart), 0x01, kMs);
  EXPECT_EQ(rd(sr(kUart), kMs), 1u);
  EXPECT_EQ(rd(pr(kUart), 2 * kMs), 0u);
  const Picos release = 3 * kMs;
  // Releasing the reset starts the ready delay afresh: although the gate has been open since time
  // 0, PRUART needs another five cycles, 312'500 ps, before it reads 1.
  wr(sr(kUart), 0x00, release);
  EXPECT_EQ(rd(pr(kUart), release + 5 * kPioscPeriod - 1), 0u);
  EXPECT_EQ(rd(pr(kUart), release + 5 * kPioscPeriod), 1u);
  EXPECT_EQ(gate_at(0x4000C000, 2 * kMs), SysCtl::Gate::Open) << "reset does not gate the bus";
  // No reset listener is installed in this test, so nothing can carry out the reset and the
  // request is logged as not modelled.
  EXPECT_TRUE(Log::mentions(log.unimplemented_features, "SRUART"));
}

TEST_F(SysCtlTest, SoftwareResetAsksForEachInstanceItPutsInReset) {
  std::vector<std::pair<GateRef, Picos>> asked;
  sc->set_reset_listener([&](const GateRef& block, Picos now) {
    asked.push_back({block, now});
    // The return value tells the model whether the block really was reset. False leads to an
    // unimplemented message for that instance, which is why R1 and R2 appear in the log below and
    // R0 does not.
    return block.instance == 0;  // only instance 0 has a model that resets
  });
  wr(sr(kUart), 0x05, kMs);
  // Only bits going from 0 to 1 count: 0x05 to 0x07 adds bit 1. Asking again for UART0 and UART2
  // would reset blocks that are already held in reset.
  wr(sr(kUart), 0x07, 2 * kMs);  // only UART1 newly enters reset
  wr(kSrcr1, 0x07, 3 * kMs);     // the legacy view: nothing new
  wr(sr(kUart), 0x00, 4 * kMs);  // releasing resets nothing
  using Asked = std::pair<GateRef, Picos>;
  EXPECT_EQ(asked, (std::vector<Asked>{{GateRef{GateClass::Uart, 0}, kMs},
                                       {GateRef{GateClass::Uart, 2}, kMs},
                                       {GateRef{GateClass::Uart, 1}, 2 * kMs}}));
  EXPECT_FALSE(Log::mentions(log.unimplemented_features, "SRUART R0"));
  EXPECT_TRUE(Log::mentions(log.unimplemented_features, "SRUART R1"));
  EXPECT_TRUE(Log::mentions(log.unimplemented_features, "SRUART R2"));
}

TEST_F(SysCtlTest, GateBitsOfAbsentInstancesAreDropped) {
  // The part has two ADCs, so 0x7 is stored as 0x3 and the surplus bit 2 is reported.
  wr(rcgc(kAdc), 0x7);
  EXPECT_EQ(rd(rcgc(kAdc)), 0x3u);
  EXPECT_TRUE(Log::mentions(log.guest_errors, "RCGCADC"));
}

TEST_F(SysCtlTest, LegacyGatesMirrorThePerClassGates) {
  wr(rcgc(kGpio), 0x11);
  wr(rcgc(kUart), 0x05);
  wr(rcgc(kAdc), 0x02);
  wr(rcgc(kPwm), 0x01);
  EXPECT_EQ(rd(kRcgc2), 0x11u);
  EXPECT_EQ(rd(kRcgc1), 0x05u);
  // RCGC0 gathers several classes in one word: PWM0 at bit 20, ADC1 at bit 17, and the hibernation
  // bit 0x40 that was set from reset.
  EXPECT_EQ(rd(kRcgc0), (1u << 20) | (1u << 17) | 0x40u);
  constexpr Picos t0 = kMs;
  // A legacy write replaces the gates it can name and adds nothing to them. Port A closes at once,
  // while F is newly enabled and has to go through its settle time like any other gate.
  wr(kRcgc2, 0x20, t0);  // port F only
  EXPECT_EQ(rd(rcgc(kGpio)), 0x20u);
  EXPECT_EQ(gate_at(0x40004000, t0), SysCtl::Gate::Closed);
  EXPECT_EQ(gate_at(0x40025000, t0), SysCtl::Gate::TooSoon);
  wr(kRcgc1, 0x01);
  EXPECT_EQ(rd(rcgc(kUart)), 0x01u) << "RCGC1 names UART2 too, so it is cleared";
  wr(kSrcr1, 0x02);
  EXPECT_EQ(rd(sr(kUart)), 0x02u);
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(SysCtlTest, LegacyGateKeepsInstancesItCannotName) {
  wr(rcgc(kUart), 0x80);  // UART7 has no bit in RCGC1
  wr(kRcgc1, 0x01);
  // Bit 0 comes from the legacy write and bit 7 is left over from before. Copying RCGC1 over
  // RCGCUART as a whole would have switched UART7 off behind the firmware's back.
  EXPECT_EQ(rd(rcgc(kUart)), 0x81u);
  wr(kRcgc1, 0x10);  // SSI0's legacy bit
  EXPECT_EQ(rd(0x600 + 0x1C), 0x1u) << "RCGCSSI";
  wr(kRcgc1, 1u << 25);  // COMP1: one comparator block here, gated by COMP0's bit
  EXPECT_EQ(rd(kRcgc1), 1u << 25) << "stored";
  EXPECT_EQ(rd(0x600 + 0x3C), 0x0u) << "RCGCACMP";
  EXPECT_TRUE(Log::mentions(log.unimplemented_features, "RCGC1.COMP1"));
  EXPECT_TRUE(log.guest_errors.empty());
}

// --- Register semantics ---------------------------------------------------------------------

TEST_F(SysCtlTest, ResetCauseBitsClearOnlyByWritingZero) {
  // The register keeps the AND of its old value and the value written: 0x2 with all ones stays
  // 0x2, and with 0 it becomes 0. The later write of 0x2 finds 0 and cannot bring the cause back.
  wr(kResc, 0xFFFF'FFFF);
  EXPECT_EQ(rd(kResc), 0x2u);
  EXPECT_TRUE(Log::mentions(log.guest_errors, "RESC"));
  wr(kResc, 0);
  EXPECT_EQ(rd(kResc), 0u);
  wr(kResc, 0x2);
  EXPECT_EQ(rd(kResc), 0u) << "a 1 cannot set a cause";
}

TEST_F(SysCtlTest, ReservedRccBitWrittenZeroIsLoggedAndStillReadsOne) {
  wr(kRcc, kRccReset & ~(1u << 12));
  EXPECT_EQ(rd(kRcc), kRccReset);
  EXPECT_TRUE(Log::mentions(log.guest_errors, "reserved bits"));
}

TEST_F(SysCtlTest, ReservedCodesLeaveTheirFieldUnchanged) {
  // Only XTAL differs from the reset value, so reading back the full reset word shows that the
  // reserved code was dropped and the 6 MHz code kept.
  wr(kRcc, (kRccReset & ~xtal(0x1F)) | xtal(0x03));
  EXPECT_EQ(rd(kRcc), kRccReset);
  EXPECT_TRUE(Log::mentions(log.guest_errors, "XTAL"));
  log.guest_errors.clear();
  wr(kRcc2, (kRcc2Reset & ~osc2(7)) | osc2(5));
  EXPECT_EQ(rd(kRcc2), kRcc2Reset);
  EXPECT_TRUE(Log::mentions(log.guest_errors, "OSCSRC2"));
}

TEST_F(SysCtlTest, GpioHbCtlKeepsItsReservedOnes) {
  // Bit 0 is accepted while the six reserved ones are put back: 0x01 reads as 0x7E01. The write is
  // still reported, because it tried to clear them.
  wr(kGpioHbCtl, 0x01);
  EXPECT_EQ(rd(kGpioHbCtl), 0x7E01u);
  EXPECT_TRUE(Log::mentions(log.guest_errors, "GPIOHBCTL"));
}

TEST_F(SysCtlTest, ReadOnlyRegistersIgnoreWrites) {
  const ResetCase cases[] = {{"RIS", kRis, 0},
                             {"PLLSTAT", kPllStat, 0},
                             {"PPGPIO", pp(kGpio), 0x3F},
                             {"PRGPIO", pr(kGpio), 0},
                             {"DC2", 0x014, rd(0x014)}};
  for (const auto& c : cases) {
    // Cleared for each register, so a message left by an earlier one cannot satisfy the check.
    log.guest_errors.clear();
    wr(c.offset, 0xFFFF'FFFF);
    EXPECT_EQ(rd(c.offset), c.value) << c.name;
    EXPECT_TRUE(Log::mentions(log.guest_errors, "read-only")) << c.name;
  }
}

TEST_F(SysCtlTest, ReservedOffsetsReadZeroAndLogGuestErrors) {
  // The list mixes gaps between registers, unused class slots such as 0x310 and 0x610, and the
  // last word of the 4 KiB block. The access still succeeds on the bus, as rd and wr check, and
  // the fault is reported in the log alone.
  for (std::uint32_t offset : {0x00Cu, 0x200u, 0x310u, 0x610u, 0x660u, 0xA60u, 0xFFCu}) {
    SCOPED_TRACE(offset);
    log.guest_errors.clear();
    EXPECT_EQ(rd(offset), 0u);
    EXPECT_TRUE(Log::mentions(log.guest_errors, "read of reserved offset"));
    log.guest_errors.clear();
    wr(offset, 0xFFFF'FFFF);
    EXPECT_TRUE(Log::mentions(log.guest_errors, "to reserved offset"));
    EXPECT_EQ(rd(offset), 0u);
  }
  EXPECT_TRUE(log.unimplemented_features.empty());
}

TEST_F(SysCtlTest, KnownButUnmodelledRegistersLogUnimplementedOnce) {
  EXPECT_EQ(rd(0x018), 0u);  // DC3
  EXPECT_EQ(rd(0x018), 0u);
  wr(0x708, 0x3F);  // SCGCGPIO
  // Two reads of DC3 and one write of SCGCGPIO make two entries, so firmware polling such a
  // register does not flood the log.
  EXPECT_EQ(log.unimplemented_features.size(), 2u);
  EXPECT_TRUE(Log::mentions(log.unimplemented_features, "DC3"));
  EXPECT_TRUE(Log::mentions(log.unimplemented_features, "SCGCGPIO"));
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(SysCtlTest, SubWordReadsReturnBytesOfTheWord) {
  // Bytes are numbered from the low end: 0x078E3AD1 holds D1, 3A, 8E, 07 at offsets 0 to 3. Offset
  // 1 thus gives 0x3A, and the halfword at offset 2 gives 0x078E.
  EXPECT_EQ(rd(kRcc + 1, 0, 1), 0x3Au);
  EXPECT_EQ(rd(kRcc + 2, 0, 2), 0x078Eu);
  EXPECT_EQ(rd(kRcc + 1, 0, 2), 0u) << "misaligned";
  // One error for three reads: the aligned byte and halfword are legal, and only the halfword at
  // the odd offset is reported.
  EXPECT_EQ(log.guest_errors.size(), 1u);
}

TEST_F(SysCtlTest, SubWordWritesAreIgnored) {
  for (unsigned size : {1u, 2u}) {
    log.guest_errors.clear();
    // The offset is 3 for a byte and 2 for a halfword, both aligned, so the size is the only
    // ground for refusing the write. It aims at the top of RCC, where the reset value has bits set
    // that a write of 0 would visibly clear.
    wr(kRcc + 4 - size, 0, 0, size);
    EXPECT_EQ(rd(kRcc), kRccReset) << size;
    EXPECT_TRUE(Log::mentions(log.guest_errors, "word writes only")) << size;
  }
}

}  // namespace
}  // namespace boardsim
