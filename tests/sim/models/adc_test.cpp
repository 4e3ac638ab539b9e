// The ADC model driven alone: register writes, time steps, hardware triggers and a scripted
// analog input. The expected values come from the datasheet's rules (register sheet sections 6
// and 17), not from a driver.
#include "models/adc.h"

#include "support/fakes.h"
#include "support/register_table.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The enums have a fixed 32-bit underlying type and are unscoped, so an offset passes straight to
// rd and wr and takes part in arithmetic: CTL + 1 is the misaligned address 0x039.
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
  SSCTL0 = 0x044,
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
// SS3 is bit 3, the place of sequencer 3 in ACTSS, RIS, IM, ISC, OSTAT, USTAT and PSSI alike. BUSY
// exists in ACTSS only.
enum : std::uint32_t { BUSY = 1u << 16, SS3 = 1u << 3 };
// Flags of step 0 in an SSCTLn register. Later steps use the same four bits shifted up by one
// nibble each, which step_flags does.
enum : std::uint32_t { TS0 = 0x8, IE0 = 0x4, END0 = 0x2, D0 = 0x1 };
// These are compared with the whole SSFSTATn value, so a match also asserts that both FIFO
// pointers, in the low byte, are zero.
enum : std::uint32_t { FULL = 1u << 12, EMPTY = 1u << 8 };

using boardsim::fakes::RecordingLog;

// The system clock and the PWM clock at the speed controller's 80 MHz.
class FakeClocks : public boardsim::fakes::FakeClockTree {
 public:
  FakeClocks() : FakeClockTree(80'000'000, 80'000'000) {}
};

// One call of the analog input callback. The defaulted equality lets a test compare a whole list
// of calls, which checks the channels, times, order and number of samples at once.
struct SampleCall {
  int channel;
  Picos when;
  bool operator==(const SampleCall&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup, so it has to stay in the namespace
// of SampleCall. Without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& out, const SampleCall& call) {
  return out << "{ch " << call.channel << " at " << call.when << "}";
}

// Volts that convert back to exactly `code`.
double volts_for(std::uint16_t code) { return code * 3.3 / 4095; }

// Drives one ADC by a hand-moved clock. Register accesses happen at `now` and do not move it; only
// at() lets time pass, so a test can look at the state one picosecond before and exactly at an
// event.
class AdcTest : public ::testing::Test {
 protected:
  // The odd start value keeps a read that leaves its output untouched from passing as a register
  // that reads zero.
  std::uint32_t rd(std::uint32_t offset) {
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(adc.read(offset, 4, now, value));
    return value;
  }
  void wr(std::uint32_t offset, std::uint32_t value) {
    EXPECT_TRUE(adc.write(offset, 4, value, now));
  }
  // Sets `now` before advancing the model, so the accesses that follow carry the time the model
  // has reached. Tests pass times that do not go backwards.
  void at(Picos t) {
    now = t;
    adc.advance_to(t);
  }
  // The documented set-up order for a processor-triggered single sample.
  void enable_ss3(std::uint32_t ssctl = IE0 | END0, std::uint32_t channel = 0) {
    // The sequencer is off while its trigger, input and step flags change, and is enabled last.
    // Both ACTSS writes replace the whole register, so the other three sequencers end up disabled,
    // and EMUX 0 selects the processor trigger for all four.
    wr(ACTSS, 0);
    wr(EMUX, 0);
    wr(SSMUX3, channel);
    wr(SSCTL3, ssctl);
    wr(ACTSS, SS3);
  }

