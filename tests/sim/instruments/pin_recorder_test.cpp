// The pin recorder's windows and VCD text, fed with hand-made pin changes and periodic waves.
#include "instruments/pin_recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bus/wave.h"
#include "instruments/pin_monitor.h"

namespace boardsim {
namespace {

constexpr Picos kUs = 1'000'000;

PinRecorder two_pins(std::size_t capacity) {
  return PinRecorder({{'B', 4, "PB4", false}, {'A', 1, "PA1", true}}, capacity);
}

TEST(PinRecorderTest, WindowGivesLevelAtStartAndEdgesInside) {
  PinRecorder r = two_pins(16);
  for (Picos t : {10, 20, 30, 40}) r.pin_changed('B', 4, t % 20 != 0, t * kUs);  // up 10, down 20...
  r.pin_changed('B', 4, false, 45 * kUs);  // already low: not an edge
  r.pin_changed('C', 4, true, 46 * kUs);   // another pin: ignored
  const auto w = r.window(0, 15 * kUs, 40 * kUs);
  EXPECT_TRUE(w.complete);
  EXPECT_TRUE(w.level_at_from);
  EXPECT_EQ(w.edges, (std::vector<Picos>{20 * kUs, 30 * kUs, 40 * kUs}));
  const auto before = r.window(0, 0, 5 * kUs);
  EXPECT_FALSE(before.level_at_from);
  EXPECT_TRUE(before.edges.empty());
  EXPECT_TRUE(r.window(1, 0, 50 * kUs).level_at_from);  // PA1 never moved from its initial high
  EXPECT_EQ(r.edges_after(0, 0), 4u);
  EXPECT_EQ(r.edges_after(0, 20 * kUs), 2u);
  EXPECT_EQ(r.edges_after(0, 40 * kUs), 0u);
  EXPECT_FALSE(r.level(0));
}

TEST(PinRecorderTest, OverwrittenHistoryIsReported) {
  PinRecorder r = two_pins(4);
  for (int i = 1; i <= 10; ++i) r.pin_changed('B', 4, i % 2 == 1, static_cast<Picos>(i) * kUs);
  // Kept: edges 7..10 (at 7, 8, 9, 10 us).
  EXPECT_EQ(r.history_from(), 7 * kUs);
  const auto old = r.window(0, 2 * kUs, 8 * kUs);
  EXPECT_FALSE(old.complete);
  EXPECT_EQ(old.edges, (std::vector<Picos>{7 * kUs, 8 * kUs}));
  EXPECT_FALSE(old.level_at_from);  // the level before the rise at 7 us
  const auto kept = r.window(0, 8 * kUs, 20 * kUs);
  EXPECT_TRUE(kept.complete);
  EXPECT_FALSE(kept.level_at_from);
  EXPECT_EQ(kept.edges.size(), 2u);
}

TEST(PinRecorderTest, OlderChangeIsTakenAtTheLatestEdge) {
  PinRecorder r = two_pins(8);
  r.pin_changed('B', 4, true, 10 * kUs);
  r.pin_changed('B', 4, false, 5 * kUs);
  EXPECT_EQ(r.window(0, 0, kUs * 100).edges, (std::vector<Picos>{10 * kUs, 10 * kUs}));
}

TEST(PinRecorderTest, VcdMergesPinsInTimeOrderRelativeToTheStart) {
  PinRecorder r = two_pins(16);
  r.pin_changed('B', 4, true, 1000 * kUs);
  r.pin_changed('A', 1, false, 1000 * kUs + 1'500'000);  // 1.5 us later
  r.pin_changed('B', 4, false, 1002 * kUs);
  const std::string vcd = r.vcd(999 * kUs, 1003 * kUs);
  EXPECT_NE(vcd.find("$comment boardsim pins from 999000 ns $end"), std::string::npos);
  EXPECT_NE(vcd.find("$var wire 1 ! PB4 $end"), std::string::npos);
  EXPECT_NE(vcd.find("$var wire 1 \" PA1 $end"), std::string::npos);
  const std::string body = vcd.substr(vcd.find("$dumpvars"));
  EXPECT_EQ(body, "$dumpvars\n0!\n1\"\n$end\n#1000\n1!\n#2500\n0\"\n#3000\n0!\n#4000\n");
}

// A wave from `start`: rising at each period's start (offset 0) unless offsets say otherwise.
PeriodicWave wave(Picos start, Picos period, std::vector<Picos> offsets, bool initial = false) {
  PeriodicWave w;
  w.start = start;
  w.period = period;
  w.count = static_cast<std::uint8_t>(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) w.offsets[i] = offsets[i];
  w.initial = initial;
  return w;
}

// The same calls to a recorder that keeps waves and, through WaveEdges, to one that gets every
// edge one by one; both with room for all single edges.
struct Twin {
  PinRecorder waves = two_pins(1 << 16);
  PinRecorder edges = two_pins(1 << 16);
  WaveEdges expand{edges};
  void both(const std::function<void(PinSink&)>& call) {
    call(waves);
    call(expand);
  }
};

// Every query about PB4 (index 0), answered alike from waves and from their edges.
void expect_same(const Twin& twin, Picos upto) {
  for (Picos from = 0; from <= upto; from += 7 * kUs + 300'000) {
    for (Picos span : {Picos{0}, Picos{1}, 3 * kUs, 40 * kUs, upto}) {
      const auto a = twin.waves.window(0, from, from + span), b = twin.edges.window(0, from, from + span);
      ASSERT_EQ(a.level_at_from, b.level_at_from) << "from " << from << " span " << span;
      ASSERT_EQ(a.edges, b.edges) << "from " << from << " span " << span;
      ASSERT_TRUE(a.complete);
    }
    ASSERT_EQ(twin.waves.edges_after(0, from), twin.edges.edges_after(0, from)) << "from " << from;
  }
  EXPECT_EQ(twin.waves.level(0), twin.edges.level(0));
  EXPECT_EQ(twin.waves.vcd(0, upto), twin.edges.vcd(0, upto));
  EXPECT_EQ(twin.waves.vcd(upto / 3, upto / 2), twin.edges.vcd(upto / 3, upto / 2));
}

TEST(PinRecorderTest, WavesAnswerAsTheirEdgesWould) {
  const Picos p = 25 * kUs;  // 40 kHz
  struct Case {
    const char* name;
    std::function<void(PinSink&)> feed;
    Picos upto;
  };
  const std::vector<Case> cases = {
      {"one wave, ended",
       [&](PinSink& s) {
         s.pin_wave('B', 4, wave(10 * kUs, p, {0, p / 2}));
         s.pin_wave_end('B', 4, 300 * kUs + 3);
       },
       400 * kUs},
      {"single edges, a wave, a new wave without an end, single edges after",
       [&](PinSink& s) {
         s.pin_changed('B', 4, true, 2 * kUs);
         s.pin_changed('B', 4, false, 5 * kUs);
         s.pin_wave('B', 4, wave(8 * kUs, p, {0, 9 * kUs}));
         s.settle(100 * kUs);
         s.pin_wave('B', 4, wave(151 * kUs, p, {3 * kUs, 20 * kUs}));
         s.settle(240 * kUs);
         s.pin_wave_end('B', 4, 260 * kUs);
         s.pin_changed('B', 4, true, 270 * kUs);
         s.pin_changed('A', 1, false, 271 * kUs);
       },
       300 * kUs},
      {"a wave of four edges a period, from a high pin, ended between edges",
       [&](PinSink& s) {
         s.pin_changed('B', 4, true, kUs);
         s.pin_wave('B', 4, wave(4 * kUs, p, {1 * kUs, 5 * kUs, 9 * kUs, 24 * kUs}, true));
         s.settle(80 * kUs);
         s.pin_wave_end('B', 4, 123 * kUs);
         s.pin_changed('B', 4, true, 123 * kUs);
         s.pin_changed('B', 4, false, 130 * kUs);
       },
       200 * kUs},
      {"a wave that ends before its first edge, then one at a high level",
       [&](PinSink& s) {
         s.pin_wave('B', 4, wave(10 * kUs, p, {5 * kUs, 10 * kUs}));
         s.pin_wave_end('B', 4, 12 * kUs);
         s.pin_changed('B', 4, true, 30 * kUs);
         s.pin_wave('B', 4, wave(40 * kUs, p, {0, 10 * kUs}, true));
         s.pin_wave_end('B', 4, 140 * kUs);
       },
       200 * kUs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Twin twin;
    twin.both(c.feed);
    twin.both([&](PinSink& s) { s.settle(c.upto); });
    expect_same(twin, c.upto);
  }
}

// Random mixes of single edges, waves (ended, replaced, cut by settling), on both pins; seeded, so
// a failure repeats.
TEST(PinRecorderTest, RandomMixesAnswerAsTheirEdgesWould) {
  std::mt19937_64 rng(20261225);
  auto below = [&](Picos n) { return static_cast<Picos>(rng() % n); };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Twin twin;
    Picos now = 0;
    bool level = false, wave_on = false;
    for (int step = 0; step < 30; ++step) {
      now += 1 + below(20 * kUs);
      switch (rng() % 4) {
        case 0:  // a single edge, after ending any wave
          if (wave_on) twin.both([&](PinSink& s) { s.pin_wave_end('B', 4, now); });
          wave_on = false;
          twin.both([&](PinSink& s) { s.pin_changed('B', 4, !level, now); });
          twin.both([&](PinSink& s) { s.settle(now); });
          level = twin.waves.level(0);
          break;
        case 1: {  // a wave from the present level, two or four edges a period
          const Picos period = 2 * kUs + below(10 * kUs);
          std::vector<Picos> offsets{below(period / 4), period / 4 + below(period / 4)};
          if (rng() % 2) offsets = {offsets[0], offsets[1], period / 2 + below(period / 4), 3 * period / 4 + below(period / 4)};
          if (wave_on) twin.both([&](PinSink& s) { s.pin_wave_end('B', 4, now); });
          twin.both([&](PinSink& s) { s.settle(now); });
          level = twin.waves.level(0);
          twin.both([&](PinSink& s) { s.pin_wave('B', 4, wave(now, period, offsets, level)); });
          wave_on = true;
          break;
        }
        case 2:  // time goes on
          twin.both([&](PinSink& s) { s.settle(now); });
          level = twin.waves.level(0);
          break;
        default: {  // the other pin moves
          const bool pa1 = rng() % 2 == 0;
          twin.both([&](PinSink& s) { s.pin_changed('A', 1, pa1, now); });
          break;
        }
      }
    }
    twin.both([&](PinSink& s) { s.settle(now); });
    ASSERT_EQ(twin.waves.level(0), twin.edges.level(0));
    for (int probe = 0; probe < 50; ++probe) {
      const Picos from = below(now + 1), to = from + below(now - from + 1);
      const auto a = twin.waves.window(0, from, to), b = twin.edges.window(0, from, to);
      ASSERT_EQ(a.level_at_from, b.level_at_from) << from << ".." << to;
      ASSERT_EQ(a.edges, b.edges) << from << ".." << to;
      ASSERT_EQ(twin.waves.edges_after(0, from), twin.edges.edges_after(0, from)) << from;
    }
    ASSERT_EQ(twin.waves.vcd(0, now), twin.edges.vcd(0, now));
  }
}

TEST(PinRecorderTest, AnActiveWaveHasMadeItsEdgesUpToTheSettledTime) {
  PinRecorder r = two_pins(16);
  r.pin_wave('B', 4, wave(0, 10 * kUs, {0, 5 * kUs}));
  EXPECT_TRUE(r.window(0, 0, 100 * kUs).edges.empty());  // nothing settled yet
  r.settle(32 * kUs);
  const auto settled = r.window(0, 0, 100 * kUs);  // the rise at 0 is at `from`: not inside
  EXPECT_TRUE(settled.level_at_from);
  EXPECT_EQ(settled.edges, (std::vector<Picos>{5 * kUs, 10 * kUs, 15 * kUs, 20 * kUs, 25 * kUs, 30 * kUs}));
  EXPECT_TRUE(r.level(0));
  // A billion periods later: the same cost, and the latest periods are there.
  r.settle(10'000'000'000 * kUs + 7 * kUs);
  EXPECT_FALSE(r.level(0));
  EXPECT_EQ(r.window(0, 9'999'999'990 * kUs, 10'000'000'000 * kUs + 7 * kUs).edges,
            (std::vector<Picos>{9'999'999'990 * kUs + 5 * kUs, 10'000'000'000 * kUs, 10'000'000'000 * kUs + 5 * kUs}));
  EXPECT_EQ(r.edges_after(0, 9'999'999'990 * kUs), 3u);
  // A change of the pin by other means ends the wave there.
  r.pin_changed('B', 4, true, 10'000'000'000 * kUs + 8 * kUs);
  r.settle(10'000'000'000 * kUs + 100 * kUs);
  EXPECT_EQ(r.edges_after(0, 10'000'000'000 * kUs + 7 * kUs), 1u);
  EXPECT_TRUE(r.level(0));
}

TEST(PinRecorderTest, DroppedHistoryTakesTheOlderWavesWithIt) {
  // Room for 3 single edges: a wave, then 4 single edges; the oldest single edge goes, and the
  // wave before it.
  PinRecorder r = two_pins(3);
  r.pin_wave('B', 4, wave(0, 10 * kUs, {0, 5 * kUs}));
  r.pin_wave_end('B', 4, 42 * kUs);  // edges 0..40 us, high after the one at 40 us
  EXPECT_EQ(r.history_from(), 0u);
  for (int i = 0; i < 4; ++i) r.pin_changed('B', 4, i % 2 == 1, static_cast<Picos>(50 + i) * kUs);
  EXPECT_EQ(r.history_from(), 51 * kUs);
  const auto old = r.window(0, 20 * kUs, 60 * kUs);
  EXPECT_FALSE(old.complete);
  EXPECT_EQ(old.edges, (std::vector<Picos>{51 * kUs, 52 * kUs, 53 * kUs}));
  EXPECT_FALSE(old.level_at_from);  // the level the rise at 51 us came from
  EXPECT_EQ(r.edges_after(0, 0), 3u);
  const std::string vcd = r.vcd(0, 60 * kUs);
  EXPECT_NE(vcd.find("boardsim pins from 51000 ns"), std::string::npos);

  // At most kMaxStretches waves: one more, and the oldest goes with the single edges before it.
  PinRecorder many = two_pins(4);
  many.pin_changed('B', 4, true, 1);
  for (std::size_t i = 0; i <= PinRecorder::kMaxStretches; ++i) {
    const Picos start = 10 + static_cast<Picos>(i) * 100;
    many.pin_wave('B', 4, wave(start, 100, {10, 60}, true));
    many.pin_wave_end('B', 4, start + 99);
  }
  EXPECT_EQ(many.history_from(), 110u + 10u);  // the second wave's first edge
  EXPECT_TRUE(many.window(0, 120, 200).complete);
  EXPECT_FALSE(many.window(0, 119, 200).complete);
}

}  // namespace
}  // namespace boardsim
