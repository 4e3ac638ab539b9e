// What a front end may ask about a pin's recorded waveform, whatever records it: edge by edge, or
// as periodic segments. Times are simulated picoseconds; a query never runs the board.
// - level_at(t): the level at t (t at most the time the record reaches).
// - next_change_after(t): the first change strictly after t that the record knows, or nothing.
// - last_periods(n, before): the last n complete periods (rising edge to rising edge) that end at
//   or before `before`, as their total length and high time; nothing when fewer are known (a
//   constant pin has none).
#pragma once

#include <optional>

#include "bus/peripheral.h"

namespace boardsim {

struct PeriodsSeen {
  unsigned count = 0;
  Picos first_rise = 0, last_rise = 0;  // the span is [first_rise, last_rise)
  Picos high = 0;                       // high time within the span
  double frequency_hz() const {
    return static_cast<double>(count) * static_cast<double>(kPicosPerSecond) / static_cast<double>(last_rise - first_rise);
  }
  double duty() const { return static_cast<double>(high) / static_cast<double>(last_rise - first_rise); }
};

class PinQuery {
 public:
  virtual ~PinQuery() = default;
  virtual bool level_at(Picos t) const = 0;
  virtual std::optional<Picos> next_change_after(Picos t) const = 0;
  virtual std::optional<PeriodsSeen> last_periods(unsigned n, Picos before) const = 0;
};

}  // namespace boardsim
