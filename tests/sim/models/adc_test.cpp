// ADC0 model driven alone: register writes, time steps and a scripted analog input.
#include "models/adc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using boardsim::Adc;
using boardsim::Picos;

constexpr Picos kNs = 1'000;
constexpr Picos kUs = 1'000'000;

enum : std::uint32_t {
  ACTSS = 0x000,
  RIS = 0x004,
  IM = 0x008,
  ISC = 0x00C,
  OSTAT = 0x010,
  EMUX = 0x014,
  USTAT = 0x018,
  TSSEL = 0x01C,
  SSPRI = 0x020,
  SPC = 0x024,
  PSSI = 0x028,
  SAC = 0x030,
  DCISC = 0x034,
  CTL = 0x038,
  SSMUX0 = 0x040,
  SSFIFO0 = 0x048,
  SSFSTAT0 = 0x04C,
  SSMUX1 = 0x060,
  SSFIFO2 = 0x088,
  SSFSTAT2 = 0x08C,
  SSMUX3 = 0x0A0,
  SSCTL3 = 0x0A4,
  SSFIFO3 = 0x0A8,
  SSFSTAT3 = 0x0AC,
  SSOP3 = 0x0B0,
  SSDC3 = 0x0B4,
  DCCTL0 = 0xE00,
  DCCMP0 = 0xE40,
  PP = 0xFC0,
  PC = 0xFC4,
  CC = 0xFC8,
};
enum : std::uint32_t { BUSY = 1u << 16, SS3 = 1u << 3 };
enum : std::uint32_t { TS0 = 0x8, IE0 = 0x4, END0 = 0x2, D0 = 0x1 };
enum : std::uint32_t { FULL = 1u << 12, EMPTY = 1u << 8 };

class FakeClocks : public boardsim::ClockTree {
 public:
  std::uint32_t sysclk_hz() const override { return 80'000'000; }
  std::uint32_t pwm_clock_hz() const override { return 80'000'000; }
};

class RecordingLog : public boardsim::SimLog {
 public:
  std::vector<std::string> guest_errors, unimplemented_features;
  void guest_error(std::string_view, const std::string& message) override {
    guest_errors.push_back(message);
  }
  void unimplemented(std::string_view, const std::string& message) override {
    unimplemented_features.push_back(message);
  }
};

struct SampleCall {
  int channel;
  Picos when;
  bool operator==(const SampleCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SampleCall& call) {
  return out << "{ch " << call.channel << " at " << call.when << "}";
}

// Volts that convert back to exactly `code`.
double volts_for(std::uint16_t code) { return code * 3.3 / 4095; }

class AdcTest : public ::testing::Test {
 protected:
  std::uint32_t rd(std::uint32_t offset) {
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(adc.read(offset, 4, now, value));
    return value;
  }
  void wr(std::uint32_t offset, std::uint32_t value) {
    EXPECT_TRUE(adc.write(offset, 4, value, now));
  }
  void at(Picos t) {
    now = t;
    adc.advance_to(t);
  }
  // The documented set-up order for a processor-triggered single sample.
  void enable_ss3(std::uint32_t ssctl = IE0 | END0, std::uint32_t channel = 0) {
    wr(ACTSS, 0);
    wr(EMUX, 0);
    wr(SSMUX3, channel);
    wr(SSCTL3, ssctl);
    wr(ACTSS, SS3);
  }

  FakeClocks clocks;
  RecordingLog log;
  std::function<double(int, Picos)> volts = [](int, Picos) { return 1.0; };
  std::vector<SampleCall> calls;
  Adc adc{clocks, log, [this](int channel, Picos when) {
            calls.push_back({channel, when});
            return volts(channel, when);
          }};
  Picos now = 0;
};

// ---------------------------------------------------------------------------------------------
// Registers

TEST_F(AdcTest, ResetValues) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {ACTSS, 0},        {RIS, 0},   {IM, 0},    {ISC, 0},          {OSTAT, 0},
      {EMUX, 0},         {USTAT, 0}, {TSSEL, 0}, {SSPRI, 0x3210},   {SPC, 0},
      {SAC, 0},          {DCISC, 0}, {CTL, 0},   {SSMUX3, 0},       {SSCTL3, 0},
      {SSFSTAT3, 0x100}, {SSOP3, 0}, {SSDC3, 0}, {SSFSTAT0, 0x100}, {SSFSTAT2, 0x100},
      {PP, 0x00B020C7},  {PC, 7},    {CC, 0},
  };
  for (const auto& [offset, value] : expected) EXPECT_EQ(rd(offset), value) << "offset " << offset;
  EXPECT_TRUE(log.guest_errors.empty());
  EXPECT_TRUE(log.unimplemented_features.empty());
}

