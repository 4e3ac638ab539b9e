// The PWM model driven alone: register writes, time steps, and the edges it hands to its sink.
#include "models/pwm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "support/fakes.h"

namespace boardsim {
namespace {

using fakes::FakeClockTree;
using fakes::RecordingLog;
using fakes::RecordingSignalSink;
using fakes::SignalChange;

// Register offsets inside the PWM0 block.
constexpr std::uint32_t kCtl = 0x000, kSync = 0x004, kEnable = 0x008, kInvert = 0x00C;
constexpr std::uint32_t kInten = 0x014, kRis = 0x018, kIsc = 0x01C, kStatus = 0x020;
constexpr std::uint32_t kEnUpd = 0x028, kPp = 0xFC0;
// Generator n's block starts at 0x040 * (n + 1), so generator 1's registers sit at 0x080 and up,
// and generator 0's at 0x040. The tests mostly drive generator 1, whose outputs are PWM2 and PWM3.
constexpr std::uint32_t kGen1Ctl = 0x080, kGen1Inten = 0x084, kGen1Ris = 0x088, kGen1Isc = 0x08C;
constexpr std::uint32_t kGen1Load = 0x090, kGen1Count = 0x094, kGen1CmpA = 0x098;
constexpr std::uint32_t kGen1CmpB = 0x09C, kGen1GenA = 0x0A0, kGen1GenB = 0x0A4;
constexpr std::uint32_t kGen1DbCtl = 0x0A8, kGen0Ctl = 0x040, kGen0Load = 0x050;

// _1_CTL bits.
constexpr std::uint32_t kRun = 1u << 0, kUpDown = 1u << 1, kLoadUpdGlobal = 1u << 3;
constexpr std::uint32_t kCmpAUpdGlobal = 1u << 4;
constexpr std::uint32_t kPwm2 = 1u << 2, kPwm3 = 1u << 3;  // ENABLE/INVERT bits of outputs A/B

// GENA/GENB: load -> high, CMPA down -> low (the usual count-down set-up), and its inverse.
constexpr std::uint32_t kHighAtLoadLowAtCmpA = 0x8C;
// GENA and GENB hold 2-bit actions, from bit 0 up: zero, load, CMPA up, CMPA down, CMPB up, CMPB
// down. The codes are 0 nothing, 1 invert, 2 low, 3 high. 0xC8 is therefore load = 2 (low) and
// CMPA down = 3 (high).
constexpr std::uint32_t kLowAtLoadHighAtCmpA = 0xC8;
// Load = 3 (high) in bits 3:2 and CMPB down = 2 (low) in bits 11:10.
constexpr std::uint32_t kHighAtLoadLowAtCmpB = 0x80C;

// Events in _1_RIS.
constexpr std::uint32_t kEvZero = 1u << 0, kEvLoad = 1u << 1, kEvCmpAUp = 1u << 2;
// Bit 4, left unnamed here, is CMPB matching on the way up; ReferenceGenerator sets it as 16u.
constexpr std::uint32_t kEvCmpADown = 1u << 3, kEvCmpBDown = 1u << 5;

// One count lasts 1 / 16 MHz = 62.5 ns, in picoseconds. It holds only while the fake clock tree
// keeps its initial PWM clock; tests that change the clock work out their own tick.
constexpr Picos kTick = 62'500;      // 16 MHz PWM clock
constexpr Picos kStart = 1'000'000;  // the generator is started here in most tests

// Each test gets a fresh PWM block wired to fakes. The helpers deal with generator 1 and its
// output A, which the sink records as M0Pwm2; tests that look at other outputs read the sink
// themselves.
class PwmTest : public ::testing::Test {
 protected:
  // The ASSERT leaves only this helper when it fails, so the calling test carries on with the
  // write not done. Accesses are whole words; byte and halfword tests call the model directly.
  void wr(std::uint32_t offset, std::uint32_t value, Picos now = kStart) {
    ASSERT_TRUE(pwm.write(offset, 4, value, now));
  }
  // The odd start value makes a read that never fills in its result fail a comparison with 0.
  // EXPECT is used because ASSERT needs a function that returns void.
  std::uint32_t rd(std::uint32_t offset, Picos now = kStart) {
    std::uint32_t value = 0xDEAD'BEEF;
    EXPECT_TRUE(pwm.read(offset, 4, now, value));
    return value;
  }
  // The usual start order: generator set up while stopped, then run, then output A enabled.
  void start(std::uint32_t load, std::uint32_t cmpa, std::uint32_t gena, std::uint32_t ctl = kRun,
             Picos now = kStart) {
    // GENA, LOAD and CMPA go in before CTL because a LOAD or CMPA write to a running generator
    // waits for its next zero. The update codes in ctl are not yet in force for these writes
    // either.
    wr(kGen1GenA, gena, now);
    wr(kGen1Load, load, now);
    wr(kGen1CmpA, cmpa, now);
    wr(kGen1Ctl, ctl, now);
    // This writes the whole register, so it switches off any other output. A test that also wants
    // output B writes ENABLE again afterwards.
    wr(kEnable, kPwm2, now);
  }
  // Returns every edge of output A since the test began, not just those of this step. Edges that
  // fall exactly at upto are included.
  std::vector<SignalChange> a_edges(Picos upto) {
    pwm.advance_to(upto);
    return sink.of(Signal::M0Pwm2);
  }
  // Time output A spent high in [from, to), from its recorded edges (low at reset).
  Picos a_high_time(Picos from, Picos to) {
    // Replays the edges: each one closes the stretch since the one before, and a high stretch adds
    // the part that lies in the window. Rise at tick 1, fall at tick 51 and a window of ticks 0 to
    // 100 give 50 ticks.
    const auto edges = a_edges(to);
    bool level = false;
    Picos since = 0;
    Picos high = 0;
    for (const auto& e : edges) {
      if (level) high += overlap(since, e.when, from, to);
      level = e.level;
      since = e.when;
    }
    // No edge closes the last stretch, so an output still high at the end is counted up to the
    // window's end. A constantly high output is measured by this line alone.
    if (level) high += overlap(since, to, from, to);
    return high;
  }
  // Length of the part of [a, b) inside [from, to). The subtraction is made only when hi is above
  // lo, so stretches that do not meet give 0 instead of a negative or wrapped time.
  static Picos overlap(Picos a, Picos b, Picos from, Picos to) {
    const Picos lo = a > from ? a : from;
    const Picos hi = b < to ? b : to;
    return hi > lo ? hi - lo : 0;
  }