  FakeClocks clocks;
  RecordingLog log;
  // The default input of 1.0 V converts to code 1241 (1.0 / 3.3 * 4095 = 1240.9), the value many
  // tests below expect from the FIFO.
  std::function<double(int, Picos)> volts = [](int, Picos) { return 1.0; };
  std::vector<SampleCall> calls;
  // The callback looks up `volts` at each call, so a test may replace the function after the ADC
  // is built. `calls` and `volts` are declared before the ADC, so they exist before it and outlive
  // it.
  Adc adc{clocks, log, [this](int channel, Picos when) {
            calls.push_back({channel, when});
            return volts(channel, when);
          }};
  Picos now = 0;
};

// ---------------------------------------------------------------------------------------------
// Registers

TEST_F(AdcTest, ResetValues) {
  // SSFSTATn reads 0x100 because an empty FIFO has EMPTY set, and SSPRI 0x3210 gives sequencer n
  // priority n. The FIFO registers are left out: reading an empty one would set its USTAT bit.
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
  // The code is volts / 3.3 * 4095, rounded to nearest: 0.0004 V is 0.496 and gives 0, 0.0005 V is
  // 0.62 and gives 1, and 1.65 V is 2047.5 and gives 2048. NaN has no order to clamp by and must
  // still come out as 0.
  const std::vector<std::pair<double, std::uint16_t>> cases = {
      {-1.0, 0},    {0.0, 0},       {std::numeric_limits<double>::quiet_NaN(), 0},
      {0.0004, 0},  {0.0005, 1},    {1.0, 1241},
      {1.65, 2048}, {3.2995, 4094}, {3.2999, 4095},
      {3.3, 4095},  {5.0, 4095},
  };
  for (const auto& [v, code] : cases) EXPECT_EQ(Adc::volts_to_code(v), code) << v << " V";
}

TEST_F(AdcTest, BusyIsReadOnlyAndCarryingItBackIsHarmless) {
  // Guest code that reads ACTSS during a conversion, changes an enable bit and writes it back
  // carries BUSY along. The bit must be dropped without a log entry.
  wr(ACTSS, BUSY | SS3);
  EXPECT_EQ(rd(ACTSS), SS3);
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(AdcTest, UnderflowOfAnySequencerSetsItsOwnUstatBit) {
  // An underflow is reported in USTAT, not in the guest error log. The bits add up: reading SS2's
  // empty FIFO gives 4, then reading SS0's gives 5.
  EXPECT_EQ(rd(SSFIFO2), 0u);
  EXPECT_EQ(rd(USTAT), 1u << 2);
  EXPECT_EQ(rd(SSFIFO0), 0u);
  EXPECT_EQ(rd(USTAT), (1u << 2) | 1u);
  EXPECT_EQ(rd(SSFSTAT0), EMPTY);
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(AdcTest, ByteReadsSeeTheirLane) {
  std::uint32_t value = 0;
  // Byte 1 of 0x00000100 is 0x01 and byte 1 of 0x3210 is 0x32. The selected byte arrives in the
  // low bits of the result.
  ASSERT_TRUE(adc.read(SSFSTAT3 + 1, 1, now, value));
  EXPECT_EQ(value, 0x01u);
  ASSERT_TRUE(adc.read(SSPRI + 1, 1, now, value));
  EXPECT_EQ(value, 0x32u);
}

// One register access for the parameterised tests. For a read, `value` is not used.
struct AccessCase {
  const char* what;
  bool is_read;
  std::uint32_t offset, value;
};

std::ostream& operator<<(std::ostream& out, const AccessCase& c) { return out << c.what; }

// GoogleTest accepts only letters, digits and underscores in parameter names, so "write RIS"
// becomes "write_RIS". The cast matters because isalnum is undefined for negative char values.
std::string case_name(const ::testing::TestParamInfo<AccessCase>& param_info) {
  std::string name = param_info.param.what;
  for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

class AdcGuestErrorTest : public AdcTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AdcGuestErrorTest, IsLoggedAndNotFatal) {
  const AccessCase& c = GetParam();
  std::uint32_t value = 0;
  // The access itself must succeed even when it is wrong, such as the misaligned word: the mistake
  // shows only as a log entry, not as a failed bus access.
  EXPECT_TRUE(c.is_read ? adc.read(c.offset, 4, now, value) : adc.write(c.offset, 4, c.value, now));
  EXPECT_EQ(log.guest_errors.size(), 1u);
  EXPECT_TRUE(log.unimplemented_features.empty());
  // The rejected access must leave no trace in the sequencer: no raised flag, and nothing pushed
  // by the write to SSFIFO3.
  EXPECT_EQ(rd(RIS), 0u);
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
}

// EMUX 0x3000 puts the reserved code 3 in SS3's nibble. SSPRI 0x3310 gives sequencers 2 and 3 the
// same priority 3. The PSSI case relies on ACTSS being 0 after reset.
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
                                           AccessCase{"unknown offset", true, 0x0B8, 0},
                                           AccessCase{"misaligned word", true, CTL + 1, 0}),
                         case_name);

class AdcUnimplementedTest : public AdcTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AdcUnimplementedTest, IsLoggedOnTheOtherChannel) {
  // These settings are valid on the chip but not modelled in full, so they must be kept apart from
  // guest mistakes: exactly one entry in the one log and none in the other.
  wr(GetParam().offset, GetParam().value);
  EXPECT_EQ(log.unimplemented_features.size(), 1u);
  EXPECT_TRUE(log.guest_errors.empty());
}

