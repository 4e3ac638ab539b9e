// A periodic level: how a model hands a steady waveform (a PWM output at a constant duty) to the
// signal and pin sinks at once, instead of one call per edge. From `start` on, every period of
// `period` picoseconds changes the level `count` times, at `offsets` from the period's start
// (ascending, below `period`), alternating from `initial` (the level just before `start`); the
// count is even, so every period starts at `initial`. Edge k is the (k % count)-th change of
// period k / count. "Edges until t" include an edge at t, as a model advanced to t has made it.
#pragma once

#include <array>
#include <cstdint>

#include "bus/peripheral.h"

namespace boardsim {

struct PeriodicWave {
  static constexpr unsigned kMaxEdges = 6;

  Picos start = 0;
  Picos period = 0;
  std::uint8_t count = 0;
  std::array<Picos, kMaxEdges> offsets{};
  bool initial = false;

  Picos edge_time(std::uint64_t k) const { return start + (k / count) * period + offsets[k % count]; }
  bool level_after(std::uint64_t k) const { return (k % 2 == 0) != initial; }

  // Number of edges at or before `t`.
  std::uint64_t edges_until(Picos t) const {
    if (t < start) return 0;
    const Picos since = t - start;
    std::uint64_t n = since / period * count;
    const Picos rest = since % period;
    for (unsigned i = 0; i < count && offsets[i] <= rest; ++i) ++n;
    return n;
  }

  bool level_at(Picos t) const { return edges_until(t) % 2 == 0 ? initial : !initial; }

  // Time spent high in [start, t), for t >= start.
  Picos high_time(Picos t) const {
    const Picos since = t - start;
    return since / period * high_within(period) + high_within(since % period);
  }

 private:
  // High time in the first `span` picoseconds of a period (span <= period).
  Picos high_within(Picos span) const {
    Picos high = 0, from = 0;
    bool level = initial;
    for (unsigned i = 0; i < count && offsets[i] < span; ++i) {
      if (level) high += offsets[i] - from;
      from = offsets[i];
      level = !level;
    }
    if (level) high += span - from;
    return high;
  }
};

}  // namespace boardsim