  // The fakes are declared before pwm because members are built in declaration order and destroyed
  // in reverse: they exist before the model gets them and outlive it.
  FakeClockTree clocks{80'000'000, 16'000'000};
  RecordingLog log;
  RecordingSignalSink sink;
  Pwm pwm{clocks, log, sink};
};

TEST_F(PwmTest, ResetState) {
  for (std::uint32_t offset :
       {kCtl,       kSync,     kEnable,   kInvert,    kInten,    kRis,      kIsc,
        kStatus,    kEnUpd,    kGen1Ctl,  kGen1Inten, kGen1Ris,  kGen1Isc,  kGen1Load,
        kGen1Count, kGen1CmpA, kGen1CmpB, kGen1GenA,  kGen1GenB, kGen1DbCtl}) {
    EXPECT_EQ(rd(offset, 0), 0u) << "offset 0x" << std::hex << offset;
  }
  // PP is kept out of the loop above because it does not read 0; only its low four bits are
  // checked here.
  EXPECT_EQ(rd(kPp, 0) & 0xFu, 4u) << "four generators";
  EXPECT_EQ(pwm.name(), "pwm0");
  // Reading registers must not have side effects: no edge reaches the sink and no error is logged.
  EXPECT_TRUE(sink.changes.empty());
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(PwmTest, CountDownRunsLoadToZeroFromTheEnable) {
  wr(kGen1Load, 3, 0);
  wr(kGen1Ctl, kRun);
  // From reset the first count is 0, then LOAD, LOAD-1, ..., 0 again (period LOAD+1).
  const std::vector<std::uint16_t> expected = {0, 3, 2, 1, 0, 3, 2};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each count is checked at the first and the last picosecond of its tick, so a count that
    // changes one picosecond early or late fails.
    const Picos tick_start = kStart + i * kTick;
    EXPECT_EQ(pwm.counter(tick_start), expected[i]) << "tick " << i;
    EXPECT_EQ(pwm.counter(tick_start + kTick - 1), expected[i]) << "end of tick " << i;
  }
  EXPECT_EQ(rd(kGen1Count, kStart + 5 * kTick), 3u);
}

// Both ends appear once per period, so LOAD 3 gives 0, 1, 2, 3, 2, 1 and then 0 again: six ticks,
// where count-down would take four.
TEST_F(PwmTest, UpDownRunsZeroToLoadAndBack) {
  wr(kGen1Load, 3, 0);
  wr(kGen1Ctl, kRun | kUpDown);
  const std::vector<std::uint16_t> expected = {0, 1, 2, 3, 2, 1, 0, 1};  // period 2*LOAD
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pwm.counter(kStart + i * kTick + kTick / 2), expected[i]) << "tick " << i;
  }
}

TEST_F(PwmTest, StandardSetUpGivesDatasheetDutiesWithExactEdges) {
  // LOAD 399, CMPA 299 with 0x8C -> 25 %; CMPB 99 with 0x80C -> 75 %.
  wr(kGen1GenB, kHighAtLoadLowAtCmpB, 0);
  // CMPB is written while the generator is stopped, so it is in force from the first period.
  wr(kGen1CmpB, 99, 0);
  start(399, 299, kHighAtLoadLowAtCmpA);
  // start() enabled output A only. B is added at the same instant, one tick before the first load
  // event, so its first rise is not missed.
  wr(kEnable, kPwm2 | kPwm3);
  const Picos period = 400 * kTick;
  std::vector<SignalChange> expected;
  for (Picos p = 0; p < 3; ++p) {
    const Picos zero = kStart + p * period;
    // In count-down, tick k of a period (k from 1) shows count 400 - k. Count 299 thus comes at
    // tick 101 and count 99 at tick 301, which leaves A high for 100 ticks and B for 300 of the
    // 400.
    expected.push_back({Signal::M0Pwm2, true, zero + kTick});  // count 399: load
    expected.push_back({Signal::M0Pwm3, true, zero + kTick});
    expected.push_back({Signal::M0Pwm2, false, zero + 101 * kTick});  // count 299: CMPA
    expected.push_back({Signal::M0Pwm3, false, zero + 301 * kTick});  // count 99: CMPB
  }
  // The end time is itself a zero count, but neither GEN value acts on zero, so no edge of a
  // fourth period shows up.
  pwm.advance_to(kStart + 3 * period);
  EXPECT_EQ(sink.changes, expected);
}

TEST_F(PwmTest, EdgeAppearsAtTheStartOfItsCountNotBefore) {
  start(399, 299, kHighAtLoadLowAtCmpA);
  const Picos fall = kStart + 101 * kTick;
  // Only the rise at tick 1 has happened one picosecond before the compare. Asking again for the
  // same time, as the last check does, adds no edges.
  EXPECT_EQ(a_edges(fall - 1).size(), 1u);
  EXPECT_EQ(a_edges(fall).size(), 2u);
  EXPECT_EQ(a_edges(fall).back(), (SignalChange{Signal::M0Pwm2, false, fall}));
}

// One row of the duty table. high_ticks is measured after the first period, while
// edges_in_three_periods counts from the start and so includes the settling from the low reset
// level.
struct DutyCase {
  const char* what;
  std::uint32_t ctl;
  std::uint32_t gena;
  std::uint32_t load;
  std::uint32_t cmpa;
  std::uint32_t cmpb;
  Picos high_ticks;  // per period in steady state
  std::size_t edges_in_three_periods;
};

class PwmDutyTest : public PwmTest, public ::testing::WithParamInterface<DutyCase> {};

TEST_P(PwmDutyTest, HighTimePerPeriod) {
  const DutyCase& c = GetParam();
  SCOPED_TRACE(c.what);
  wr(kGen1CmpB, c.cmpb, 0);
  start(c.load, c.cmpa, c.gena, c.ctl);
  // Count-down visits LOAD + 1 counts, up/down 2 * LOAD: LOAD 99 counting down and LOAD 50 up/down
  // both last 100 ticks.
  const Picos length = (c.ctl & kUpDown) ? 2 * c.load : c.load + 1;
  const Picos period = length * kTick;
  // Skip the first period: the waveform may still be settling from the reset level.
  EXPECT_EQ(a_high_time(kStart + period, kStart + 2 * period), c.high_ticks * kTick);
  EXPECT_EQ(a_high_time(kStart + 2 * period, kStart + 3 * period), c.high_ticks * kTick);
  // Stopping one picosecond short leaves out anything at the zero that opens the fourth period.
  // The inverse set-up with CMPA 24 rises at ticks 76, 176 and 276 and falls at 101 and 201: five
  // edges, as its first load finds the output already low.
  EXPECT_EQ(a_edges(kStart + 3 * period - 1).size(), c.edges_in_three_periods);
}

// On one count only the strongest event acts: an end of the count beats compare A, which beats
// compare B. With 0x8C8 and both compares at 49, A drives high at tick 51 and the next load ends
// it after 50 ticks. With CMPB at 19 the pulse ends at tick 81, after 30. In the up/down row CMPA
// 40 matches at ticks 40 and 60 around the top at 50, hence 20 ticks.
INSTANTIATE_TEST_SUITE_P(
    PwmPrecedence, PwmDutyTest,
    ::testing::Values(
        DutyCase{"load beats CMPA == LOAD: always high", kRun, kHighAtLoadLowAtCmpA, 99, 99, 0, 100,
                 1},
        DutyCase{"CMPA above LOAD never matches: always high", kRun, kHighAtLoadLowAtCmpA, 99, 100,
                 0, 100, 1},
        DutyCase{"CMPA = LOAD - 1: one tick high", kRun, kHighAtLoadLowAtCmpA, 99, 98, 0, 1, 6},
        DutyCase{"CMPA = LOAD - 10: ten ticks high", kRun, kHighAtLoadLowAtCmpA, 99, 89, 0, 10, 6},
        DutyCase{"CMPA = 1: low only on counts 1 and 0", kRun, kHighAtLoadLowAtCmpA, 99, 1, 0, 98,
                 6},
        DutyCase{"zero beats CMPA == 0 even when its action is nothing", kRun, kHighAtLoadLowAtCmpA,
                 99, 0, 0, 100, 1},
        DutyCase{"load drive-low beats CMPA == LOAD: always low", kRun, kLowAtLoadHighAtCmpA, 99,
                 99, 0, 0, 0},
        DutyCase{"inverse set-up: CMPA + 1 ticks high", kRun, kLowAtLoadHighAtCmpA, 99, 24, 0, 25,
                 5},
        // Load -> low, CMPA down -> high, CMPB down -> low: with CMPA == CMPB comparator A acts.
        DutyCase{"compare A beats compare B", kRun, 0x8C8, 99, 49, 49, 50, 5},
        DutyCase{"compare B acts alone when A does not match", kRun, 0x8C8, 99, 49, 19, 30, 6},
        // Up/down, CMPA up -> high, CMPA down -> low: centred pulse of 2*(LOAD-CMPA) ticks.
        DutyCase{"up/down centre-aligned", kRun | kUpDown, 0xB0, 50, 40, 0, 20, 6},
        // Load -> high, CMPA up -> low: count-down has no up events.
        DutyCase{"count-up action ignored in count-down", kRun, 0x2C, 99, 49, 0, 100, 1}));