// EMUX has one nibble for each sequencer: 0x1000 selects comparator 0 for SS3, while 0x0002
// selects comparator 1 for SS0.
INSTANTIATE_TEST_SUITE_P(Features, AdcUnimplementedTest,
                         ::testing::Values(AccessCase{"comparator 0 trigger", false, EMUX, 0x1000},
                                           AccessCase{"comparator 1 trigger", false, EMUX, 0x0002},
                                           AccessCase{"global sync", false, PSSI, 1u << 31},
                                           AccessCase{"comparator interrupt routing", false, IM, 1u << 16},
                                           AccessCase{"external reference", false, CTL, 0x1},
                                           AccessCase{"digital comparator", false, DCCTL0, 0x10},
                                           AccessCase{"step to a comparator", false, SSOP3, 0x1}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// Sequencer 3 conversions

TEST_F(AdcTest, ResultLandsExactlyOneSamplePeriodAfterTheTrigger) {
  enable_ss3();
  at(7 * kUs);
  wr(PSSI, SS3);
  EXPECT_EQ(rd(ACTSS), BUSY | SS3);
  // One picosecond before the end nothing may be visible yet. At 8 us BUSY falls, the FIFO fills
  // and the raw flag rises together, 1 us after the trigger at 7 us.
  at(8 * kUs - 1);
  EXPECT_EQ(rd(ACTSS), BUSY | SS3);
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
  EXPECT_EQ(rd(RIS), 0u);
  at(8 * kUs);
  EXPECT_EQ(rd(ACTSS), SS3);
  // SS3's FIFO holds a single entry, so one result already makes it full.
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
  // The input steps from 1.0 V to 2.0 V exactly 250 ns after the trigger, so a sample taken even
  // one picosecond early would give 1241 instead of 2482.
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
  // Each step of the rate code halves the conversion time, from 8 us for code 1 to 1 us for code
  // 7, which is also the reset value.
  for (const auto& [code, period] : {std::pair{1u, 8 * kUs}, std::pair{3u, 4 * kUs},
                                     std::pair{5u, 2 * kUs}, std::pair{7u, kUs}}) {
    wr(PC, code);
    const Picos trigger = now;
    wr(PSSI, SS3);
    at(trigger + period - 1);
    EXPECT_EQ(rd(ACTSS) & BUSY, BUSY) << "PC.SR " << code;
    at(trigger + period);
    EXPECT_EQ(rd(ACTSS) & BUSY, 0u) << "PC.SR " << code;
    // Empties the one-entry FIFO; otherwise the next round's result would overflow.
    rd(SSFIFO3);
  }
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(AdcTest, HardwareAveragingTakesEverySampleAndRoundsTheMean) {
  enable_ss3();
  wr(SAC, 2);  // 4 samples
  const std::vector<std::uint16_t> codes = {100, 200, 300, 402};
  // Turns the sample time into an index: 0.25 us gives 0, 1.25 us gives 1, and so on. at() throws
  // if a fifth sample is taken.
  volts = [&](int, Picos when) { return volts_for(codes.at((when - 250 * kNs) / kUs)); };
  wr(PSSI, SS3);
  at(4 * kUs - 1);
  EXPECT_EQ(rd(ACTSS) & BUSY, BUSY);
  at(4 * kUs);
  const std::vector<SampleCall> expected = {
      {0, 250 * kNs}, {0, kUs + 250 * kNs}, {0, 2 * kUs + 250 * kNs}, {0, 3 * kUs + 250 * kNs}};
  EXPECT_EQ(calls, expected);
  // Rounding the mean must go up from 250.5; integer division would give 250.
  EXPECT_EQ(rd(SSFIFO3), 251u);  // 1002 / 4 = 250.5
  EXPECT_EQ(rd(RIS), SS3);
}

// IE0 decides only whether the step raises the raw flag. Without it a driver can still poll
// SSFSTAT3.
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
  // ISC reads as RIS masked by IM, so the raised flag stays hidden until IM lets it through.
  EXPECT_EQ(rd(ISC), 0u);
  wr(IM, SS3);
  EXPECT_EQ(rd(ISC), SS3);
  wr(IM, 0);
  wr(ISC, SS3);  // clears INR3 whatever the mask
  EXPECT_EQ(rd(RIS), 0u);
}

TEST_F(AdcTest, OverflowDropsTheNewestResult) {
  enable_ss3();
  // The first sample falls at 0.25 us and sees 1.0 V, the second at 1.25 us and sees 2.0 V. The
  // FIFO still holds 1241 afterwards, which shows that the newer result was the one lost.
  volts = [&](int, Picos when) { return when < kUs ? 1.0 : 2.0; };
  wr(PSSI, SS3);
  at(kUs);
  wr(PSSI, SS3);
  at(2 * kUs - 1);
  // The overflow belongs to the moment the second result arrives, not to the trigger at 1 us.
  EXPECT_EQ(rd(OSTAT), 0u);
  at(2 * kUs);
  EXPECT_EQ(rd(OSTAT), SS3);
  EXPECT_EQ(rd(SSFIFO3), 1241u);
  // OSTAT bits are cleared by writing one to them.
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
  // Code 5 in SS3's nibble selects the timer, so the PSSI write no longer applies to SS3. It must
  // be logged and start nothing, even after 10 us.
  wr(EMUX, 0x5000);
  wr(PSSI, SS3);
  at(10 * kUs);
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
  EXPECT_EQ(log.guest_errors.size(), 1u);
  EXPECT_TRUE(log.unimplemented_features.empty());
}

TEST_F(AdcTest, TriggerWhileBusyIsIgnoredAndTheRunningConversionKeepsItsTime) {
  enable_ss3();
  wr(PSSI, SS3);
  at(500 * kNs);
  // The second trigger is neither queued nor a restart: the result still arrives at 1 us, and no
  // further sample is taken by 3 us.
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
  // The single step still delivers its result without an end bit. Only the first of the two runs
  // may log the error, so a driver in a loop does not flood the log.
  for (int run = 0; run < 2; ++run) {
    wr(PSSI, SS3);
    at(now + kUs);
    EXPECT_EQ(rd(SSFIFO3), 1241u);
  }
  EXPECT_EQ(log.guest_errors.size(), 1u);
  log.guest_errors.clear();
  // Writing the same value again counts as a new configuration. The error is logged at the
  // trigger, as no time passes before the check.
  wr(SSCTL3, IE0);
  wr(PSSI, SS3);
  EXPECT_EQ(log.guest_errors.size(), 1u) << "a new configuration is reported again";
}

TEST_F(AdcTest, TemperatureSensorReadsTheDieTemperatureWithoutTheInputs) {
  enable_ss3(TS0 | IE0 | END0, 5);
  // Averaging code 3 takes 8 samples, so each result needs 8 us. The selected input 5 must not be
  // read at all while TS0 is set.
  wr(SAC, 3);
  wr(PSSI, SS3);
  at(8 * kUs);
  EXPECT_EQ(rd(SSFIFO3), Adc::kTemperatureCode);  // 25 C at reset
  EXPECT_TRUE(calls.empty());
  adc.set_die_temperature(85.0);
  wr(PSSI, SS3);
  at(16 * kUs);
  EXPECT_EQ(rd(SSFIFO3), Adc::temperature_code(85.0));
}

TEST_F(AdcTest, DisablingTheSequencerLetsTheRunningConversionFinish) {
  enable_ss3();
  wr(PSSI, SS3);
  at(100 * kNs);
  wr(ACTSS, 0);
  // The enable bits read zero at once, but BUSY stays until the conversion that was already
  // running ends.
  EXPECT_EQ(rd(ACTSS), BUSY);
  at(kUs);
  EXPECT_EQ(rd(SSFSTAT3), FULL);
  wr(PSSI, SS3);  // but a disabled sequencer takes no new trigger
  EXPECT_EQ(log.guest_errors.size(), 1u);
  EXPECT_EQ(rd(ACTSS), 0u);
}

// ---------------------------------------------------------------------------------------------
// The register sheet's tables

TEST(AdcRegisters, BothModulesAreAsInTheRegisterSheet) {
  FakeClocks clocks;
  RecordingLog log;
  // The leading index selects the module, and each one is checked against its own sheet table. No
  // conversion runs here, so the analog input can be null.
  Adc adc0{0, clocks, log, nullptr}, adc1{1, clocks, log, nullptr};
  boardsim::testing::expect_registers_as_in_sheet(adc0, adc0.registers(), boardsim::sheet::kAdc0);
  boardsim::testing::expect_registers_as_in_sheet(adc1, adc1.registers(), boardsim::sheet::kAdc1);
  EXPECT_EQ(adc0.name(), "adc0");
  EXPECT_EQ(adc1.name(), "adc1");
}

// ---------------------------------------------------------------------------------------------
// All four sequencers

constexpr std::uint32_t ss_reg(unsigned n, std::uint32_t reg) { return 0x040 + 0x20 * n + reg; }
// Offsets within one sequencer's block of registers. With ss_reg, sequencer 3's FIFO is 0x040 +
// 0x20 * 3 + 0x8 = 0x0A8, the same as SSFIFO3.
enum : std::uint32_t { MUX = 0x0, SSCTL = 0x4, FIFO = 0x8, FSTAT = 0xC };
// Moves the flags to the nibble of the given step: END0 for step 2 becomes 0x200.
constexpr std::uint32_t step_flags(unsigned step, std::uint32_t flags) { return flags << (4 * step); }

struct DepthCase {
  unsigned ss, depth;
  std::uint32_t writable;  // of SSMUXn and SSCTLn
};

class AdcDepthTest : public AdcTest, public ::testing::WithParamInterface<DepthCase> {};

// A sequencer has as many steps as its FIFO is deep: MUX/CTL nibbles beyond them are reserved,
// and a full sequence (END on the last step) fills the FIFO exactly; one more result overflows.
TEST_P(AdcDepthTest, StepsAndFifoDepth) {
  const auto [n, depth, writable] = GetParam();
  // Sets the end bit in all eight nibbles. SS1 keeps only 0x2222, and the dropped nibbles are
  // logged once for the write, not once each.
  wr(ss_reg(n, SSCTL), 0x22222222);
  EXPECT_EQ(rd(ss_reg(n, SSCTL)), 0x22222222u & writable);
  EXPECT_EQ(log.guest_errors.size(), depth == 8 ? 0u : 1u);  // the reserved nibbles
  log.guest_errors.clear();

  std::uint32_t mux = 0;
  // For a depth of 4 this builds 0x3210, so the list of calls shows the steps by their channels.
  for (unsigned k = 0; k < depth; ++k) mux |= k << (4 * k);  // step k samples AIN k
  wr(ss_reg(n, MUX), mux);
  wr(ss_reg(n, SSCTL), step_flags(depth - 1, END0 | IE0));
  wr(ACTSS, 1u << n);
  volts = [](int channel, Picos) { return volts_for(static_cast<std::uint16_t>(100 * (channel + 1))); };
  wr(PSSI, 1u << n);
  at(depth * kUs - 1);
  EXPECT_EQ(rd(RIS), 0u) << "IE on the last step only";
  at(depth * kUs);
  EXPECT_EQ(rd(RIS), 1u << n);
  std::vector<SampleCall> expected;
  for (unsigned k = 0; k < depth; ++k) expected.push_back({static_cast<int>(k), k * kUs + 250 * kNs});
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(rd(ss_reg(n, FSTAT)), FULL);  // HPTR wrapped to TPTR = 0
  // The FIFO is left full on purpose, so the results of a second run find no room and set the
  // overflow bit.
  wr(PSSI, 1u << n);
  at(2 * depth * kUs);
  EXPECT_EQ(rd(OSTAT), 1u << n);
  for (unsigned k = 0; k < depth; ++k) {
    EXPECT_EQ(rd(ss_reg(n, FIFO)), 100u * (k + 1)) << "step " << k;
    if (k + 1 < depth) {
      // Neither FULL nor EMPTY is set while the FIFO is partly drained, and HPTR is 0, so the
      // register equals the read pointer alone. The last read is left out because EMPTY appears
      // then.
      EXPECT_EQ(rd(ss_reg(n, FSTAT)), (k + 1) % depth) << "TPTR after " << k + 1;
    }
  }
  EXPECT_EQ(rd(ss_reg(n, FSTAT)), EMPTY);
  EXPECT_EQ(rd(USTAT), 0u);
  EXPECT_TRUE(log.guest_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Sequencers, AdcDepthTest,
                         ::testing::Values(DepthCase{0, 8, 0xFFFFFFFF}, DepthCase{1, 4, 0xFFFF},
                                           DepthCase{2, 4, 0xFFFF}, DepthCase{3, 1, 0xF}));

TEST_F(AdcTest, ASequenceEndsAtItsFirstEndBitAndHptrFollowsTheResults) {
  wr(SSMUX0, 0x00000321);
  // End bits sit on steps 2 and 5, so the sequence must stop after step 2 with three samples, from
  // channels 1, 2 and 3.
  wr(SSCTL0, step_flags(2, END0) | step_flags(5, END0) | step_flags(0, IE0));
  wr(ACTSS, 1);
  wr(PSSI, 1);
  at(kUs);
  EXPECT_EQ(rd(RIS), 1u) << "IE0 on step 0 raises INR0 when step 0 finishes";
  EXPECT_EQ(rd(SSFSTAT0), 0x10u);  // HPTR 1, TPTR 0
  at(3 * kUs);
  EXPECT_EQ(rd(ACTSS), 1u);
  EXPECT_EQ(rd(SSFSTAT0), 0x30u);
  EXPECT_EQ(calls, (std::vector<SampleCall>{{1, 250 * kNs}, {2, kUs + 250 * kNs}, {3, 2 * kUs + 250 * kNs}}));
}

struct PriorityCase {
  std::uint32_t sspri;
  std::vector<int> order;  // of the sequencers, by the channel each samples
};

class AdcPriorityTest : public AdcTest, public ::testing::WithParamInterface<PriorityCase> {};

// Sequencers triggered together run one after the other, smallest SSPRI value first.
TEST_P(AdcPriorityTest, QueuedSequencersRunInPriorityOrder) {
  for (unsigned n = 0; n < 4; ++n) {
    // Sequencer n samples channel n, so the order of the recorded channels is the order in which
    // the sequencers ran.
    wr(ss_reg(n, MUX), n);
    wr(ss_reg(n, SSCTL), END0);
  }
  wr(SSPRI, GetParam().sspri);
  wr(ACTSS, 0xF);
  wr(PSSI, 0xF);
  at(4 * kUs);
  // Asserted because the loop below indexes `calls`.
  ASSERT_EQ(calls.size(), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].channel, GetParam().order[i]) << "slot " << i;
    EXPECT_EQ(calls[i].when, i * kUs + 250 * kNs);
  }
  EXPECT_TRUE(log.guest_errors.empty());
}

// The nibble at position n is the priority of sequencer n. 0x1302 gives SS0 2, SS1 0, SS2 3 and
// SS3 1, hence the order 1, 3, 0, 2.
INSTANTIATE_TEST_SUITE_P(Sspri, AdcPriorityTest,
                         ::testing::Values(PriorityCase{0x3210, {0, 1, 2, 3}}, PriorityCase{0x0123, {3, 2, 1, 0}},
                                           PriorityCase{0x1302, {1, 3, 0, 2}}));

TEST_F(AdcTest, ARunningSequenceIsNotInterruptedByAHigherPriority) {
  wr(SSMUX3, 3);
  wr(SSCTL3, END0);
  wr(SSMUX0, 0x00);
  wr(SSCTL0, step_flags(1, END0));
  wr(ACTSS, 0x9);
  wr(PSSI, SS3);
  at(500 * kNs);
  // With the reset priorities SS0 ranks above SS3, yet it has to wait for SS3 to end at 1 us. Its
  // two steps are then sampled at 1.25 us and 2.25 us.
  wr(PSSI, 1);
  at(3 * kUs);
  EXPECT_EQ(calls, (std::vector<SampleCall>{{3, 250 * kNs}, {0, kUs + 250 * kNs}, {0, 2 * kUs + 250 * kNs}}));
}

// ---------------------------------------------------------------------------------------------
// Trigger sources (EMUX)

enum class Source { Processor, Comparator0, Gpio, Timer, Pwm0Gen0, Pwm0Gen2, Pwm1Gen2 };
// Holds each value of Source, as the test fires the whole list in every case. A source missing
// here would go untested.
const Source kSources[] = {Source::Processor, Source::Comparator0, Source::Gpio, Source::Timer,
                           Source::Pwm0Gen0, Source::Pwm0Gen2, Source::Pwm1Gen2};

struct TriggerCase {
  const char* what;
  std::uint32_t emux_code, tssel;
  std::vector<Source> starts;  // of kSources, those that start SS3
};

std::ostream& operator<<(std::ostream& out, const TriggerCase& c) { return out << c.what; }

class AdcTriggerTest : public AdcTest, public ::testing::WithParamInterface<TriggerCase> {
 protected:
  // Fires one source at the present time. The processor case starts SS3 through PSSI; the others
  // go through the entry points meant for hardware triggers.
  void fire(Source source) {
    switch (source) {
      case Source::Processor: adc.write(PSSI, 4, SS3, now); break;
      case Source::Comparator0: adc.trigger(Adc::Trigger::Comparator0, now); break;
      case Source::Gpio: adc.trigger(Adc::Trigger::Gpio, now); break;
      case Source::Timer: adc.trigger(Adc::Trigger::Timer, now); break;
      case Source::Pwm0Gen0: adc.pwm_trigger(0, 0, now); break;
      case Source::Pwm0Gen2: adc.pwm_trigger(0, 2, now); break;
      case Source::Pwm1Gen2: adc.pwm_trigger(1, 2, now); break;
    }
  }
};

// Each source starts exactly the sequencers whose EMUX code names it (for the PWM generators, of
// the module TSSEL selects); the others leave them idle.
TEST_P(AdcTriggerTest, OnlyTheSelectedSourceStartsTheSequencer) {
  const TriggerCase& c = GetParam();
  wr(TSSEL, c.tssel);
  wr(EMUX, c.emux_code << 12);
  wr(SSCTL3, END0);
  wr(ACTSS, SS3);
  for (Source source : kSources) {
    const bool expected = std::find(c.starts.begin(), c.starts.end(), source) != c.starts.end();
    const std::size_t before = calls.size();
    fire(source);
    // One conversion time per source, so a started run is over before the next source fires and
    // cannot hide its trigger.
    at(now + kUs);
    EXPECT_EQ(calls.size() - before, expected ? 1u : 0u) << "source " << static_cast<int>(source);
    // Empties the FIFO for the next source. If nothing was started this read underflows, so the
    // USTAT bit is cleared after it.
    rd(SSFIFO3);
    wr(USTAT, SS3);
  }
}

// TSSEL 0x00100000 moves generator 2's trigger from PWM module 0 to module 1. Code 9 names
// generator 3, which is not among the fired sources, so nothing may start.
INSTANTIATE_TEST_SUITE_P(
    Emux, AdcTriggerTest,
    ::testing::Values(TriggerCase{"processor", 0x0, 0, {Source::Processor}},
                      TriggerCase{"comparator_0", 0x1, 0, {Source::Comparator0}},
                      TriggerCase{"gpio", 0x4, 0, {Source::Gpio}},
                      TriggerCase{"timer", 0x5, 0, {Source::Timer}},
                      TriggerCase{"pwm_gen_0", 0x6, 0, {Source::Pwm0Gen0}},
                      TriggerCase{"pwm_gen_2_module_0", 0x8, 0, {Source::Pwm0Gen2}},
                      TriggerCase{"pwm_gen_2_module_1", 0x8, 0x00100000, {Source::Pwm1Gen2}},
                      TriggerCase{"pwm_gen_3", 0x9, 0, {}},
                      TriggerCase{"reserved_3", 0x3, 0, {}},
                      TriggerCase{"reserved_a", 0xA, 0, {}}),
    [](const ::testing::TestParamInfo<TriggerCase>& param) { return std::string(param.param.what); });

TEST_F(AdcTest, ReservedTriggerCodesAreGuestErrors) {
  for (std::uint32_t code = 0; code < 16; ++code) {
    log.guest_errors.clear();
    wr(EMUX, 0);
    wr(EMUX, code);
    // The code goes into SS0's nibble. Codes 1 and 2 select comparators, which count as
    // unimplemented features, so they add no guest error here.
    const bool reserved = code == 3 || (code >= 0xA && code <= 0xE);
    EXPECT_EQ(log.guest_errors.size(), reserved ? 1u : 0u) << "code " << code;
  }
}

TEST_F(AdcTest, AlwaysTriggerRestartsAsSoonAsTheSequenceEnds) {
  wr(SSCTL0, END0);
  wr(EMUX, 0xF);
  wr(ACTSS, 1);
  // No trigger is written: code 15 starts SS0 when it is enabled and again at the end of each run.
  // At 3 us three results are stored and a fourth run is already busy.
  at(3 * kUs);
  EXPECT_EQ(calls, (std::vector<SampleCall>{{0, 250 * kNs}, {0, kUs + 250 * kNs}, {0, 2 * kUs + 250 * kNs}}));
  EXPECT_EQ(rd(ACTSS), BUSY | 1u);
  EXPECT_EQ(rd(SSFSTAT0) & 0xF0, 0x30u);
  wr(ACTSS, 0);  // the running sequence finishes, no other starts
  at(10 * kUs);
  EXPECT_EQ(calls.size(), 4u);
  // With the sequencer off and the last run finished, the model has nothing left to schedule.
  EXPECT_EQ(adc.next_event(), boardsim::kNever);
}

TEST_F(AdcTest, ATriggerWhileQueuedOrRunningIsNotCountedTwice) {
  wr(SSCTL3, END0);
  wr(EMUX, 0x5000);
  wr(ACTSS, SS3);
  adc.trigger(Adc::Trigger::Timer, 0);
  // This trigger arrives in the middle of the run and is dropped without a log entry, unlike a
  // PSSI write during a running conversion.
  adc.trigger(Adc::Trigger::Timer, 500 * kNs);
  at(5 * kUs);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(AdcTest, SyncWaitArmsAndGsyncStarts) {
  enable_ss3();
  // Bit 27 together with SS3 only arms the sequencer. The run starts with the bit 31 write at 5
  // us, so the sample falls at 5.25 us.
  wr(PSSI, (1u << 27) | SS3);
  at(5 * kUs);
  EXPECT_TRUE(calls.empty());
  wr(PSSI, 1u << 31);
  at(6 * kUs);
  EXPECT_EQ(calls, (std::vector<SampleCall>{{0, 5 * kUs + 250 * kNs}}));
}

// ---------------------------------------------------------------------------------------------
// Averaging, sample phase, differential pairs, temperature sensor

TEST_F(AdcTest, AveragingMultipliesTheStepTimeByTwoToTheAvg) {
  enable_ss3();
  for (std::uint32_t avg = 0; avg <= 7; ++avg) {
    const Picos samples = Picos{1} << (avg > 6 ? 6 : avg);  // the reserved code 7 acts as x64
    wr(SAC, avg);
    const Picos start = now;
    const std::size_t before = calls.size();
    wr(PSSI, SS3);
    at(start + samples * kUs - 1);
    EXPECT_EQ(rd(RIS), 0u) << "AVG " << avg;
    at(start + samples * kUs);
    EXPECT_EQ(rd(RIS), SS3) << "AVG " << avg;
    EXPECT_EQ(calls.size() - before, samples);
    EXPECT_EQ(rd(SSFIFO3), 1241u);
    // Clears the raw flag so that the next round's check for RIS being 0 starts clean.
    wr(ISC, SS3);
  }
}

TEST_F(AdcTest, SamplePhaseDelaysTheSamplePointBySixteenthsOfThePeriod) {
  enable_ss3();
  for (const auto& [rate, period] : {std::pair{7u, kUs}, std::pair{1u, 8 * kUs}}) {
    wr(PC, rate);
    for (std::uint32_t phase : {0u, 1u, 8u, 15u}) {
      wr(SPC, phase);
      calls.clear();
      const Picos start = now;
      wr(PSSI, SS3);
      // At a 1 us period one phase step is 62.5 ns, at 8 us it is 500 ns. The division is exact in
      // picoseconds for both, and the 250 ns sampling window is the same at both rates.
      const Picos delay = phase * period / 16;
      at(start + delay + period - 1);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].when, start + delay + 250 * kNs) << "PHASE " << phase;
      EXPECT_EQ(rd(SSFSTAT3), EMPTY) << "the result comes as much later";
      at(start + delay + period);
      EXPECT_EQ(rd(SSFSTAT3), FULL);
      rd(SSFIFO3);
    }
  }
}

