// The PWM generators' interrupts: each event kind in both count modes raises the generator's line
// at the exact count, ISC clears it, the master INTEN gates it; stepped as a bus steps a model
// (to each next_event()), with no output enabled so that nothing else keeps the model busy.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/pwm.h"
#include "support/fakes.h"

namespace boardsim {
namespace {

using fakes::FakeClockTree;
using fakes::IrqChange;
using fakes::RecordingIrqSink;
using fakes::RecordingLog;
using fakes::RecordingSignalSink;

constexpr std::uint32_t kMasterInten = 0x014, kMasterRis = 0x018, kMasterIsc = 0x01C;
constexpr std::uint32_t kGen1Ctl = 0x080, kGen1Inten = 0x084, kGen1Ris = 0x088, kGen1Isc = 0x08C;
constexpr std::uint32_t kGen1Load = 0x090, kGen1CmpA = 0x098, kGen1CmpB = 0x09C;
constexpr std::uint32_t kRun = 1u << 0, kUpDown = 1u << 1;

// _n_INTEN / _n_RIS bits.
constexpr std::uint32_t kZero = 1u << 0, kLoad = 1u << 1, kCmpAUp = 1u << 2, kCmpADown = 1u << 3;
constexpr std::uint32_t kCmpBUp = 1u << 4, kCmpBDown = 1u << 5;

constexpr Picos kTick = 62'500;  // 16 MHz PWM clock
constexpr Picos kStart = 1'000'000;
constexpr unsigned kLine = 11;  // the line number the test connects output 1 to

// LOAD 10, CMPA 4, CMPB 7 throughout.
constexpr std::uint32_t kLoadValue = 10, kCmpAValue = 4, kCmpBValue = 7;

class PwmInterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { pwm.irq_output(1)->connect(&irqs, kLine); }
  void wr(std::uint32_t offset, std::uint32_t value, Picos now) { ASSERT_TRUE(pwm.write(offset, 4, value, now)); }
  std::uint32_t rd(std::uint32_t offset, Picos now) {
    std::uint32_t value = 0xDEAD'BEEF;
    EXPECT_TRUE(pwm.read(offset, 4, now, value));
    return value;
  }
  void start(std::uint32_t gen_inten, std::uint32_t ctl) {
    wr(kGen1Load, kLoadValue, 0);
    wr(kGen1CmpA, kCmpAValue, 0);
    wr(kGen1CmpB, kCmpBValue, 0);
    wr(kGen1Inten, gen_inten, 0);
    wr(kMasterInten, 1u << 1, 0);
    wr(kGen1Ctl, ctl, kStart);
  }
  // Steps to each next event up to `end`; a handler clears `isc_bits` at each rise of the line.
  // Returns the times the line rose.
  // The line may already be high (an event at the start, raised by the CTL write).
  std::vector<Picos> run_with_handler(Picos end, std::uint32_t isc_bits) {
    std::vector<Picos> rises;
    auto handle = [&] {
      if (irqs.changes.empty() || !irqs.changes.back().level) return;
      const Picos t = irqs.changes.back().when;
      rises.push_back(t);
      wr(kGen1Isc, isc_bits, t);
      EXPECT_FALSE(irqs.changes.back().level) << "ISC write lowers the line at " << t;
    };
    handle();
    for (;;) {
      const Picos t = pwm.next_event();
      if (t > end) break;
      pwm.advance_to(t);
      handle();
    }
    return rises;
  }

