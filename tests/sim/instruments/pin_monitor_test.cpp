// The pin monitor and the fan-out, fed with hand-made pin changes.
#include "instruments/pin_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/fakes.h"

namespace boardsim {
namespace {

constexpr Picos kUs = 1'000'000;

// PB4 toggling with a 100 us period, `high_us` high from each rising edge, starting at `first`.
void feed_pwm(PinSink& sink, int periods, Picos high_us, Picos first = 10 * kUs) {
  for (int i = 0; i < periods; ++i) {
    const Picos rise = first + static_cast<Picos>(i) * 100 * kUs;
    sink.pin_changed('B', 4, true, rise);
    sink.pin_changed('B', 4, false, rise + high_us * kUs);
  }
}

TEST(PinMonitorTest, NoCompletePeriodGivesZeros) {
  PinMonitor monitor('B', 4, false);
  EXPECT_EQ(monitor.frequency_hz(), 0.0);
  EXPECT_EQ(monitor.duty(), 0.0);
  feed_pwm(monitor, 1, 30);  // one rise and one fall: still no rising-to-rising period
  EXPECT_EQ(monitor.frequency_hz(), 0.0);
  EXPECT_EQ(monitor.edges(), 2u);
  EXPECT_FALSE(monitor.level());
  EXPECT_EQ(monitor.last_edge(), 40 * kUs);
}

TEST(PinMonitorTest, LastCompletePeriodGivesFrequencyAndDuty) {
  PinMonitor monitor('B', 4, false);
  feed_pwm(monitor, 3, 30);
  monitor.pin_changed('B', 4, true, 310 * kUs);  // closes the third period
  EXPECT_DOUBLE_EQ(monitor.frequency_hz(), 10'000.0);
  EXPECT_DOUBLE_EQ(monitor.duty(), 0.30);
  // A shorter, narrower period replaces it as soon as it is complete.
  monitor.pin_changed('B', 4, false, 320 * kUs);
  EXPECT_DOUBLE_EQ(monitor.duty(), 0.30);
  monitor.pin_changed('B', 4, true, 360 * kUs);
  EXPECT_DOUBLE_EQ(monitor.frequency_hz(), 20'000.0);
  EXPECT_DOUBLE_EQ(monitor.duty(), 0.20);
}

TEST(PinMonitorTest, StartingHighMeasuresFromTheFirstRisingEdge) {
  PinMonitor monitor('A', 1, true);
  monitor.pin_changed('A', 1, false, 5 * kUs);
  monitor.pin_changed('A', 1, true, 10 * kUs);
  EXPECT_EQ(monitor.frequency_hz(), 0.0) << "the reset level is not a rising edge";
  monitor.pin_changed('A', 1, false, 12 * kUs);
  monitor.pin_changed('A', 1, true, 20 * kUs);
  EXPECT_DOUBLE_EQ(monitor.duty(), 0.2);
}

TEST(PinMonitorTest, OtherPinsAndRepeatedLevelsAreNotEdges) {
  PinMonitor monitor('B', 4, false);
  monitor.pin_changed('B', 5, true, 1 * kUs);
  monitor.pin_changed('A', 4, true, 2 * kUs);
  monitor.pin_changed('B', 4, false, 3 * kUs);
  EXPECT_EQ(monitor.edges(), 0u);
  EXPECT_EQ(monitor.high_fraction(0, 10 * kUs), 0.0);
  monitor.pin_changed('B', 4, true, 4 * kUs);
  monitor.pin_changed('B', 4, true, 6 * kUs);
  EXPECT_EQ(monitor.edges(), 1u);
  EXPECT_EQ(monitor.last_edge(), 4 * kUs);
}

struct WindowCase {
  const char* what;
  Picos from_us;
  Picos to_us;
  double expected;
};

class PinMonitorWindowTest : public ::testing::TestWithParam<WindowCase> {};

// Edges: high [10, 40), [110, 140), [210, 240) us; low after 240.
TEST_P(PinMonitorWindowTest, HighFractionIsExact) {
  const auto& c = GetParam();
  PinMonitor monitor('B', 4, false);
  feed_pwm(monitor, 3, 30);
  EXPECT_DOUBLE_EQ(monitor.high_fraction(c.from_us * kUs, c.to_us * kUs), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    PinWindows, PinMonitorWindowTest,
    ::testing::Values(WindowCase{"whole periods", 10, 210, 0.3},
                      WindowCase{"from reset, before the first edge", 0, 10, 0.0},
                      WindowCase{"from reset across edges", 0, 50, 30.0 / 50},
                      WindowCase{"inside one high phase", 15, 35, 1.0},
                      WindowCase{"edge to edge, high phase only", 110, 140, 1.0},
                      WindowCase{"starts on a falling edge", 40, 110, 0.0},
                      WindowCase{"partial phases at both ends", 30, 120, 20.0 / 90},
                      WindowCase{"after the last edge the level holds", 240, 1000, 0.0},
                      WindowCase{"empty window", 50, 50, 0.0}));

TEST(PinMonitorTest, ConstantLevelNeedsNoEdges) {
  PinMonitor high('A', 1, true);
  EXPECT_EQ(high.high_fraction(0, 3600 * kPicosPerSecond), 1.0);
  high.pin_changed('A', 1, false, 500 * kUs);
  EXPECT_DOUBLE_EQ(high.high_fraction(250 * kUs, 1000 * kUs), 1.0 / 3);
  EXPECT_EQ(high.high_fraction(2000 * kUs, 3000 * kUs), 0.0);
}

TEST(PinMonitorTest, BoundedHistoryStaysExactInsideItAndSaysSoOutside) {
  PinMonitor monitor('B', 4, false);
  const int periods = static_cast<int>(PinMonitor::kHistory / 2) + 1000;  // 2000 edges too many
  feed_pwm(monitor, periods, 25, 0);
  const Picos end = static_cast<Picos>(periods) * 100 * kUs;
  EXPECT_EQ(monitor.edges(), 2u * static_cast<unsigned>(periods));
  EXPECT_DOUBLE_EQ(monitor.high_fraction(end - 5000 * 100 * kUs, end), 0.25);
  EXPECT_DOUBLE_EQ(monitor.high_fraction(end - 100 * kUs + 10 * kUs, end), 15.0 / 90);
  // Whole-run integral still works: it needs only the running total...
  EXPECT_DOUBLE_EQ(monitor.high_fraction(end, end + 100 * kUs), 0.0);
  // ...but a window starting before the retained edges cannot be answered.
  EXPECT_TRUE(std::isnan(monitor.high_fraction(0, end)));
  EXPECT_TRUE(std::isnan(monitor.high_fraction(500 * 100 * kUs, end)));
}

// The queries a scenario asks (pin_query.h), on PB4 at 10 kHz with 30 us high from 10 us on.
TEST(PinMonitorQueryTest, LevelAtAndNextChangeAreExactAtTheEdges) {
  PinMonitor monitor('B', 4, false);
  const PinQuery& q = monitor;
  EXPECT_FALSE(q.level_at(5 * kUs));
  EXPECT_FALSE(q.next_change_after(0).has_value());
  feed_pwm(monitor, 3, 30);
  EXPECT_FALSE(q.level_at(10 * kUs - 1));
  EXPECT_TRUE(q.level_at(10 * kUs));  // a change belongs to the time it happens at
  EXPECT_TRUE(q.level_at(39 * kUs));
  EXPECT_FALSE(q.level_at(40 * kUs));
  EXPECT_FALSE(q.level_at(1000 * kUs));  // after the last edge: the present level
  EXPECT_EQ(q.next_change_after(0), 10 * kUs);
  EXPECT_EQ(q.next_change_after(10 * kUs), 40 * kUs);  // strictly after
  EXPECT_EQ(q.next_change_after(45 * kUs), 110 * kUs);
  EXPECT_EQ(q.next_change_after(240 * kUs), std::nullopt);
}

TEST(PinMonitorQueryTest, LastPeriodsEndAtTheLastRiseBeforeTheTime) {
  PinMonitor monitor('B', 4, false);
  feed_pwm(monitor, 4, 30);  // rises at 10, 110, 210, 310 us
  const auto two = monitor.last_periods(2, 330 * kUs);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->first_rise, 110 * kUs);
  EXPECT_EQ(two->last_rise, 310 * kUs);
  EXPECT_EQ(two->high, 60 * kUs);
  EXPECT_DOUBLE_EQ(two->frequency_hz(), 10'000.0);
  EXPECT_DOUBLE_EQ(two->duty(), 0.30);
  // Before 310 us the last complete period is the one from 110 to 210 us.
  const auto before = monitor.last_periods(2, 300 * kUs);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->last_rise, 210 * kUs);
  EXPECT_FALSE(monitor.last_periods(4, 400 * kUs).has_value()) << "only three complete periods";
  EXPECT_TRUE(monitor.last_periods(3, 400 * kUs).has_value());
}

TEST(PinMonitorQueryTest, AveragesPeriodsOfDifferentWidths) {
  PinMonitor monitor('B', 4, false);
  feed_pwm(monitor, 1, 20);
  feed_pwm(monitor, 1, 40, 110 * kUs);
  monitor.pin_changed('B', 4, true, 210 * kUs);
  const auto both = monitor.last_periods(2, 210 * kUs);
  ASSERT_TRUE(both.has_value());
  EXPECT_DOUBLE_EQ(both->duty(), 0.30);
}

TEST(PinMonitorQueryTest, AConstantPinHasNoPeriods) {
  PinMonitor high('B', 4, true);
  EXPECT_FALSE(high.last_periods(1, kPicosPerSecond).has_value());
  EXPECT_TRUE(high.level_at(kPicosPerSecond));
  high.pin_changed('B', 4, false, 5 * kUs);
  EXPECT_FALSE(high.last_periods(1, kPicosPerSecond).has_value());
}

TEST(PinMonitorQueryTest, PeriodsOlderThanTheHistoryAreNotClaimed) {
  PinMonitor monitor('B', 4, false);
  const int periods = static_cast<int>(PinMonitor::kHistory / 2) + 1000;
  feed_pwm(monitor, periods, 30);
  const Picos end = 10 * kUs + static_cast<Picos>(periods) * 100 * kUs;
  EXPECT_TRUE(monitor.last_periods(static_cast<unsigned>(PinMonitor::kHistory / 2) - 1, end).has_value());
  EXPECT_FALSE(monitor.last_periods(static_cast<unsigned>(PinMonitor::kHistory / 2) + 1, end).has_value());
  EXPECT_FALSE(monitor.last_periods(1, 20 * kUs).has_value()) << "that far back is no longer known";
}

TEST(PinFanoutTest, EverySinkGetsEveryChangeInOrder) {
  fakes::RecordingPinSink first;
  fakes::RecordingPinSink second;
  PinMonitor monitor('B', 4, false);
  PinFanout fanout;
  fanout.add(first);
  fanout.add(monitor);
  fanout.add(second);
  fanout.pin_changed('B', 4, true, 7);
  fanout.pin_changed('A', 1, false, 9);
  const std::vector<fakes::PinChange> expected = {{'B', 4, true, 7}, {'A', 1, false, 9}};
  EXPECT_EQ(first.changes, expected);
  EXPECT_EQ(second.changes, expected);
  EXPECT_TRUE(monitor.level());
}

// A sink added for one pin hears that pin's changes only, and every change reaches its sinks in
// the order they were added, whichever way each was added.
TEST(PinFanoutTest, SinksForOnePinHearOnlyThatPinInTheOrderAdded) {
  struct Named : PinSink {
    Named(std::string label, std::vector<std::string>& log) : name(std::move(label)), heard(log) {}
    void pin_changed(char port, int pin, bool, Picos) override {
      heard.push_back(name + ":" + port + std::to_string(pin));
    }
    std::string name;
    std::vector<std::string>& heard;
  };
  std::vector<std::string> heard;
  Named every("every", heard), pa1("pa1", heard), later("later", heard), pb4("pb4", heard), odd("odd", heard);
  PinFanout fanout;
  fanout.add(pa1, 'A', 1);
  fanout.add(every);
  fanout.add(pb4, 'B', 4);
  fanout.add(later);
  fanout.add(odd, 'Z', 0);  // not a chip pin: it hears every change and must filter them itself
  fanout.pin_changed('A', 1, true, 1);
  fanout.pin_changed('B', 4, true, 2);
  fanout.pin_changed('F', 2, true, 3);
  fanout.pin_changed('Z', 0, true, 4);
  const std::vector<std::string> expected = {"pa1:A1",   "every:A1", "later:A1", "every:B4", "pb4:B4", "later:B4",
                                             "every:F2", "later:F2", "pa1:Z0",   "every:Z0", "pb4:Z0", "later:Z0",
                                             "odd:Z0"};
  EXPECT_EQ(heard, expected);
}

}  // namespace
}  // namespace boardsim

namespace boardsim {
namespace {

// A monitor handed periodic waves must measure what one handed each of their edges measures.
struct WaveRun {
  PeriodicWave wave;
  Picos end;  // the wave ends here (its edges up to here happened)
};

void expect_same(const PinMonitor& analytic, const PinMonitor& stepped, Picos now) {
  EXPECT_EQ(analytic.edges(), stepped.edges());
  EXPECT_EQ(analytic.level(), stepped.level());
  EXPECT_EQ(analytic.last_edge(), stepped.last_edge());
  EXPECT_EQ(analytic.frequency_hz(), stepped.frequency_hz());
  EXPECT_EQ(analytic.duty(), stepped.duty());
  for (const Picos span : {Picos{1}, 37 * kUs, 100 * kUs, 1'000 * kUs, 25'000 * kUs, now}) {
    const Picos from = now > span ? now - span : 0;
    for (const Picos to : {now, from + span / 2 + 1}) {
      SCOPED_TRACE(::testing::Message() << "window [" << from << ", " << to << ")");
      const double a = analytic.high_fraction(from, to), b = stepped.high_fraction(from, to);
      if (std::isnan(b)) {
        EXPECT_TRUE(std::isnan(a));
      } else {
        EXPECT_EQ(a, b);
      }
    }
  }
}

PeriodicWave wave(Picos start, Picos period, std::vector<Picos> offsets, bool initial) {
  PeriodicWave w;
  w.start = start;
  w.period = period;
  w.initial = initial;
  for (const Picos o : offsets) w.offsets[w.count++] = o;
  return w;
}

TEST(PinMonitorWaveTest, WavesMeasureAsTheirEdges) {
  // Each wave starts at the level the one before it left (as a model hands them over).
  const std::vector<std::vector<WaveRun>> cases = {
      // 40 kHz at 25 %, a change of duty, then a constant level.
      {{wave(1'000 * kUs, 25 * kUs, {0, 6'250'000}, false), 400'007 * kUs},
       {wave(400'010 * kUs, 25 * kUs, {0, 20 * kUs}, false), 700'000 * kUs + 3}},
      // Edges not at the period's start, and two pulses per period.
      {{wave(5 * kUs, 100 * kUs, {10 * kUs, 30 * kUs, 55 * kUs, 90 * kUs}, false), 90'000 * kUs + 10 * kUs}},
      // A wave that starts high (inverted output), ended after a few periods only.
      {{wave(0, 50 * kUs, {20 * kUs, 45 * kUs}, true), 330 * kUs},
       {wave(400 * kUs, 50 * kUs, {1, 2}, false), 20'000 * kUs}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(::testing::Message() << "case " << c);
    PinMonitor analytic('B', 4, cases[c].front().wave.initial), stepped('B', 4, cases[c].front().wave.initial);
    for (const WaveRun& run : cases[c]) {
      analytic.pin_wave('B', 4, run.wave);
      std::uint64_t done = 0;
      // Settle at uneven times, as the board does at the end of each slice.
      for (Picos t = run.wave.start; t < run.end; t += (run.end - run.wave.start) / 7 + 12'345) {
        analytic.settle(t);
        for (; done < run.wave.edges_until(t); ++done)
          stepped.pin_changed('B', 4, run.wave.level_after(done), run.wave.edge_time(done));
        expect_same(analytic, stepped, t);
      }
      analytic.pin_wave_end('B', 4, run.end);
      for (; done < run.wave.edges_until(run.end); ++done)
        stepped.pin_changed('B', 4, run.wave.level_after(done), run.wave.edge_time(done));
      expect_same(analytic, stepped, run.end);
    }
    EXPECT_GT(stepped.edges(), 20u);
  }
}

TEST(PinMonitorWaveTest, OtherPinsWavesAreIgnored) {
  PinMonitor monitor('B', 4, false);
  monitor.pin_wave('A', 1, wave(0, 10 * kUs, {0, 5 * kUs}, false));
  monitor.settle(1'000 * kUs);
  EXPECT_EQ(monitor.edges(), 0u);
}

}  // namespace
}  // namespace boardsim