struct DifferentialCase {
  unsigned pair;
  double positive, negative;
  std::uint16_t code;
};

class AdcDifferentialTest : public AdcTest, public ::testing::WithParamInterface<DifferentialCase> {};

// Dn: MUXn = p samples AIN(2p) - AIN(2p+1); 0x800 at 0 V, full scale at +-3.3 V.
TEST_P(AdcDifferentialTest, SamplesThePairsDifference) {
  const DifferentialCase& c = GetParam();
  volts = [&](int channel, Picos) {
    if (channel == static_cast<int>(2 * c.pair)) return c.positive;
    if (channel == static_cast<int>(2 * c.pair + 1)) return c.negative;
    // Any other channel returns a voltage out of range, so reading a wrong input would spoil the
    // expected code.
    return 9.9;  // never the pair
  };
  enable_ss3(D0 | IE0 | END0, c.pair);
  wr(PSSI, SS3);
  at(kUs);
  EXPECT_EQ(rd(SSFIFO3), c.code);
  // Pair 6 would need inputs 12 and 13, which do not exist, so only its result of 0 is checked.
  // For real pairs both inputs are sampled at the same instant, the positive one first.
  if (c.pair < 6) {
    EXPECT_EQ(calls, (std::vector<SampleCall>{{static_cast<int>(2 * c.pair), 250 * kNs},
                                              {static_cast<int>(2 * c.pair + 1), 250 * kNs}}));
  }
}

