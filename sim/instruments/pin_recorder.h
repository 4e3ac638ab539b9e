// The recent history of a few package pins, kept in memory for a live trace and for a value change
// dump of the last seconds (the browser front end's scope and its VCD download).
//
// Interface: construct with the pins to record (each with its level at time 0) and how many edges
// to keep per pin; `pin_changed` takes the PinSink contract (time order per pin; a change to the
// level a pin already has is ignored; an older change is taken at that pin's latest edge time).
// Memory is fixed: each pin keeps its latest `capacity` edges, older ones are overwritten.
// - window(pin, from, to): the pin's level at `from` and its edge times in (from, to]; `complete`
//   is false when the kept history does not reach back to `from` (the level is then a guess).
// - edges_after(pin, when): how many kept edges of the pin are later than `when`.
// - history_from(): the earliest time every pin's history is complete from.
// - vcd(from, to): a VCD text of [from, to] (1 ns timescale, times relative to `from`, which a
//   header comment gives in absolute nanoseconds); `from` is raised to history_from().
// Nothing is logged; nothing aborts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bus/peripheral.h"

namespace boardsim {

class PinRecorder : public PinSink {
 public:
  struct Pin {
    char port;
    int pin;
    std::string name;
    bool initial_level;
  };
  struct Window {
    bool level_at_from = false;
    std::vector<Picos> edges;
    bool complete = true;
  };

  PinRecorder(std::vector<Pin> pins, std::size_t capacity);
  void pin_changed(char port, int pin, bool level, Picos when) override;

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
  struct Track {
    Pin pin;
    bool level;
    std::vector<Edge> ring;
    std::size_t count = 0;  // edges seen; edge i is ring[i % capacity] while i >= count - capacity
    Picos last = 0;
  };

  const Edge& edge(const Track& t, std::size_t i) const { return t.ring[i % capacity_]; }
  std::size_t oldest(const Track& t) const { return t.count > capacity_ ? t.count - capacity_ : 0; }
  // Index of the first kept edge later than `when`.
  std::size_t first_after(const Track& t, Picos when) const;

  std::vector<Track> tracks_;
  std::size_t capacity_;
};

}  // namespace boardsim
