// The recent history of a few package pins, kept in memory for a live trace and for a value change
// dump of the last seconds (the browser front end's scope and its VCD download).
//
// Interface: construct with the pins to record (each with its level at time 0) and how many single
// edges to keep per pin; `pin_changed`, `pin_wave`, `pin_wave_end` and `settle` take the PinSink
// contract (time order per pin; a change to the level a pin already has is ignored; an older change
// is taken at that pin's latest edge time; a change while a wave is active on the pin ends the wave
// there first).
// A periodic wave is kept as one stretch (the wave and how many of its edges have happened), never
// expanded into edges: recording costs the same whatever the wave's frequency, and its edges are
// computed only when a window asks for them. Memory is fixed: each pin keeps its latest `capacity`
// single edges and its latest kMaxStretches waves; older ones are dropped, and with them whatever is
// older still.
// - window(pin, from, to): the pin's level at `from` and its edge times in (from, to]; `complete`
//   is false when the kept history does not reach back to `from` (the level is then a guess).
// - edges_after(pin, when): how many kept edges of the pin are later than `when`.
// - history_from(): the earliest time every pin's history is complete from.
// - vcd(from, to): a VCD text of [from, to] (the pins not `always` only if they change in it) (1 ns timescale, times relative to `from`, which a
//   header comment gives in absolute nanoseconds); `from` is raised to history_from().
// Edges of an active wave count once settle() (or a later call for the pin) has reached them.
// Nothing is logged; nothing aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bus/peripheral.h"
#include "bus/wave.h"

namespace boardsim {

class PinRecorder : public PinSink {
 public:
  static constexpr std::size_t kMaxStretches = std::size_t{1} << 14;

  struct Pin {
    char port;
    int pin;
    std::string name;
    bool initial_level;
    bool always = true;  // false: in a VCD only when it changes in the window
  };
  struct Window {
    bool level_at_from = false;
    std::vector<Picos> edges;
    bool complete = true;
  };

  PinRecorder(std::vector<Pin> pins, std::size_t capacity);
  void pin_changed(char port, int pin, bool level, Picos when) override;
  void pin_wave(char port, int pin, const PeriodicWave& wave) override;
  void pin_wave_end(char port, int pin, Picos end) override;
  void settle(Picos t) override;

  std::size_t pin_count() const { return tracks_.size(); }
  const Pin& pin(std::size_t index) const { return tracks_.at(index).pin; }
  bool level(std::size_t index) const { return tracks_.at(index).level; }
  Window window(std::size_t index, Picos from, Picos to) const;
  std::size_t edges_after(std::size_t index, Picos when) const;
  Picos history_from() const;
  std::string vcd(Picos from, Picos to) const;

 private:
  struct Edge {
    Picos when;
    bool level;  // the level after the edge
  };
  // Edges [begin, end) of `wave`; in the pin's order it comes after the single edges numbered below
  // `singles_before`, and before the others.
  struct Stretch {
    PeriodicWave wave;
    std::uint64_t begin = 0, end = 0;
    std::uint64_t singles_before = 0;
    Picos first_time() const { return wave.edge_time(begin); }
    Picos last_time() const { return wave.edge_time(end - 1); }  // end > begin
  };
  struct Track {
    Pin pin;
    bool level = false;
    std::vector<Edge> ring;    // single edges: edge i is ring[i % capacity] while kept
    std::uint64_t count = 0;   // single edges seen
    std::uint64_t first_kept = 0;  // the oldest single edge still part of the history
    std::deque<Stretch> stretches;  // empty ones are not kept
    bool wave_active = false;       // the last stretch still grows
    bool dropped = false;           // something older than the kept history was dropped
    Picos last = 0;                 // time of the latest edge
  };

  Track* track(char port, int pin);
  const Edge& edge(const Track& t, std::uint64_t i) const { return t.ring[i % capacity_]; }
  void add_edge(Track& t, bool level, Picos when);
  // Counts the active wave's edges up to `t` (at most: those at or before t).
  void grow_wave(Track& t, Picos t_end);
  void end_wave(Track& t, Picos end);
  void drop_stretch(Track& t);
  // Index of the first kept single edge later than `when`.
  std::uint64_t first_single_after(const Track& t, Picos when) const;
  // The level after the last kept edge at or before `when`, if there is one.
  std::optional<bool> level_after_last(const Track& t, Picos when) const;
  // The earliest time the track's kept history is complete from (0 when nothing was dropped).
  Picos complete_from(const Track& t) const;
  // The end of the stretches that hold an edge (an active wave has none until its first edge).
  std::deque<Stretch>::const_iterator stretches_end(const Track& t) const;
  // The first kept edge of the track, if any.
  std::optional<Edge> first_kept_edge(const Track& t) const;

  std::vector<Track> tracks_;
  std::size_t capacity_;
};

}  // namespace boardsim