TEST_F(PwmTest, CompareWriteWhileRunningWaitsForTheNextZero) {
  start(99, 49, kHighAtLoadLowAtCmpA);
  const Picos period = 100 * kTick;
  const Picos mid = kStart + 10 * kTick;  // high phase of the first period
  // Neither write touches the period in progress. CMPA 49 still ends its pulse at tick 51 (50
  // ticks high); from the next zero CMPA 19 ends it at tick 81 (80 ticks). Had the discarded 9
  // been used, it would be 90.
  wr(kGen1CmpA, 9, mid);
  wr(kGen1CmpA, 19, mid + 1);  // rewriting before the zero discards 9
  EXPECT_EQ(rd(kGen1CmpA, mid + 1), 19u) << "a read returns the last value written";
  EXPECT_EQ(a_high_time(kStart, kStart + period), 50 * kTick) << "old CMPA until the zero";
  EXPECT_EQ(a_high_time(kStart + period, kStart + 2 * period), 80 * kTick);
}

TEST_F(PwmTest, LoadWriteWhileRunningChangesThePeriodAtTheNextZero) {
  start(99, 200, kHighAtLoadLowAtCmpA | 0x1 /* zero -> invert */);
  // The write lands in the first period, which still runs its full 100 ticks. The zero at tick 100
  // picks up LOAD 49, so tick 101 shows 49 and the next zero comes 50 ticks after the last, at
  // tick 150.
  wr(kGen1Load, 49, kStart + 3 * kTick);
  EXPECT_EQ(pwm.counter(kStart + 99 * kTick), 1u) << "still the old period";
  EXPECT_EQ(pwm.counter(kStart + 100 * kTick), 0u);
  EXPECT_EQ(pwm.counter(kStart + 101 * kTick), 49u) << "new LOAD from this zero";
  EXPECT_EQ(pwm.counter(kStart + 150 * kTick), 0u);
}

TEST_F(PwmTest, GlobalSyncHoldsBufferedValuesUntilRequested) {
  // The first LOAD and CMPA need no sync request although both update bits are set, since start()
  // writes them before CTL.
  start(99, 49, kHighAtLoadLowAtCmpA, kRun | kCmpAUpdGlobal | kLoadUpdGlobal);
  const Picos period = 100 * kTick;
  wr(kGen1CmpA, 89, kStart + 5 * kTick);
  EXPECT_EQ(a_high_time(kStart + 2 * period, kStart + 3 * period), 50 * kTick)
      << "zeros pass without the global sync";
  // Bit 1 asks for generator 1's sync. The request alone applies nothing: CMPA 89 takes effect at
  // the first zero after it, where count 89 comes at tick 11 and leaves 10 ticks high.
  wr(kCtl, 1u << 1, kStart + 3 * period + 5 * kTick);
  EXPECT_EQ(rd(kCtl, kStart + 4 * period - 1), 2u) << "GLOBALSYNC1 set until the zero";
  EXPECT_EQ(rd(kCtl, kStart + 4 * period), 0u) << "and cleared by it";
  EXPECT_EQ(a_high_time(kStart + 3 * period, kStart + 4 * period), 50 * kTick);
  EXPECT_EQ(a_high_time(kStart + 4 * period, kStart + 5 * period), 10 * kTick);
}

// One update code for GENA and the edges it leads to: 0 applies a write at once, 2 at the next
// zero, 3 at the next zero after a sync request. Code 1 is missing because the model reports it as
// a guest error.
struct GenUpdateCase {
  std::uint32_t genaupd;  // _1_CTL[7:6]
  // Output A's edges over the first two periods, as (tick, level).
  std::vector<std::pair<Picos, bool>> edges;
};

class PwmGenUpdateTest : public PwmTest, public ::testing::WithParamInterface<GenUpdateCase> {};

// 0x8C (rise at tick 1, fall at CMPA = tick 51) replaced at tick 10 by 0xC8 (fall at tick 1,
// rise at tick 51).
TEST_P(PwmGenUpdateTest, GenAActionTiming) {
  const auto& c = GetParam();
  start(99, 49, kHighAtLoadLowAtCmpA, kRun | (c.genaupd << 6));
  // At tick 10 the output is already high. Applied at once, 0xC8 drives high at tick 51 with no
  // visible edge and first falls at 101. Applied at the zero of tick 100, the old value still
  // falls at 51 and the new load action at 101 finds the output low. With code 3 nothing asks for
  // a sync, so 0x8C stays for both periods.
  wr(kGen1GenA, kLowAtLoadHighAtCmpA, kStart + 10 * kTick);
  EXPECT_EQ(rd(kGen1GenA, kStart + 10 * kTick), kLowAtLoadHighAtCmpA);
  std::vector<SignalChange> expected;
  for (const auto& [tick, level] : c.edges) {
    expected.push_back({Signal::M0Pwm2, level, kStart + tick * kTick});
  }
  EXPECT_EQ(a_edges(kStart + 200 * kTick - 1), expected);
}

INSTANTIATE_TEST_SUITE_P(
    PwmGenUpdate, PwmGenUpdateTest,
    ::testing::Values(GenUpdateCase{0, {{1, true}, {101, false}, {151, true}}},
                      GenUpdateCase{2, {{1, true}, {51, false}, {151, true}}},
                      GenUpdateCase{3, {{1, true}, {51, false}, {101, true}, {151, false}}}));

TEST_F(PwmTest, GenAWithGlobalTimingWaitsForTheSyncThenTheZero) {
  start(99, 49, kHighAtLoadLowAtCmpA, kRun | (3u << 6));
  wr(kGen1GenA, kLowAtLoadHighAtCmpA, kStart + 10 * kTick);
  // The request falls in the third period, so the zero at tick 300 is the first that may take the
  // new GENA; the zeros at 100 and 200 passed without one.
  wr(kCtl, 1u << 1, kStart + 210 * kTick);
  // Seven edges are expected in all, at ticks 1, 51, 101, 151, 201, 251 and 351, so taking the
  // last three stays within the vector.
  const auto edges = a_edges(kStart + 400 * kTick - 1);
  // Third period still 0x8C (rise 201, fall 251); the fourth is 0xC8 (already low at 301).
  const std::vector<SignalChange> tail(edges.end() - 3, edges.end());
  EXPECT_EQ(tail, (std::vector<SignalChange>{{Signal::M0Pwm2, true, kStart + 201 * kTick},
                                             {Signal::M0Pwm2, false, kStart + 251 * kTick},
                                             {Signal::M0Pwm2, true, kStart + 351 * kTick}}));
}