// The code is 2048 + difference / 3.3 * 2048, clamped to 4095: 2.0 V - 1.175 V = 0.825 V adds 512
// and gives 2560, and -1.65 V takes away 1024.
INSTANTIATE_TEST_SUITE_P(Pairs, AdcDifferentialTest,
                         ::testing::Values(DifferentialCase{0, 1.0, 1.0, 2048}, DifferentialCase{0, 3.3, 0.0, 4095},
                                           DifferentialCase{1, 0.0, 3.3, 0}, DifferentialCase{2, 2.0, 1.175, 2560},
                                           DifferentialCase{5, 0.0, 1.65, 1024},
                                           DifferentialCase{6, 1.0, 0.0, 0}));  // no pair 6

struct TemperatureCase {
  double celsius;
  std::uint16_t code;
};

class AdcTemperatureTest : public ::testing::TestWithParam<TemperatureCase> {};

// TEMP = 147.5 - 75 * 3.3 * code / 4096: the sensor's code for a die temperature is the formula
// inverted and rounded, clamped to 12 bits.
TEST_P(AdcTemperatureTest, CodeFollowsTheSensorFormula) {
  const auto [celsius, code] = GetParam();
  EXPECT_EQ(Adc::temperature_code(celsius), code) << celsius << " C";
  // Clamped codes are skipped because they do not lead back to the temperature: 200 C gives code
  // 0, which means 147.5 C. Elsewhere one code is about 0.06 C wide, so 0.07 covers the rounding.
  if (code > 0 && code < 4095) {
    EXPECT_NEAR(Adc::code_to_celsius(code), celsius, 0.07);
  }
}