TEST_F(AdcTest, VoltsToCodeRoundsAndClamps) {
  const std::vector<std::pair<double, std::uint16_t>> cases = {
      {-1.0, 0},    {0.0, 0},       {std::numeric_limits<double>::quiet_NaN(), 0},
      {0.0004, 0},  {0.0005, 1},    {1.0, 1241},
      {1.65, 2048}, {3.2995, 4094}, {3.2999, 4095},
      {3.3, 4095},  {5.0, 4095},
  };
  for (const auto& [v, code] : cases) EXPECT_EQ(Adc::volts_to_code(v), code) << v << " V";
}

TEST_F(AdcTest, BusyIsReadOnlyAndCarryingItBackIsHarmless) {
  wr(ACTSS, BUSY | SS3);
  EXPECT_EQ(rd(ACTSS), SS3);
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(AdcTest, OtherSequencersAreRegistersOnly) {
  wr(SSMUX0, 0xFFFFFFFF);
  EXPECT_EQ(rd(SSMUX0), 0xFFFFFFFFu);  // eight steps
  EXPECT_TRUE(log.guest_errors.empty());
  wr(SSMUX1, 0xFFFFFFFF);
  EXPECT_EQ(rd(SSMUX1), 0xFFFFu);  // four steps
  EXPECT_EQ(log.guest_errors.size(), 1u);
  EXPECT_EQ(rd(SSFIFO2), 0u);
  EXPECT_EQ(rd(USTAT), 1u << 2);
  EXPECT_EQ(rd(SSFSTAT0), EMPTY);
}

TEST_F(AdcTest, ByteReadsSeeTheirLane) {
  std::uint32_t value = 0;
  ASSERT_TRUE(adc.read(SSFSTAT3 + 1, 1, now, value));
  EXPECT_EQ(value, 0x01u);
  ASSERT_TRUE(adc.read(SSPRI + 1, 1, now, value));
  EXPECT_EQ(value, 0x32u);
}

struct AccessCase {
  const char* what;
  bool is_read;
  std::uint32_t offset, value;
};

std::ostream& operator<<(std::ostream& out, const AccessCase& c) { return out << c.what; }

std::string case_name(const ::testing::TestParamInfo<AccessCase>& param_info) {
  std::string name = param_info.param.what;
  for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

class AdcGuestErrorTest : public AdcTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AdcGuestErrorTest, IsLoggedAndNotFatal) {
  const AccessCase& c = GetParam();
  std::uint32_t value = 0;
  EXPECT_TRUE(c.is_read ? adc.read(c.offset, 4, now, value) : adc.write(c.offset, 4, c.value, now));
  EXPECT_EQ(log.guest_errors.size(), 1u);
  EXPECT_TRUE(log.unimplemented_features.empty());
  EXPECT_EQ(rd(RIS), 0u);
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
}

INSTANTIATE_TEST_SUITE_P(Registers, AdcGuestErrorTest,
                         ::testing::Values(AccessCase{"write RIS", false, RIS, 0x8},
                                           AccessCase{"write PP", false, PP, 0},
                                           AccessCase{"write SSFIFO3", false, SSFIFO3, 1},
                                           AccessCase{"ACTSS reserved bit", false, ACTSS, 0x100},
                                           AccessCase{"reserved trigger code", false, EMUX, 0x3000},
                                           AccessCase{"reserved AVG code", false, SAC, 7},
                                           AccessCase{"reserved rate code", false, PC, 2},
                                           AccessCase{"reserved clock source", false, CC, 2},
                                           AccessCase{"equal priorities", false, SSPRI, 0x3310},
                                           AccessCase{"missing input channel", false, SSMUX3, 12},
                                           AccessCase{"PSSI with SS3 disabled", false, PSSI, SS3},
                                           AccessCase{"read PSSI", true, PSSI, 0},
                                           AccessCase{"unknown offset", true, 0x0B8, 0},
                                           AccessCase{"misaligned word", true, CTL + 1, 0}),
                         case_name);

class AdcUnimplementedTest : public AdcTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AdcUnimplementedTest, IsLoggedOnTheOtherChannel) {
  wr(GetParam().offset, GetParam().value);
  EXPECT_EQ(log.unimplemented_features.size(), 1u);
  EXPECT_TRUE(log.guest_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Features, AdcUnimplementedTest,
                         ::testing::Values(AccessCase{"sequencer 0 enabled", false, ACTSS, 0x1},
                                           AccessCase{"sequencer 2 enabled", false, ACTSS, 0x4},
                                           AccessCase{"timer trigger", false, EMUX, 0x5000},
                                           AccessCase{"always trigger", false, EMUX, 0xF000},
                                           AccessCase{"PWM trigger for SS0", false, EMUX, 0x0006},
                                           AccessCase{"sequencer 1 triggered", false, PSSI, 0x2},
                                           AccessCase{"global sync", false, PSSI, 1u << 31},
                                           AccessCase{"interrupt mask", false, IM, SS3},
                                           AccessCase{"sample phase", false, SPC, 0x4},
                                           AccessCase{"external reference", false, CTL, 0x1},
                                           AccessCase{"PWM module 1 trigger", false, TSSEL, 0x10},
                                           AccessCase{"digital comparator", false, DCCTL0, 0x10}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// Sequencer 3 conversions

TEST_F(AdcTest, ResultLandsExactlyOneSamplePeriodAfterTheTrigger) {
  enable_ss3();
  at(7 * kUs);
  wr(PSSI, SS3);
  EXPECT_EQ(rd(ACTSS), BUSY | SS3);
  at(8 * kUs - 1);
  EXPECT_EQ(rd(ACTSS), BUSY | SS3);
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
  EXPECT_EQ(rd(RIS), 0u);
  at(8 * kUs);
  EXPECT_EQ(rd(ACTSS), SS3);
  EXPECT_EQ(rd(SSFSTAT3), FULL);
  EXPECT_EQ(rd(RIS), SS3);
  EXPECT_EQ(rd(SSFIFO3), 1241u);  // 1.0 V
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
  wr(ISC, SS3);
  EXPECT_EQ(rd(RIS), 0u);
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(AdcTest, SampleIsTakenFromTheSelectedInputAtTheEndOfTheSamplingWindow) {
  enable_ss3(IE0 | END0, 5);
  const Picos trigger = 3 * kUs;
  volts = [&](int, Picos when) { return when >= trigger + 250 * kNs ? 2.0 : 1.0; };
  at(trigger);
  wr(PSSI, SS3);
  at(trigger + 250 * kNs - 1);
  EXPECT_TRUE(calls.empty());
  wr(SSMUX3, 7);  // the step was configured at the trigger
  at(trigger + 250 * kNs);
  EXPECT_EQ(calls, (std::vector<SampleCall>{{5, trigger + 250 * kNs}}));
  at(trigger + kUs);
  EXPECT_EQ(rd(SSFIFO3), Adc::volts_to_code(2.0));
}

TEST_F(AdcTest, SampleRateSetsTheConversionTime) {
  enable_ss3();
  for (const auto& [code, period] : {std::pair{1u, 8 * kUs}, std::pair{3u, 4 * kUs},
                                     std::pair{5u, 2 * kUs}, std::pair{7u, kUs}}) {
    wr(PC, code);
    const Picos trigger = now;
    wr(PSSI, SS3);
    at(trigger + period - 1);
    EXPECT_EQ(rd(ACTSS) & BUSY, BUSY) << "PC.SR " << code;
    at(trigger + period);
    EXPECT_EQ(rd(ACTSS) & BUSY, 0u) << "PC.SR " << code;
    rd(SSFIFO3);
  }
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(AdcTest, HardwareAveragingTakesEverySampleAndRoundsTheMean) {
  enable_ss3();
  wr(SAC, 2);  // 4 samples
  const std::vector<std::uint16_t> codes = {100, 200, 300, 402};
  volts = [&](int, Picos when) { return volts_for(codes.at((when - 250 * kNs) / kUs)); };
  wr(PSSI, SS3);
  at(4 * kUs - 1);
  EXPECT_EQ(rd(ACTSS) & BUSY, BUSY);
  at(4 * kUs);
  const std::vector<SampleCall> expected = {
      {0, 250 * kNs}, {0, kUs + 250 * kNs}, {0, 2 * kUs + 250 * kNs}, {0, 3 * kUs + 250 * kNs}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(rd(SSFIFO3), 251u);  // 1002 / 4 = 250.5
  EXPECT_EQ(rd(RIS), SS3);
}

TEST_F(AdcTest, WithoutIe0TheResultStillReachesTheFifo) {
  enable_ss3(END0);
  wr(PSSI, SS3);
  at(kUs);
  EXPECT_EQ(rd(RIS), 0u);
  EXPECT_EQ(rd(SSFSTAT3), FULL);
}

TEST_F(AdcTest, IscReadsMaskedStatusAndClearsTheRawFlag) {
  enable_ss3();
  wr(PSSI, SS3);
  at(kUs);
  EXPECT_EQ(rd(RIS), SS3);
  EXPECT_EQ(rd(ISC), 0u);
  wr(IM, SS3);
  EXPECT_EQ(rd(ISC), SS3);
  wr(IM, 0);
  wr(ISC, SS3);  // clears INR3 whatever the mask
  EXPECT_EQ(rd(RIS), 0u);
}

TEST_F(AdcTest, OverflowDropsTheNewestResult) {
  enable_ss3();
  volts = [&](int, Picos when) { return when < kUs ? 1.0 : 2.0; };
  wr(PSSI, SS3);
  at(kUs);
  wr(PSSI, SS3);
  at(2 * kUs - 1);
  EXPECT_EQ(rd(OSTAT), 0u);
  at(2 * kUs);
  EXPECT_EQ(rd(OSTAT), SS3);
  EXPECT_EQ(rd(SSFIFO3), 1241u);
  wr(OSTAT, SS3);
  EXPECT_EQ(rd(OSTAT), 0u);
}

TEST_F(AdcTest, UnderflowReadsZeroAndSetsUstat) {
  enable_ss3();
  EXPECT_EQ(rd(SSFIFO3), 0u);
  EXPECT_EQ(rd(USTAT), SS3);
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
  wr(USTAT, SS3);
  EXPECT_EQ(rd(USTAT), 0u);
}

TEST_F(AdcTest, ProcessorTriggerNeedsEm3Zero) {
  enable_ss3();
  wr(EMUX, 0x5000);
  wr(PSSI, SS3);
  at(10 * kUs);
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
  EXPECT_EQ(log.guest_errors.size(), 1u);
  EXPECT_EQ(log.unimplemented_features.size(), 1u);
}

TEST_F(AdcTest, TriggerWhileBusyIsIgnoredAndTheRunningConversionKeepsItsTime) {
  enable_ss3();
  wr(PSSI, SS3);
  at(500 * kNs);
  wr(PSSI, SS3);
  EXPECT_EQ(log.guest_errors.size(), 1u);
  at(kUs);
  EXPECT_EQ(rd(ACTSS), SS3);
  EXPECT_EQ(rd(SSFIFO3), 1241u);
  at(3 * kUs);
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(AdcTest, RunWithoutEnd0IsAGuestErrorOncePerConfiguration) {
  enable_ss3(IE0);
  for (int run = 0; run < 2; ++run) {
    wr(PSSI, SS3);
    at(now + kUs);
    EXPECT_EQ(rd(SSFIFO3), 1241u);
  }
  EXPECT_EQ(log.guest_errors.size(), 1u);
  wr(SSCTL3, IE0);
  wr(PSSI, SS3);
  EXPECT_EQ(log.guest_errors.size(), 2u);
}

TEST_F(AdcTest, TemperatureSensorGivesAFixedCode) {
  enable_ss3(TS0 | IE0 | END0);
  wr(SAC, 3);
  wr(PSSI, SS3);
  at(8 * kUs);
  EXPECT_EQ(rd(SSFIFO3), Adc::kTemperatureCode);
  EXPECT_TRUE(calls.empty());
  const double celsius = 147.5 - 75.0 * 3.3 * Adc::kTemperatureCode / 4096;
  EXPECT_NEAR(celsius, 25.0, 0.5);
}

TEST_F(AdcTest, DifferentialSamplingIsUnimplementedAndSampledSingleEnded) {
  enable_ss3(IE0 | END0 | D0, 2);
  wr(PSSI, SS3);
  at(kUs);
  EXPECT_EQ(log.unimplemented_features.size(), 1u);
  EXPECT_EQ(calls, (std::vector<SampleCall>{{2, 250 * kNs}}));
  EXPECT_EQ(rd(SSFIFO3), 1241u);
}

TEST_F(AdcTest, DisablingTheSequencerLetsTheRunningConversionFinish) {
  enable_ss3();
  wr(PSSI, SS3);
  at(100 * kNs);
  wr(ACTSS, 0);
  EXPECT_EQ(rd(ACTSS), BUSY);
  at(kUs);
  EXPECT_EQ(rd(SSFSTAT3), FULL);
  wr(PSSI, SS3);  // but a disabled sequencer takes no new trigger
  EXPECT_EQ(log.guest_errors.size(), 1u);
  EXPECT_EQ(rd(ACTSS), 0u);
}

}  // namespace
