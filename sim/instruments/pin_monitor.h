// Measurements of one package pin, for the board's statistics and the system tests; and a fan-out
// that hands each pin change to several sinks.
//
// PinMonitor interface: it watches one pin (other pins and "changes" to the level it already has
// are ignored; changes must come in time order, an older one is taken at the last edge's time).
// - level(), edges() (level changes seen), last_edge() (time of the latest, 0 before any).
// - frequency_hz() and duty() describe the last complete period, rising edge to rising edge, seen
// so
//   far; both are 0 until two rising edges have been seen. They keep describing that period when
//   the pin later stops toggling.
// - high_fraction(from, to): the fraction of [from, to) the pin was high, exact in picoseconds. The
//   monitor keeps the high time accumulated since reset at each edge: the integral up to any time
//   after the oldest retained edge is one binary search away. It retains the last kHistory edges
//   (about 1.6 s of a 40 kHz PWM); a window that starts before the oldest retained edge (only
//   possible once more than kHistory edges were seen) returns NaN. Time after the latest edge
//   counts at the present level, so constant levels need no edges at all. An empty window gives 0.
// - The PinQuery questions (pin_query.h) are answered from the same retained edges.
// Nothing is logged; nothing aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bus/peripheral.h"
#include "instruments/pin_query.h"

namespace boardsim {

class PinMonitor : public PinSink, public PinQuery {
 public:
  static constexpr std::size_t kHistory = std::size_t{1} << 17;

  PinMonitor(char port, int pin, bool initial_level);
  void pin_changed(char port, int pin, bool level, Picos when) override;  // ignores other pins

  double frequency_hz() const;
  double duty() const;
  bool level() const { return level_; }
  std::uint64_t edges() const { return edge_count_; }
  Picos last_edge() const { return last_edge_; }
  double high_fraction(Picos from, Picos to) const;

  bool level_at(Picos t) const override;
  std::optional<Picos> next_change_after(Picos t) const override;
  std::optional<PeriodsSeen> last_periods(unsigned n, Picos before) const override;

 private:
  struct Edge {
    Picos when;
    Picos high_before;  // time spent high in [0, when)
  };

  // Time spent high in [0, t), if the retained history reaches back to t.
  std::optional<Picos> high_until(Picos t) const;
  // The number of retained edges at or before t, counted from edge 0 (so the index of the last
  // of them plus one); nullopt when t is before the oldest retained edge, which is not the first.
  std::optional<std::uint64_t> edges_until(Picos t) const;
  // The time of the last rising edge at or before t that the history still holds.
  std::optional<Picos> last_rise_until(Picos t) const;
  std::uint64_t oldest_retained() const { return edge_count_ > kHistory ? edge_count_ - kHistory : 0; }
  const Edge& edge_at(std::uint64_t index) const { return history_[index % kHistory]; }
  bool level_after(std::uint64_t index) const { return initial_level_ != (index % 2 == 0); }

  char port_;
  int pin_;
  bool initial_level_;
  bool level_;
  std::uint64_t edge_count_ = 0;
  Picos last_edge_ = 0;
  Picos high_total_ = 0;       // high time in [0, last_edge_)
  std::vector<Edge> history_;  // ring of the last kHistory edges, indexed by edge number

  bool seen_rise_ = false;
  Picos last_rise_ = 0;
  Picos last_fall_ = 0;
  Picos period_ = 0;  // last complete period
  Picos high_ = 0;    // its high time
};

// Hands every pin change to each added sink, in the order they were added.
class PinFanout : public PinSink {
 public:
  void add(PinSink& sink) { sinks_.push_back(&sink); }
  void pin_changed(char port, int pin, bool level, Picos when) override;

 private:
  std::vector<PinSink*> sinks_;
};

}  // namespace boardsim