TEST_F(PwmTest, GatedToggleKeepsItsParityAcrossSkippedPeriods) {
  // LOAD 9 gives a zero, and so an inversion, every 10 ticks. The first zero is at kStart itself,
  // so the output is already high when start() enables it; the write of 0 below drops it at the
  // same instant.
  start(9, 0, 0x1 /* zero -> invert */);
  wr(kEnable, 0, kStart);  // gated: the toggling generator runs unseen
  const Picos period = 10 * kTick;
  const Picos on = kStart + 1000 * period + 5 * kTick;  // after 1001 zeros: high
  // This single write carries the model over 1000 periods. Zeros 0 to 1000 make 1001 inversions,
  // an odd number, so the output must come up high; a skip that lost the parity would show it low.
  // The next zero then inverts it to low.
  wr(kEnable, kPwm2, on);
  EXPECT_EQ(a_edges(kStart + 1001 * period),
            (std::vector<SignalChange>{{Signal::M0Pwm2, true, kStart},
                                       {Signal::M0Pwm2, false, kStart},
                                       {Signal::M0Pwm2, true, on},
                                       {Signal::M0Pwm2, false, kStart + 1001 * period}}));
}

TEST_F(PwmTest, DisabledOutputDrivesLowAndEnableShowsTheLevelAtOnce) {
  wr(kGen1GenA, kHighAtLoadLowAtCmpA, 0);
  wr(kGen1Load, 99, 0);
  wr(kGen1CmpA, 49, 0);
  wr(kGen1Ctl, kRun);
  pwm.advance_to(kStart + 250 * kTick);
  EXPECT_TRUE(sink.changes.empty()) << "generator runs, output gated off";
  // A few picoseconds off the tick, as is the switch-off below: the gate acts at the time of the
  // write, not on a count boundary.
  const Picos on = kStart + 210 * kTick + 7;  // inside a high phase
  wr(kEnable, kPwm2, on);
  const Picos off = kStart + 230 * kTick + 3;
  wr(kEnable, 0, off);
  // The compare at tick 251 brings no edge, because the output was already driven low by the gate.
  EXPECT_EQ(a_edges(kStart + 400 * kTick),
            (std::vector<SignalChange>{{Signal::M0Pwm2, true, on}, {Signal::M0Pwm2, false, off}}));
}

TEST_F(PwmTest, InvertFlipsTheOutputImmediately) {
  start(99, 49, kHighAtLoadLowAtCmpA);
  // The plain output fell at tick 51, so inverting it gives a rise at the write. At tick 101 the
  // load drives the generator high, which the inverted output shows as a fall.
  const Picos when = kStart + 60 * kTick + 1;  // output low
  wr(kInvert, kPwm2, when);
  const auto edges = a_edges(kStart + 101 * kTick);
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[2], (SignalChange{Signal::M0Pwm2, true, when}));
  EXPECT_EQ(edges[3], (SignalChange{Signal::M0Pwm2, false, kStart + 101 * kTick}));
}

TEST_F(PwmTest, EnableWithNextZeroTimingWaitsForTheZero) {
  wr(kEnUpd, 2u << 4, 0);  // ENUPD2 = next zero
  // The run bit is written before ENABLE, so the zero at kStart has already passed and the enable
  // waits for the one at tick 100.
  start(99, 49, kHighAtLoadLowAtCmpA);
  pwm.advance_to(kStart + 10 * kTick);
  EXPECT_TRUE(sink.changes.empty()) << "the enable written at start waits for the next zero";
  // ENABLE reads back the written value at once, although the output itself is not yet switched
  // on.
  EXPECT_EQ(rd(kEnable, kStart + 10 * kTick), kPwm2);
  // The gate opens at tick 100, but the generator has been low since tick 51. The first edge is
  // therefore the load at tick 101.
  EXPECT_EQ(a_edges(kStart + 101 * kTick).front(),
            (SignalChange{Signal::M0Pwm2, true, kStart + 101 * kTick}));
}

TEST_F(PwmTest, DelayedEnableOfAConstantOutputShowsAtItsZeroEvenInALongStep) {
  wr(kEnUpd, 2u << 4, 0);
  start(99, 99, kHighAtLoadLowAtCmpA);  // constantly high once the first load has passed
  wr(kEnable, 0, kStart);
  // The enable must take effect at the zero of tick 100. The output then stays high, so the step
  // of a million ticks (10,000 periods) could be skipped whole, yet the rise has to carry that
  // zero's time and not the end of the step.
  wr(kEnable, kPwm2, kStart + 10 * kTick);
  EXPECT_EQ(a_edges(kStart + 1'000'000 * kTick),
            (std::vector<SignalChange>{{Signal::M0Pwm2, true, kStart + 100 * kTick}}));
}

TEST_F(PwmTest, StoppedGeneratorHoldsItsCountAndLevel) {
  start(99, 49, kHighAtLoadLowAtCmpA);
  const Picos stop = kStart + 20 * kTick + 5;
  // Tick 20 shows count 80, between the load at tick 1 and the compare at tick 51, so the output
  // is high when the generator stops. The fall due at tick 51 does not happen.
  wr(kGen1Ctl, 0, stop);
  EXPECT_EQ(pwm.counter(stop), 80u);
  pwm.advance_to(kStart + 1000 * kTick);
  EXPECT_EQ(pwm.counter(kStart + 1000 * kTick), 80u);
  EXPECT_EQ(sink.changes.size(), 1u) << "held high";
  const Picos restart = kStart + 1000 * kTick;
  wr(kGen1Ctl, kRun, restart);
  // Count 80 gets a whole tick from the restart; the 5 ps it had already run before the stop are
  // not taken off. The fall at exactly 31 ticks, 80 - 49, depends on this.
  EXPECT_EQ(pwm.counter(restart + kTick), 79u);
  // 80 is the count in progress at the restart; CMPA 49 comes 31 ticks later.
  EXPECT_EQ(a_edges(restart + 31 * kTick).back(),
            (SignalChange{Signal::M0Pwm2, false, restart + 31 * kTick}));
}

TEST_F(PwmTest, SyncRestartsTheCounterAtZero) {
  start(99, 49, kHighAtLoadLowAtCmpA);
  // The time lies 9 ps into a tick, and the counts after the sync are measured from it instead of
  // the old tick grid. Count 99 follows one tick later and CMPA 49 after 51. The output was high
  // already, so the load brings no edge.
  const Picos when = kStart + 30 * kTick + 9;
  wr(kSync, 1u << 1, when);
  EXPECT_EQ(pwm.counter(when), 0u);
  EXPECT_EQ(pwm.counter(when + kTick), 99u);
  EXPECT_EQ(a_edges(when + 51 * kTick).back(),
            (SignalChange{Signal::M0Pwm2, false, when + 51 * kTick}));
}

TEST_F(PwmTest, ClockChangeStretchesLaterCounts) {
  start(99, 49, kHighAtLoadLowAtCmpA);
  const Picos change = kStart + 20 * kTick;  // count 80 begins
  // The model is brought up to the change while the old clock still holds. Then the fake clock is
  // switched, and clock_changed tells the model to use the new rate from there on.
  pwm.advance_to(change);
  clocks.set_pwm_clock_hz(8'000'000);
  pwm.clock_changed(change);
  // Count 80 restarts at the change; CMPA 49 is 31 slow ticks later.
  EXPECT_EQ(a_edges(change + 31 * 2 * kTick).back(),
            (SignalChange{Signal::M0Pwm2, false, change + 62 * kTick}));
}

