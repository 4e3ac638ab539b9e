// The counter every timer-like model shares (the role of QEMU's ptimer and Renode's limit timer):
// a count that moves one step per tick of its clock input, between 0 and a top value, evaluated
// lazily. Nothing runs per tick: the count at any time follows from the time of the last change
// (start, stop, write, clock change), and the model asks when the count next reaches a value to
// say when its next event is due.
//
// Shapes of one period, with top T (the reload value):
// - Down:   T, T-1, ..., 1, 0, then T again: T+1 ticks (SysTick, the timers counting down, a PWM
//           generator in count-down mode).
// - Up:     0, 1, ..., T, then 0 again: T+1 ticks.
// - UpDown: 0, 1, ..., T, T-1, ..., 1, then 0 again: 2T ticks (T = 0 holds at 0, one tick a
//           period); a PWM generator in count-up/down mode.
// A position is a tick's place in the period (0 = the period's first count). The count enters a
// position at a tick edge and holds it one tick period.
//
// Changes:
// - set_top() takes effect at the next period (the count in progress keeps its period), as a
//   reload register does; load() sets the count at once (its period runs from there to the end
//   of the shape, with top max(T, count) for Up and UpDown).
// - The clock is an input (set_tick): a change keeps the count and the tick in progress restarts
//   under the new clock at the moment of the change. A tick of 0 stops the clock (the count holds).
// - stop() holds the count; start() resumes it, the next tick one period later.
// All values are 64 bits wide (a concatenated wide timer counts 64 bits); times saturate at kNever.
#pragma once

#include <cstdint>

#include "bus/peripheral.h"

namespace boardsim {

class Counter {
 public:
  enum class Shape : std::uint8_t { Down, Up, UpDown };

  explicit Counter(Shape shape = Shape::Down, std::uint64_t top = 0) : shape_(shape), top_(top), first_top_(top) {
    position_ = start_position();
  }

  // Configuration.
  Shape shape() const { return shape_; }
  std::uint64_t top() const { return top_; }
  // The top of future periods.
  void set_top(std::uint64_t top, Picos now);
  // The shape and top at once, the count restarting at the shape's first position at `now`.
  void restart(Shape shape, std::uint64_t top, Picos now);
  // The count is `count` at `now`, its period going on from there.
  void load(std::uint64_t count, Picos now);

  // The clock input: picoseconds per tick (0: no clock).
  Picos tick() const { return tick_; }
  void set_tick(Picos tick, Picos now);
  void start(Picos now);
  void stop(Picos now);
  bool running() const { return running_; }
  bool counting() const { return running_ && tick_ != 0; }

  // The count at `now` (now no earlier than the last change).
  std::uint64_t value(Picos now) const;
  // The position in the current period at `now` and the top that period runs with.
  std::uint64_t position(Picos now) const;
  // Whether the count at `now` is on its way down (UpDown: the second half; Down: always).
  bool counting_down(Picos now) const;
  // The length in ticks of a period with the present top.
  std::uint64_t period_ticks() const { return length(top_); }

  // Events: the first time after `after` (strictly) at which the count enters `count`; kNever if it
  // never does (stopped, or a count the shape does not reach).
  Picos next_time_at(std::uint64_t count, Picos after) const;
  Picos next_zero(Picos after) const { return next_time_at(0, after); }
  // How many times the count entered `count` in (from, to].
  std::uint64_t entries(std::uint64_t count, Picos from, Picos to) const;
  // The time the count entered the position it has at `now`.
  Picos last_edge(Picos now) const;

  // Positions counted on from the start of the period the counter was last anchored in (by a
  // load, a restart, a clock change or a stop), not wrapped at the period's end: for a model that
  // lays its own events on the ticks of a period (a PWM generator's action points).
  // anchored_position(now): where the count stands at `now`; time_of_position(p): when it enters
  // p (the anchor's time for a position at or before the anchor's; kNever while not counting).
  Picos anchor_time() const { return anchor_; }
  std::uint64_t anchor_position() const { return static_cast<std::uint64_t>(position_); }
  std::uint64_t anchored_position(Picos now) const { return static_cast<std::uint64_t>(absolute(now)); }
  Picos time_of_position(std::uint64_t position) const { return time_of(position); }

 private:
  using Wide = unsigned __int128;

  std::uint64_t start_position() const { return 0; }
  Wide length(std::uint64_t top) const;
  std::uint64_t count_at(std::uint64_t top, Wide pos) const;
  // Absolute position (ticks from the anchor period's start, across later periods) at `now`.
  Wide absolute(Picos now) const;
  std::uint64_t count_at_absolute(Wide abs) const;
  // Positions in a period of top `top` where the count is `count` (at most two).
  unsigned positions_of(std::uint64_t count, std::uint64_t top, Wide out[2]) const;
  // The first absolute position > `after_abs` where the count is `count`; false if none.
  bool next_absolute(std::uint64_t count, Wide after_abs, Wide& found) const;
  Picos time_of(Wide abs) const;
  // Re-anchors at the position reached at `now` (the anchor becomes that position's edge, or
  // `now` itself when `restart_tick`).
  void rebase(Picos now, bool restart_tick);

  Shape shape_;
  std::uint64_t top_;        // top of the periods after the anchored one
  std::uint64_t first_top_;  // top of the anchored period
  Picos tick_ = 0;
  bool running_ = false;
  // The count stood at `position_` of the anchored period from `anchor_` on.
  Picos anchor_ = 0;
  Wide position_ = 0;
};

}  // namespace boardsim