// For 25 C the formula gives (147.5 - 25) * 4096 / 247.5 = 2027.3, so 2027. At -100 C it gives
// 4096, one past the 12-bit range, hence 4095.
INSTANTIATE_TEST_SUITE_P(Celsius, AdcTemperatureTest,
                         ::testing::Values(TemperatureCase{25.0, 2027}, TemperatureCase{23.75, 2048},
                                           TemperatureCase{-40.0, 3103}, TemperatureCase{85.0, 1034},
                                           TemperatureCase{147.5, 0}, TemperatureCase{200.0, 0},
                                           TemperatureCase{-100.0, 4095}));

// ---------------------------------------------------------------------------------------------
// Interrupt lines

TEST_F(AdcTest, EachSequencerDrivesItsOwnLineFromRisAndMask) {
  for (unsigned n = 0; n < 4; ++n) {
    ASSERT_NE(adc.irq_output(n), nullptr);
    wr(ss_reg(n, SSCTL), END0 | IE0);
  }
  EXPECT_EQ(adc.irq_output(4), nullptr);
  wr(ACTSS, 0xF);
  wr(IM, 0x4);  // only SS2's
  // Both start together, but SS0 has the higher reset priority: it finishes at 1 us and SS2 at 2
  // us.
  wr(PSSI, 0x4 | 0x1);
  at(kUs);  // SS0 done
  EXPECT_FALSE(adc.irq_output(0)->level()) << "masked";
  EXPECT_FALSE(adc.irq_output(2)->level());
  at(2 * kUs);  // SS2 done
  EXPECT_TRUE(adc.irq_output(2)->level());
  // Both raw flags are set by now, but ISC shows only the one that IM lets through.
  EXPECT_EQ(rd(ISC), 0x4u);
  wr(IM, 0x5);
  EXPECT_TRUE(adc.irq_output(0)->level()) << "unmasking a raised flag asserts the line";
  // Clearing SS2's flag must drop only its own line; SS0's stays high until its flag is cleared
  // too.
  wr(ISC, 0x4);
  EXPECT_FALSE(adc.irq_output(2)->level());
  EXPECT_TRUE(adc.irq_output(0)->level());
  wr(ISC, 0x1);
  EXPECT_FALSE(adc.irq_output(0)->level());
}

TEST_F(AdcTest, SoftwareResetStopsTheConversionAndClearsEverything) {
  enable_ss3();
  wr(IM, SS3);
  wr(PSSI, SS3);
  at(kUs);
  EXPECT_TRUE(adc.irq_output(3)->level());
  // Starts a second conversion, so the reset meets a running sequence, an unread result and a
  // raised interrupt line all at once.
  wr(PSSI, SS3);
  EXPECT_TRUE(adc.software_reset(now));
  EXPECT_FALSE(adc.irq_output(3)->level());
  EXPECT_EQ(rd(ACTSS), 0u);
  EXPECT_EQ(rd(SSFSTAT3), EMPTY);
  // Shows that the running conversion was dropped and will not deliver a result later.
  EXPECT_EQ(adc.next_event(), boardsim::kNever);
}

}  // namespace