// Only the system clock changes here, half way through count 80. Restarting that count, as a real
// PWM clock change does, would put the fall half a tick late, at 51.5 instead of 51.
TEST_F(PwmTest, ClockChangedWithTheSamePwmClockKeepsThePhase) {
  start(99, 49, kHighAtLoadLowAtCmpA);
  const Picos when = kStart + 20 * kTick + kTick / 2;
  pwm.advance_to(when);
  clocks.set_sysclk_hz(40'000'000);
  pwm.clock_changed(when);
  EXPECT_EQ(a_edges(kStart + 51 * kTick).back(),
            (SignalChange{Signal::M0Pwm2, false, kStart + 51 * kTick}));
}

TEST_F(PwmTest, EventsSetRawFlagsWhateverTheEnablesAndIscClearsThem) {
  wr(kGen1CmpB, 10, 0);
  // CMPB 10 matches at tick 90 and CMPA 49 at tick 51. The zero flag is there from kStart because
  // the first count is 0.
  start(99, 49, kHighAtLoadLowAtCmpA);
  EXPECT_EQ(rd(kGen1Ris, kStart), kEvZero);
  EXPECT_EQ(rd(kGen1Ris, kStart + 51 * kTick - 1), kEvZero | kEvLoad);
  EXPECT_EQ(rd(kGen1Ris, kStart + 51 * kTick), kEvZero | kEvLoad | kEvCmpADown);
  EXPECT_EQ(rd(kGen1Ris, kStart + 90 * kTick), kEvZero | kEvLoad | kEvCmpADown | kEvCmpBDown);
  // The generator's ISC shows only the raw flags that INTEN lets through, and the module's RIS bit
  // follows it. With INTEN at 0 both read 0 although four raw flags are set.
  EXPECT_EQ(rd(kGen1Isc, kStart + 90 * kTick), 0u) << "masked by _1_INTEN";
  EXPECT_EQ(rd(kRis, kStart + 90 * kTick), 0u);

  wr(kGen1Inten, kEvCmpADown, kStart + 90 * kTick);
  EXPECT_EQ(rd(kGen1Isc, kStart + 90 * kTick), kEvCmpADown);
  EXPECT_EQ(rd(kRis, kStart + 90 * kTick), 1u << 1) << "INTPWM1 follows the generator's ISC";

  // Writing 1 clears a raw flag whether or not it is enabled: the zero flag goes too, though INTEN
  // never let it through. With the compare flag gone, the module's RIS bit drops by itself.
  wr(kGen1Isc, kEvCmpADown | kEvZero, kStart + 90 * kTick);
  EXPECT_EQ(rd(kGen1Ris, kStart + 90 * kTick), kEvLoad | kEvCmpBDown);
  EXPECT_EQ(rd(kRis, kStart + 90 * kTick), 0u);
  EXPECT_EQ(rd(kGen1Ris, kStart + 100 * kTick), kEvZero | kEvLoad | kEvCmpBDown);
  // The CMPB flag is still the one from tick 90; flags stay set until they are cleared.
  EXPECT_EQ(rd(kGen1Ris, kStart + 151 * kTick), kEvZero | kEvLoad | kEvCmpADown | kEvCmpBDown);
}

TEST_F(PwmTest, UpDownSetsCountUpCompareFlag) {
  // GENA, GENB and ENABLE stay at 0: events set their flags without any output action. CMPA 40
  // matches going up at tick 40, LOAD follows at 50, and the way down meets 40 again at tick 60.
  wr(kGen1Load, 50, 0);
  wr(kGen1CmpA, 40, 0);
  wr(kGen1Ctl, kRun | kUpDown);
  // CMPB is still 0 from reset: it matches on the zero count (as "down").
  const std::uint32_t at_zero = kEvZero | kEvCmpBDown;
  EXPECT_EQ(rd(kGen1Ris, kStart + 40 * kTick - 1), at_zero);
  EXPECT_EQ(rd(kGen1Ris, kStart + 40 * kTick), at_zero | kEvCmpAUp);
  EXPECT_EQ(rd(kGen1Ris, kStart + 60 * kTick), at_zero | kEvCmpAUp | kEvLoad | kEvCmpADown);
}

