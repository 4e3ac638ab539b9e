// The scenario queries (pin_query.h) of a monitor fed with periodic waves answer as those of a
// monitor fed with the same edges one by one, in the skipped stretches and across wave changes.
#include <gtest/gtest.h>

#include <vector>

#include "instruments/pin_monitor.h"

namespace boardsim {
namespace {

constexpr Picos kUs = 1'000'000;

PeriodicWave pwm(Picos start, Picos period, Picos high) {
  PeriodicWave w;
  w.start = start;
  w.period = period;
  w.count = 2;
  w.offsets[0] = 0;
  w.offsets[1] = high;
  w.initial = false;
  return w;
}

// The waves' edges up to `end`, each wave until the next one starts.
void feed_edges(PinSink& sink, const std::vector<PeriodicWave>& waves, Picos end) {
  for (std::size_t i = 0; i < waves.size(); ++i) {
    const Picos until = i + 1 < waves.size() ? waves[i + 1].start : end;
    for (std::uint64_t k = 0; waves[i].edge_time(k) < until; ++k)
      sink.pin_changed('B', 4, waves[i].level_after(k), waves[i].edge_time(k));
  }
}

TEST(PinQueryOverWaves, AnswersAsEdgeByEdge) {
  // 40 kHz at 30 %, then at 70 % from 20 ms, settled every millisecond; edges by hand before.
  const std::vector<PeriodicWave> waves = {pwm(2000 * kUs, 25 * kUs, 7'500'000), pwm(20'000 * kUs, 25 * kUs, 17'500'000)};
  const Picos end = 50'000 * kUs;
  PinMonitor by_wave('B', 4, false), by_edge('B', 4, false);
  by_wave.pin_changed('B', 4, true, 100 * kUs);
  by_wave.pin_changed('B', 4, false, 900 * kUs);
  by_edge.pin_changed('B', 4, true, 100 * kUs);
  by_edge.pin_changed('B', 4, false, 900 * kUs);
  for (std::size_t i = 0; i < waves.size(); ++i) {
    by_wave.pin_wave('B', 4, waves[i]);
    const Picos until = i + 1 < waves.size() ? waves[i + 1].start : end;
    for (Picos t = waves[i].start + 1000 * kUs; t < until; t += 1000 * kUs) by_wave.settle(t);
  }
  by_wave.settle(end);
  feed_edges(by_edge, waves, end + 1);
  const PinQuery& a = by_wave;
  const PinQuery& b = by_edge;
  for (Picos t = 0; t < end; t += 13'000'001) {
    ASSERT_EQ(a.level_at(t), b.level_at(t)) << t;
    ASSERT_EQ(a.next_change_after(t), b.next_change_after(t)) << t;
    for (const unsigned n : {1u, 10u, 1000u}) {
      const auto pa = a.last_periods(n, t), pb = b.last_periods(n, t);
      ASSERT_EQ(pa.has_value(), pb.has_value()) << t << " " << n;
      if (!pa) continue;
      ASSERT_EQ(pa->first_rise, pb->first_rise) << t << " " << n;
      ASSERT_EQ(pa->last_rise, pb->last_rise) << t << " " << n;
      ASSERT_EQ(pa->high, pb->high) << t << " " << n;
    }
  }
  // Ahead of the settled time the active wave says when the next change will come.
  EXPECT_EQ(a.next_change_after(end), waves[1].edge_time(waves[1].edges_until(end)));
}

}  // namespace
}  // namespace boardsim
