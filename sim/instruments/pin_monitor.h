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
// Periodic waves (pin_wave) are integrated analytically: settle(t) accounts for the wave's edges
// up to t in O(1) whatever their number, replaying only the last few so that the last period is
// measured as from single edges, and keeps the skipped stretch as one piece of history for
// high_fraction. Every figure is the same as if each edge had come through pin_changed.
// The PinQuery questions (pin_query.h) are answered from the same history: kept edges one by
// one, skipped stretches from their wave; a change the active wave will make after the settled
// time is answered as a change still to come.
// Nothing is logged; nothing aborts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "bus/peripheral.h"
#include "bus/wave.h"
#include "instruments/pin_query.h"

namespace boardsim {

class PinMonitor : public PinSink, public PinQuery {
 public:
  static constexpr std::size_t kHistory = std::size_t{1} << 17;

  PinMonitor(char port, int pin, bool initial_level);
  void pin_changed(char port, int pin, bool level, Picos when) override;  // ignores other pins
  void pin_wave(char port, int pin, const PeriodicWave& wave) override;
  void pin_wave_end(char port, int pin, Picos end) override;
  void settle(Picos t) override;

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
  struct Change {
    Picos when;
    bool level_after;
  };
  struct Edge {
    Picos when;
    Picos high_before;  // time spent high in [0, when)
    bool level_after;
  };
  // A stretch [from, to] of a wave whose edges were counted but not kept one by one; `to` is the
  // time of the first edge kept after it.
  struct Piece {
    Picos from, to;
    Picos high_before;  // time spent high in [0, from)
    bool level;         // the level at `from`
    PeriodicWave wave;
  };
  static constexpr std::size_t kPieces = 4096;
  // Edges replayed one by one at the end of a skipped stretch: enough for two whole periods.
  static constexpr std::uint64_t kReplayed = 2 * PeriodicWave::kMaxEdges + 2;

  void edge(bool level, Picos when);
  // Time spent high in [0, t), if the retained history reaches back to t.
  std::optional<Picos> high_until(Picos t) const;
  const Edge& edge_at(std::uint64_t index) const { return history_[index % kHistory]; }
  static Picos high_between(const PeriodicWave& wave, bool level, Picos from, Picos to);
  // The index of the last kept edge at or before t, if the retained ones reach that far back.
  std::optional<std::uint64_t> kept_until(Picos t) const;
  // The skipped stretch holding t (from <= t < to), if any.
  const Piece* piece_at(Picos t) const;
  // The last change at or before t, if the history knows it.
  std::optional<Change> last_change_until(Picos t) const;
  std::optional<Picos> last_rise_until(Picos t) const;

  char port_;
  int pin_;
  bool initial_level_;
  bool level_;
  std::uint64_t edge_count_ = 0;
  std::uint64_t kept_ = 0;  // edges kept in history_ (all but those inside pieces)
  std::deque<Piece> pieces_;
  bool pieces_dropped_ = false;
  std::optional<PeriodicWave> wave_;
  std::uint64_t wave_done_ = 0;  // edges of wave_ already counted
  Picos last_edge_ = 0;
  Picos high_total_ = 0;       // high time in [0, last_edge_)
  std::vector<Edge> history_;  // ring of the last kHistory edges, indexed by edge number

  bool seen_rise_ = false;
  Picos last_rise_ = 0;
  Picos last_fall_ = 0;
  Picos period_ = 0;  // last complete period
  Picos high_ = 0;    // its high time
};

// Hands every pin change to each added sink, in the order they were added. A sink added for one
// pin (a monitor, which ignores the others) gets that pin's changes only; waves, their ends and
// settle go to every sink.
class PinFanout : public PinSink {
 public:
  void add(PinSink& sink);
  void add(PinSink& sink, char port, int pin);
  void pin_changed(char port, int pin, bool level, Picos when) override;
  void pin_wave(char port, int pin, const PeriodicWave& wave) override;
  void pin_wave_end(char port, int pin, Picos end) override;
  void settle(Picos t) override;

 private:
  static constexpr int kPorts = 6, kPins = 8;  // A-F, 0-7
  static int key(char port, int pin) { return (port - 'A') * kPins + pin; }
  static bool known(char port, int pin) { return port >= 'A' && port < 'A' + kPorts && pin >= 0 && pin < kPins; }
  std::vector<PinSink*> sinks_;
  // Per known pin, in the order added: the sinks for every pin and those for this pin.
  std::array<std::vector<PinSink*>, kPorts * kPins> by_pin_;
};

// Hands waves to a sink that takes single edges (the VCD writer): each wave's edges up to the
// settled time, one by one, in time order per pin.
class WaveEdges : public PinSink {
 public:
  explicit WaveEdges(PinSink& inner) : inner_(inner) {}
  void pin_changed(char port, int pin, bool level, Picos when) override { inner_.pin_changed(port, pin, level, when); }
  void pin_wave(char port, int pin, const PeriodicWave& wave) override;
  void pin_wave_end(char port, int pin, Picos end) override;
  void settle(Picos t) override;

 private:
  struct Active {
    char port;
    int pin;
    PeriodicWave wave;
    std::uint64_t done;
  };
  void emit(Active& active, Picos upto);

  PinSink& inner_;
  std::vector<Active> active_;
};

}  // namespace boardsim