TEST_F(PwmTest, ConstantLevelOverAnHourEmitsNothingMoreAndStaysExact) {
  // At 40 MHz a tick is 25 ns, and LOAD 999 makes a period of 1000 ticks, 25 us. The clock is set
  // before start(), so the timeline has a single rate.
  clocks.set_pwm_clock_hz(40'000'000);
  pwm.clock_changed(0);
  start(999, 999, kHighAtLoadLowAtCmpA);  // 40 kHz, CMPA = LOAD: 100 %
  const Picos hour = 3600 * kPicosPerSecond;
  pwm.advance_to(hour);
  ASSERT_EQ(sink.changes.size(), 1u);
  EXPECT_EQ(sink.changes[0], (SignalChange{Signal::M0Pwm2, true, kStart + 25'000}));
  // (hour - kStart) / 25 ns ticks since the first zero; the count runs 0, 999, ..., 1.
  const Picos ticks = (hour - kStart) / 25'000;
  const auto expected = static_cast<std::uint16_t>(ticks % 1000 == 0 ? 0 : 1000 - ticks % 1000);
  EXPECT_EQ(pwm.counter(hour), expected);
  // The CMPA flag is set even though CMPA equals LOAD: precedence decides which output action
  // wins, not which events are recorded.
  EXPECT_EQ(rd(kGen1Ris, hour), kEvZero | kEvLoad | kEvCmpADown | kEvCmpBDown);  // CMPB = 0
  // A change after the quiet stretch lands exactly where the unskipped timeline puts it.
  wr(kGen1CmpA, 499, hour);
  // First zero after the write, here 40 ticks past the hour. The new CMPA 499 applies from it and
  // matches 501 ticks later.
  const Picos next_zero = kStart + (ticks / 1000 + 1) * 1000 * 25'000;
  EXPECT_EQ(a_edges(next_zero + 501 * 25'000).back(),
            (SignalChange{Signal::M0Pwm2, false, next_zero + 501 * 25'000}));
}

TEST_F(PwmTest, FortyKilohertzForOneSecondGivesEveryEdge) {
  clocks.set_pwm_clock_hz(40'000'000);
  pwm.clock_changed(0);
  start(999, 749, kHighAtLoadLowAtCmpA);  // 25 % at 40 kHz
  pwm.advance_to(kStart + kPicosPerSecond);
  // One second holds 40,000 periods with a rise and a fall in each. This has to be an ASSERT,
  // because the loop below reads the edges in pairs.
  ASSERT_EQ(sink.changes.size(), 80'000u);
  const Picos period = 25 * 1'000'000;  // 25 us
  // The last period has index 39,999, and its count 749 comes at tick 251. The end of the step is
  // a zero count, which has no action here.
  EXPECT_EQ(sink.changes.back(),
            (SignalChange{Signal::M0Pwm2, false, kStart + 39'999 * period + 251 * 25'000}));
  for (std::size_t i = 0; i < sink.changes.size(); i += 2) {
    ASSERT_EQ(sink.changes[i + 1].when - sink.changes[i].when, 250 * 25'000u) << "period " << i / 2;
  }
}

TEST_F(PwmTest, LoadZeroHoldsTheCounterWithoutStalling) {
  // With LOAD 0 every tick is a zero event. The output goes high on the first one, and the 16
  // million that follow change nothing and must neither add edges nor hang the step.
  start(0, 0, 0x3 /* zero -> high */);
  pwm.advance_to(kStart + kPicosPerSecond);
  EXPECT_EQ(pwm.counter(kStart + kPicosPerSecond), 0u);
  EXPECT_EQ(sink.changes, (std::vector<SignalChange>{{Signal::M0Pwm2, true, kStart}}));
}

// A count-by-count generator written straight from the register sheet, to check the model's
// per-period shortcuts against: each tick computes the count, its events and their precedence.
class ReferenceGenerator {
 public:
  // start is the time of the first count, 0, and has to match the time at which the model's run
  // bit is written.
  ReferenceGenerator(Picos start, Picos tick, bool updown)
      : time_(start), tick_(tick), updown_(updown) {}

  // time_ is the start of the next count not yet stepped, so repeated calls carry on without
  // repeating or missing one. A count that starts exactly at now is included, as in the model's
  // advance_to.
  void run_until(Picos now) {
    while (time_ <= now) {
      step();
      time_ += tick_;
    }
  }
  // Buffered registers reach the counter at its next zero; GEN and the output gates act at once.
  void write_load(std::uint16_t v) { next_load_ = v; }
  void write_cmpa(std::uint16_t v) { next_cmpa_ = v; }
  void write_cmpb(std::uint16_t v) { next_cmpb_ = v; }
  // GEN taking effect at once corresponds to update code 0, which the random test leaves in CTL.
  void write_gen(int out, std::uint16_t v) { gen_[out] = v; }
  // Takes both registers whole. Call run_until(now) first: the edge is stamped with now and
  // appended, so counts stepped later for earlier times would leave the list out of order.
  void write_gates(std::uint32_t enable, std::uint32_t invert, Picos now) {
    enable_ = enable;
    invert_ = invert;
    emit(now);
  }
  void clear_ris(std::uint32_t bits) { ris_ &= ~bits; }
  std::uint32_t ris() const { return ris_; }
  const std::vector<SignalChange>& edges() const { return edges_; }

 private:
  // One tick: move the count, take over the buffered values at zero, record events, apply at most
  // one action to each output, then emit. The take-over comes before the comparisons, so on a zero
  // count they already use the new LOAD and compare values.
  void step() {
    // The first tick must show count 0, so nothing is advanced before it.
    if (!first_) advance_count();
    first_ = false;
    if (count_ == 0) {
      load_ = next_load_;
      cmpa_ = next_cmpa_;
      cmpb_ = next_cmpb_;
    }
    const bool zero = count_ == 0;
    const bool top = count_ == load_;
    // Direction of the compare events; the ends take the convention the model documents.
    const bool up = updown_ && !zero && (top || rising_);
    const bool match_a = count_ == cmpa_;
    const bool match_b = count_ == cmpb_;
    // Every event on this count is recorded, including those whose action loses out below.
    ris_ |= (zero ? 1u : 0u) | (top ? 2u : 0u);
    if (match_a) ris_ |= up ? 4u : 8u;
    if (match_b) ris_ |= up ? 16u : 32u;
    for (int out = 0; out < 2; ++out) {
      const std::uint16_t g = gen_[out];
      unsigned action = 0;
      // An end of the count takes this branch even when its action is 0, which keeps a compare on
      // the same count from acting.
      if (zero || top) {
        const unsigned z = zero ? (g & 3u) : 0;
        const unsigned l = top ? ((g >> 2) & 3u) : 0;
        // Zero and load meet only when LOAD is 0. A load action that drives high or low then wins
        // outright, a load invert is applied on top of the zero action, and with no load action
        // the zero action stands.
        action = l != 0 ? (l == 1 && z != 0 ? apply_toggle(z) : l) : z;
      } else if (match_a) {
        // An up match reads bits 5:4 and a down match bits 7:6; for compare B below it is 9:8 and
        // 11:10.
        action = (g >> (up ? 4 : 6)) & 3u;
      } else if (match_b) {
        action = (g >> (up ? 8 : 10)) & 3u;
      }
      if (action == 1) level_[out] = !level_[out];
      if (action == 2) level_[out] = false;
      if (action == 3) level_[out] = true;
    }
    emit(time_);
  }
  // Zero then load on the same count (LOAD = 0): a load "invert" undoes or flips the zero action.
  static unsigned apply_toggle(unsigned zero_action) {
    // Maps the zero action to what the pair amounts to: two inversions cancel to nothing, low then
    // inverted is high, high then inverted is low. The caller passes only 1 to 3.
    return zero_action == 1 ? 0 : zero_action == 2 ? 3 : zero_action == 3 ? 2 : 1;
  }
  void advance_count() {
    // Without this case a count-up with LOAD 0 would step to 1 and leave the only valid count.
    if (load_ == 0) {
      count_ = 0;
    } else if (!updown_) {
      count_ = count_ == 0 ? next_load_at_zero() : count_ - 1;
    } else if (rising_) {
      // Reaching the top turns the direction here, before step() looks at it. That is why step()
      // counts the top as up by itself, and why the zero, where rising_ is already true again, has
      // to be excluded there.
      if (++count_ >= load_) rising_ = false;
    } else {
      if (--count_ == 0) rising_ = true;
    }
  }
  // step() copied next_load_ into load_ when it saw the zero. A LOAD written during the zero tick
  // therefore misses this period and waits for the next zero.
  std::uint16_t next_load_at_zero() const { return load_; }
  void emit(Picos when) {
    for (int out = 0; out < 2; ++out) {
      const std::uint32_t bit = 4u << out;
      // The invert is applied before the enable gate, so a disabled output is low even when its
      // invert bit is set.
      const bool level = (enable_ & bit) && (level_[out] != ((invert_ & bit) != 0));
      // An edge is recorded only when the pin changes. Output A comes before B at the same
      // instant, and the random test compares the lists in order, so this must match the order in
      // which the model reports them.
      if (level != signal_[out]) {
        signal_[out] = level;
        edges_.push_back({out == 0 ? Signal::M0Pwm2 : Signal::M0Pwm3, level, when});
      }
    }
  }

  Picos time_;
  Picos tick_;
  bool updown_;
  bool first_ = true;
  bool rising_ = true;
  std::uint16_t count_ = 0;
  // The values the count is compared with now; the next_ ones below hold the latest writes until a
  // zero takes them over.
  std::uint16_t load_ = 0, cmpa_ = 0, cmpb_ = 0;
  std::uint16_t next_load_ = 0, next_cmpa_ = 0, next_cmpb_ = 0;
  std::array<std::uint16_t, 2> gen_{};
  std::uint32_t enable_ = 0, invert_ = 0, ris_ = 0;
  // level_ is what the generator drives before invert and enable, signal_ the level last recorded
  // for the pin. They are kept apart so that a disabled output goes on switching unseen.
  std::array<bool, 2> level_{}, signal_{};
  std::vector<SignalChange> edges_;
};

// The parameter is the random seed; it also picks the mode, with odd seeds counting up/down and
// even ones down.
class PwmAgainstReference : public PwmTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PwmAgainstReference, RandomWritesAndStepsGiveTheSameEdgesAndFlags) {
  std::mt19937 random(GetParam());
  // Returns 0 to n - 1. LOAD stays below 12 so that zeros, matches and collisions between events
  // come up often.
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  const bool updown = GetParam() % 2 == 1;
  const std::uint16_t load = static_cast<std::uint16_t>(pick(12));
  // Compare values near the ends of the count are where precedence matters.
  auto compare_value = [&](std::uint16_t top) {
    // The largest choice is top + 1, a compare that never matches while that LOAD is in force. top
    // is the LOAD last written, which may itself still be waiting for a zero.
    const std::uint16_t choices[] = {0,
                                     1,
                                     static_cast<std::uint16_t>(top > 0 ? top - 1 : 0),
                                     top,
                                     static_cast<std::uint16_t>(top + 1),
                                     static_cast<std::uint16_t>(pick(top + 2u))};
    return choices[pick(6)];
  };
  // A quarter of the values are the ordinary 0x8C; the rest are drawn from all 12 bits, so every
  // event can get every action.
  auto gen_value = [&] { return static_cast<std::uint16_t>(pick(4) == 0 ? 0x8C : pick(0x1000)); };

  ReferenceGenerator ref(kStart, kTick, updown);
  std::uint16_t cmpa = compare_value(load), cmpb = compare_value(load);
  const std::array<std::uint16_t, 2> gen = {gen_value(), gen_value()};
  wr(kGen1Load, load, 0);
  wr(kGen1CmpA, cmpa, 0);
  wr(kGen1CmpB, cmpb, 0);
  wr(kGen1GenA, gen[0], 0);
  wr(kGen1GenB, gen[1], 0);
  ref.write_load(load);
  ref.write_cmpa(cmpa);
  ref.write_cmpb(cmpb);
  ref.write_gen(0, gen[0]);
  ref.write_gen(1, gen[1]);
  std::uint32_t enable = (pick(4) << 2), invert = (pick(4) << 2);
  // ENABLE and INVERT are two writes, and each may cause an edge of its own at the same instant.
  // The reference is therefore told after each one; a single call with both new values could miss
  // a pulse of no length.
  wr(kEnable, enable, 0);
  ref.write_gates(enable, 0, 0);
  wr(kInvert, invert, 0);
  ref.write_gates(enable, invert, 0);
  wr(kGen1Ctl, kRun | (updown ? kUpDown : 0), kStart);

  Picos now = kStart;
  std::uint16_t top = load;
  for (int step = 0; step < 200; ++step) {
    // Mostly short steps, sometimes thousands of periods at once.
    now += pick(8) == 0 ? pick(400) * 24 * kTick + pick(1000) : pick(30 * kTick);
    // Both sides reach now before any register is written, so the write below meets the same count
    // in each.
    ref.run_until(now);
    pwm.advance_to(now);
    // The whole edge history is compared at each step, so a mismatch is reported right after the
    // write or step that caused it.
    ASSERT_EQ(sink.changes, ref.edges()) << "seed " << GetParam() << " step " << step;
    ASSERT_EQ(rd(kGen1Ris, now), ref.ris()) << "seed " << GetParam() << " step " << step;
    // Values 6 and 7 fall to the default: in a quarter of the rounds nothing is written and the
    // next step simply goes on.
    switch (pick(8)) {
      case 0:
        top = static_cast<std::uint16_t>(pick(12));
        wr(kGen1Load, top, now);
        ref.write_load(top);
        break;
      case 1:
        cmpa = compare_value(top);
        wr(kGen1CmpA, cmpa, now);
        ref.write_cmpa(cmpa);
        break;
      case 2:
        cmpb = compare_value(top);
        wr(kGen1CmpB, cmpb, now);
        ref.write_cmpb(cmpb);
        break;
      case 3: {
        const int out = static_cast<int>(pick(2));
        const std::uint16_t g = gen_value();
        wr(out == 0 ? kGen1GenA : kGen1GenB, g, now);
        ref.write_gen(out, g);
        break;
      }
      case 4:
        enable = pick(4) << 2;
        wr(kEnable, enable, now);
        ref.write_gates(enable, invert, now);
        invert = pick(4) << 2;
        wr(kInvert, invert, now);
        ref.write_gates(enable, invert, now);
        break;
      case 5: {
        // Six random bits, one for each event flag, so any mix of set and unset flags gets
        // cleared.
        const std::uint32_t bits = pick(64);
        wr(kGen1Isc, bits, now);
        ref.clear_ris(bits);
        break;
      }
      default: break;
    }
  }
  EXPECT_TRUE(log.guest_errors.empty());
}

// Seeds 1 to 40, which gives 20 runs in each counting mode.
INSTANTIATE_TEST_SUITE_P(PwmSeeds, PwmAgainstReference, ::testing::Range(1u, 41u));

TEST_F(PwmTest, GuestErrorsAreLoggedAndChangeNothing) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t value;
  };
  for (const Case& c : {Case{kGen1Count, 5}, Case{kGen1Ris, 1}, Case{kStatus, 1}, Case{kPp, 0},
                        Case{kRis, 2}, Case{0x200, 1}, Case{0x02C, 1}}) {
    // Cleared before each write, so the count of one belongs to that write alone.
    log.clear();
    wr(c.offset, c.value, 0);
    EXPECT_EQ(log.guest_errors.size(), 1u) << "offset 0x" << std::hex << c.offset;
  }
  EXPECT_EQ(rd(kGen1Count, 0), 0u);
  EXPECT_EQ(rd(kGen1Ris, 0), 0u);
  EXPECT_EQ(rd(0x200, 0), 0u);

  log.clear();
  // Bit 16 lies outside LOAD's 16-bit field. The write is reported once, yet its valid part, 0x63,
  // is still stored.
  wr(kGen1Load, 0x1'0063, 0);
  EXPECT_EQ(log.guest_errors.size(), 1u) << "reserved bits of LOAD";
  EXPECT_EQ(rd(kGen1Load, 0), 0x63u);

  log.clear();
  wr(kGen1Ctl, 1u << 6, 0);
  EXPECT_TRUE(RecordingLog::mentions(log.guest_errors, "GENAUPD")) << "reserved update code 1";
}

TEST_F(PwmTest, UnmodelledFeaturesAreLoggedWhenTurnedOn) {
  wr(kGen1Ctl, 1u << 16, 0);  // FLTSRC
  EXPECT_TRUE(RecordingLog::mentions(log.unimplemented_features, "_1_CTL.FLTSRC"));
  // The fault source bit is written as 1 again but was already set, so no second line may appear.
  wr(kGen1Ctl, (1u << 16) | kRun, 0);
  EXPECT_EQ(log.unimplemented_features.size(), 1u) << "logged when raised only";
  EXPECT_TRUE(log.guest_errors.empty());
}

// Dead band on generator 1 (count-down, LOAD 99, pwmA high at tick 1, low at tick 51 of each
// 100-tick period): A = pwmA with its rising edges delayed by DBRISE, B = NOT pwmA with its rising
// edges delayed by DBFALL; a pulse no longer than its delay disappears. Ticks after the start.
struct DeadBandCase {
  // The delays are in PWM ticks. An empty list means that the output must not change at all in the
  // two periods.
  std::uint32_t rise, fall;
  std::vector<std::pair<bool, unsigned>> a, b;  // (level, tick) edges within two periods
};

class PwmDeadBandTest : public PwmTest, public ::testing::WithParamInterface<DeadBandCase> {};

TEST_P(PwmDeadBandTest, DelaysRisingEdgesOfAAndItsInverse) {
  const DeadBandCase& c = GetParam();
  wr(0x0AC, c.rise, 0);  // _1_DBRISE
  wr(0x0B0, c.fall, 0);  // _1_DBFALL
  wr(kGen1DbCtl, 1, 0);
  wr(kGen1GenA, kHighAtLoadLowAtCmpA, 0);
  wr(kGen1Load, 99, 0);
  wr(kGen1CmpA, 49, 0);
  wr(kGen1Ctl, kRun);
  // pwmA is still low when the outputs are enabled, so its inverse B goes high at tick 0 without
  // waiting for DBFALL, as every row below expects.
  wr(kEnable, kPwm2 | kPwm3);
  pwm.advance_to(kStart + 200 * kTick - 1);
  auto edges = [](Signal signal, const std::vector<std::pair<bool, unsigned>>& ticks) {
    std::vector<SignalChange> out;
    for (const auto& [level, tick] : ticks) out.push_back({signal, level, kStart + tick * kTick});
    return out;
  };
  EXPECT_EQ(sink.of(Signal::M0Pwm2), edges(Signal::M0Pwm2, c.a));
  EXPECT_EQ(sink.of(Signal::M0Pwm3), edges(Signal::M0Pwm3, c.b));
  EXPECT_TRUE(log.unimplemented_features.empty());
}

// With delays 10 and 20, A rises at 1 + 10 = 11, and B at 51 + 20 = 71 after pwmA falls. The
// falling edges are not delayed. With 50, A's rise would be due at tick 51, just when pwmA falls,
// so it never comes; with 49, B rises at 51 + 49 = 100 and falls at 101.
INSTANTIATE_TEST_SUITE_P(
    PwmDeadBand, PwmDeadBandTest,
    ::testing::Values(
        // No delay: B is the exact inverse of A.
        DeadBandCase{0, 0, {{true, 1}, {false, 51}, {true, 101}, {false, 151}},
                     {{true, 0}, {false, 1}, {true, 51}, {false, 101}, {true, 151}}},
        DeadBandCase{10, 20, {{true, 11}, {false, 51}, {true, 111}, {false, 151}},
                     {{true, 0}, {false, 1}, {true, 71}, {false, 101}, {true, 171}}},
        // DBRISE equal to the 50-tick high pulse swallows it; DBFALL one tick shorter than the
        // 50-tick low time leaves B a one-tick pulse.
        DeadBandCase{50, 49, {}, {{true, 0}, {false, 1}, {true, 100}, {false, 101}}},
        // Longer than both pulses: A never rises, B never rises again.
        DeadBandCase{60, 60, {}, {{true, 0}, {false, 1}}}));

// Every generator counts and drives its two outputs (2n and 2n+1): programmed alike, generators
// 0, 2 and 3 count and switch exactly as generator 1, whose counting the tests above pin down.
TEST_F(PwmTest, EveryGeneratorCountsAndDrivesItsOutputs) {
  const Signal outputs[4][2] = {{Signal::M0Pwm0, Signal::M0Pwm1}, {Signal::M0Pwm2, Signal::M0Pwm3},
                                {Signal::M0Pwm4, Signal::M0Pwm5}, {Signal::M0Pwm6, Signal::M0Pwm7}};
  for (std::uint32_t n = 0; n < 4; ++n) {
    // The block starts are 0x040, 0x080, 0x0C0 and 0x100. The writes below all use the default
    // time, so the four counters start together and stay in step.
    const std::uint32_t gen = 0x040 * (n + 1);
    wr(gen + 0x20, kHighAtLoadLowAtCmpA);  // GENA
    wr(gen + 0x24, kHighAtLoadLowAtCmpB);  // GENB
    wr(gen + 0x10, 99);                    // LOAD
    wr(gen + 0x18, 40);                    // CMPA
    // CMPA 40 ends output A's pulse at tick 60 and CMPB 70 ends B's at tick 30. The two differ, so
    // swapped outputs would be noticed.
    wr(gen + 0x1C, 70);                    // CMPB
    wr(gen + 0x00, kRun);
  }
  wr(kEnable, 0xFF);
  // These ticks show counts 93, 50 and 99 with LOAD 99.
  for (Picos t : {kStart + 7 * kTick, kStart + 150 * kTick, kStart + 1001 * kTick}) {
    const std::uint32_t count1 = rd(kGen1Count, t);
    for (std::uint32_t n : {0u, 2u, 3u}) EXPECT_EQ(rd(0x040 * (n + 1) + 0x14, t), count1) << "generator " << n;
  }
  pwm.advance_to(kStart + 1001 * kTick);
  for (unsigned n = 0; n < 4; ++n) {
    for (unsigned out = 0; out < 2; ++out) {
      const auto edges = sink.of(outputs[n][out]);
      const auto reference = sink.of(outputs[1][out]);
      // The sizes must agree before the loop indexes both lists. The check for emptiness after it
      // keeps two silent outputs from passing as equal.
      ASSERT_EQ(edges.size(), reference.size()) << "generator " << n << " output " << out;
      EXPECT_FALSE(edges.empty());
      for (std::size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].level, reference[i].level);
        EXPECT_EQ(edges[i].when, reference[i].when);
      }
    }
  }
  EXPECT_TRUE(log.unimplemented_features.empty());
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(PwmTest, NarrowAccessesWorkOnByteLanes) {
  // Offset + 1 is bits 15:8 of the register, with the value passed in the low bits. The second
  // write must leave that byte alone, so 0x12 and 0x34 add up to 0x1234.
  ASSERT_TRUE(pwm.write(kGen1Load + 1, 1, 0x12, 0));
  ASSERT_TRUE(pwm.write(kGen1Load, 1, 0x34, 0));
  EXPECT_EQ(rd(kGen1Load, 0), 0x1234u);
  std::uint32_t half = 0;
  ASSERT_TRUE(pwm.read(kGen1Load, 2, 0, half));
  EXPECT_EQ(half, 0x1234u);
  std::uint32_t byte = 0;
  // A narrow read also returns its lane in the low bits: 0x12, not 0x1200.
  ASSERT_TRUE(pwm.read(kGen1Load + 1, 1, 0, byte));
  EXPECT_EQ(byte, 0x12u);
  EXPECT_TRUE(log.guest_errors.empty());
}

// Front ends know registers by name only: each name reads what a word read of its offset does.
TEST_F(PwmTest, RegistersByNameReadTheirOffsets) {
  start(1999, 500, kHighAtLoadLowAtCmpA);
  const std::pair<const char*, std::uint32_t> rows[] = {
      {"CTL", kCtl},          {"ENABLE", kEnable},    {"INVERT", kInvert},   {"PP", kPp},
      {"_1_CTL", kGen1Ctl},   {"_1_LOAD", kGen1Load}, {"_1_CMPA", kGen1CmpA}, {"_1_GENA", kGen1GenA},
      {"_0_LOAD", kGen0Load}, {"_1_COUNT", kGen1Count},
  };
  const Picos later = kStart + 123 * kTick;
  // At tick 123 the count is 2000 - 123 = 1877, so COUNT is compared on a value other than 0.
  pwm.advance_to(later);
  for (const auto& [name, offset] : rows) EXPECT_EQ(pwm.register_value(name, later), rd(offset, later)) << name;
  // A name must match in full and in case. Generator registers need their prefix, with an index
  // that exists: "_4_LOAD" names a fifth generator, and "_1_" has no register after the prefix.
  // Each of these gives no value instead of 0, which could pass for a register's content.
  for (const char* unknown : {"", "LOAD", "_4_LOAD", "_1_", "_x_LOAD", "_1_NONE", "ctl"})
    EXPECT_EQ(pwm.register_value(unknown, later), std::nullopt) << unknown;
}

}  // namespace
}  // namespace boardsim