  FakeClockTree clocks{80'000'000, 16'000'000};
  RecordingLog log;
  RecordingSignalSink sink;
  RecordingIrqSink irqs;
  Pwm pwm{clocks, log, sink};
};

struct EventCase {
  const char* name;
  std::uint32_t event;
  bool updown;
  int first_tick;  // count position of the event after the start (-1: never in this mode)
  unsigned period;
};

// Count-down (period LOAD+1 = 11): zero at the start, load one tick later, a compare c at
// LOAD+1-c. Up/down (period 2*LOAD = 20): zero, compare c up at c, load at LOAD, down at 2*LOAD-c.
const EventCase kEventCases[] = {
    {"DownZero", kZero, false, 0, 11},          {"DownLoad", kLoad, false, 1, 11},
    {"DownCmpADown", kCmpADown, false, 7, 11},  {"DownCmpBDown", kCmpBDown, false, 4, 11},
    {"DownCmpAUp", kCmpAUp, false, -1, 11},     {"DownCmpBUp", kCmpBUp, false, -1, 11},
    {"UpDownZero", kZero, true, 0, 20},         {"UpDownLoad", kLoad, true, 10, 20},
    {"UpDownCmpAUp", kCmpAUp, true, 4, 20},     {"UpDownCmpADown", kCmpADown, true, 16, 20},
    {"UpDownCmpBUp", kCmpBUp, true, 7, 20},     {"UpDownCmpBDown", kCmpBDown, true, 13, 20},
};

class PwmEventInterrupt : public PwmInterruptTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(PwmEventInterrupt, RaisesTheLineAtEachEventOnce) {
  const EventCase& c = GetParam();
  start(c.event, kRun | (c.updown ? kUpDown : 0));
  const Picos end = kStart + 3 * c.period * kTick - 1;
  const std::vector<Picos> rises = run_with_handler(end, c.event);
  std::vector<Picos> expected;
  if (c.first_tick >= 0)
    for (unsigned k = 0; k < 3; ++k) expected.push_back(kStart + (c.first_tick + k * c.period) * kTick);
  EXPECT_EQ(rises, expected);
  EXPECT_TRUE(log.unimplemented_features.empty());
}

// The ADC trigger bit of the same event (INTEN bits 13:8) calls the trigger once at each of its
// counts, with the module and generator; the interrupt line stays low.
TEST_P(PwmEventInterrupt, TriggersTheAdcAtEachEvent) {
  const EventCase& c = GetParam();
  struct Call {
    unsigned module, generator;
    Picos when;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  pwm.set_adc_trigger([&](unsigned m, unsigned g, Picos when) { calls.push_back({m, g, when}); });
  start(c.event << 8, kRun | (c.updown ? kUpDown : 0));
  const Picos end = kStart + 3 * c.period * kTick - 1;
  for (Picos t = pwm.next_event(); t <= end; t = pwm.next_event()) pwm.advance_to(t);
  std::vector<Call> expected;
  if (c.first_tick >= 0)
    for (unsigned k = 0; k < 3; ++k) expected.push_back({0, 1, kStart + (c.first_tick + k * c.period) * kTick});
  EXPECT_TRUE(calls == expected) << calls.size() << " calls";
  EXPECT_TRUE(irqs.changes.empty());
}

std::string case_name(const ::testing::TestParamInfo<EventCase>& param_info) { return param_info.param.name; }

INSTANTIATE_TEST_SUITE_P(EachKindAndMode, PwmEventInterrupt, ::testing::ValuesIn(kEventCases), case_name);

TEST_F(PwmInterruptTest, LineStaysHighUntilIscClearsAndOneJumpStillGivesTheExactTime) {
  start(kCmpADown, kRun);
  // One long step: the line rises at the compare's count, not at the step's end.
  pwm.advance_to(kStart + 1000 * kTick);
  ASSERT_EQ(irqs.changes, (std::vector<IrqChange>{{kLine, true, kStart + 7 * kTick}}));
  EXPECT_EQ(rd(kGen1Ris, kStart + 1000 * kTick) & kCmpADown, kCmpADown);
  EXPECT_EQ(rd(kMasterRis, kStart + 1000 * kTick), 1u << 1);
  EXPECT_EQ(rd(kMasterIsc, kStart + 1000 * kTick), 1u << 1);
  // Clearing another event leaves it high; clearing its own lowers it.
  wr(kGen1Isc, kZero, kStart + 1000 * kTick);
  EXPECT_EQ(irqs.changes.size(), 1u);
  wr(kGen1Isc, kCmpADown, kStart + 1000 * kTick);
  EXPECT_EQ(irqs.changes.back(), (IrqChange{kLine, false, kStart + 1000 * kTick}));
  // 1000 ticks = 90 periods + 10: the next match is at 91*11 + 7.
  EXPECT_EQ(run_with_handler(kStart + 1018 * kTick, kCmpADown), std::vector<Picos>{kStart + (91 * 11 + 7) * kTick});
}

TEST_F(PwmInterruptTest, MasterIntenGatesTheLineNotTheFlags) {
  start(kLoad, kRun);
  wr(kMasterInten, 0, 0);
  pwm.advance_to(kStart + 5 * kTick);
  EXPECT_TRUE(irqs.changes.empty());
  EXPECT_EQ(rd(kMasterRis, kStart + 5 * kTick), 1u << 1) << "RIS shows the generator's pending ISC";
  EXPECT_EQ(rd(kMasterIsc, kStart + 5 * kTick), 0u);
  // Enabling it with the event pending raises the line at the write.
  wr(kMasterInten, 1u << 1, kStart + 6 * kTick);
  EXPECT_EQ(irqs.changes, (std::vector<IrqChange>{{kLine, true, kStart + 6 * kTick}}));
  // The master ISC's generator bits do not clear it; the generator's ISC does.
  wr(kMasterIsc, 1u << 1, kStart + 6 * kTick);
  EXPECT_EQ(irqs.changes.size(), 1u);
  wr(kGen1Inten, 0, kStart + 7 * kTick);
  EXPECT_EQ(irqs.changes.back(), (IrqChange{kLine, false, kStart + 7 * kTick}));
  EXPECT_EQ(rd(kGen1Ris, kStart + 7 * kTick) & kLoad, kLoad) << "INTEN masks, RIS keeps the flag";
}

TEST_F(PwmInterruptTest, OneTriggerPerCountWhenSeveralEnabledEventsMeet) {
  std::vector<Picos> calls;
  Pwm pwm1{1, clocks, log, sink};
  pwm1.set_adc_trigger([&](unsigned m, unsigned g, Picos when) {
    EXPECT_EQ(m, 1u);
    EXPECT_EQ(g, 3u);
    calls.push_back(when);
  });
  ASSERT_TRUE(pwm1.write(0x110, 4, 10, 0));  // _3_LOAD
  ASSERT_TRUE(pwm1.write(0x118, 4, 0, 0));   // _3_CMPA 0: matches on the zero count
  ASSERT_TRUE(pwm1.write(0x104, 4, (kZero | kCmpADown | kLoad) << 8, 0));
  ASSERT_TRUE(pwm1.write(0x100, 4, kRun, kStart));
  pwm1.advance_to(kStart + 11 * kTick);
  EXPECT_EQ(calls, (std::vector<Picos>{kStart, kStart + kTick, kStart + 11 * kTick}));
}

TEST_F(PwmInterruptTest, EachGeneratorDrivesItsOwnLineAndTheFaultLineStaysLow) {
  RecordingIrqSink lines;
  for (unsigned k = 0; k < 5; ++k) pwm.irq_output(k)->connect(&lines, 100 + k);
  EXPECT_EQ(pwm.irq_output(5), nullptr);
  wr(0x014, 0x3000F, 0);  // every generator and both fault bits
  for (unsigned n = 0; n < 4; ++n) {
    const std::uint32_t base = 0x040 + 0x40 * n;
    wr(base + 0x10, 10 + n, 0);  // LOAD: generator n's load event at tick 1
    wr(base + 0x04, kLoad, 0);
    wr(base + 0x00, kRun, kStart + n * kTick);
  }
  pwm.advance_to(kStart + 20 * kTick);
  std::vector<IrqChange> expected;
  for (unsigned n = 0; n < 4; ++n) expected.push_back({100 + n, true, kStart + (n + 1) * kTick});
  EXPECT_EQ(lines.changes, expected);
}

}  // namespace
}  // namespace boardsim
