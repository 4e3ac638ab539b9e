/*
 * Computes a tick-driven count arithmetically from an anchor: a time, a position and the top of
 * the period in progress. Queries turn elapsed time into an absolute position, then fold it into
 * that anchored period or a later one of length(top_); event searches find an absolute position
 * and turn it back into a time. Changes to the top or the clock, and stop(), first rebase under
 * the old settings, so ticks already elapsed are not recomputed with the new ones.
 */
#include "bus/counter.h"

#include <algorithm>

namespace boardsim {

Counter::Wide Counter::length(std::uint64_t top) const {
  // Both end counts occur once: top 3 gives 0 1 2 3 2 1, six ticks. Wide keeps the largest 64-bit
  // top from overflowing.
  if (shape_ == Shape::UpDown) return top == 0 ? 1 : 2 * Wide{top};
  return Wide{top} + 1;
}

std::uint64_t Counter::count_at(std::uint64_t top, Wide pos) const {
  switch (shape_) {
    case Shape::Down: return top - static_cast<std::uint64_t>(pos);
    case Shape::Up: return static_cast<std::uint64_t>(pos);
    case Shape::UpDown: return pos <= top ? static_cast<std::uint64_t>(pos) : static_cast<std::uint64_t>(2 * Wide{top} - pos);
  }
  return 0;
}

Counter::Wide Counter::absolute(Picos now) const {
  if (!counting() || now <= anchor_) return position_;
  return position_ + (now - anchor_) / tick_;
}

std::uint64_t Counter::count_at_absolute(Wide abs) const {
  const Wide first = length(first_top_);
  if (abs < first) return count_at(first_top_, abs);
  return count_at(top_, (abs - first) % length(top_));
}

std::uint64_t Counter::value(Picos now) const { return count_at_absolute(absolute(now)); }

std::uint64_t Counter::position(Picos now) const {
  const Wide abs = absolute(now);
  const Wide first = length(first_top_);
  return static_cast<std::uint64_t>(abs < first ? abs : (abs - first) % length(top_));
}

bool Counter::counting_down(Picos now) const {
  switch (shape_) {
    case Shape::Down: return true;
    case Shape::Up: return false;
    case Shape::UpDown: break;
  }
  const Wide abs = absolute(now);
  const Wide first = length(first_top_);
  if (abs < first) return abs > first_top_;
  // The top itself still counts as upward, hence the strict comparison.
  return (abs - first) % length(top_) > top_;
}

unsigned Counter::positions_of(std::uint64_t count, std::uint64_t top, Wide out[2]) const {
  if (count > top) return 0;
  switch (shape_) {
    case Shape::Down: out[0] = top - count; return 1;
    case Shape::Up: out[0] = count; return 1;
    case Shape::UpDown:
      out[0] = count;
      // The ends have no mirror position: for count 0 it would be 2 * top, already the next
      // period.
      if (count == 0 || count == top) return 1;
      out[1] = 2 * Wide{top} - count;
      return 2;
  }
  return 0;
}

bool Counter::next_absolute(std::uint64_t count, Wide after_abs, Wide& found) const {
  Wide at[2];
  const Wide first = length(first_top_);
  for (unsigned i = 0, n = positions_of(count, first_top_, at); i < n; ++i) {
    if (at[i] > after_abs) {
      found = at[i];
      return true;
    }
  }
  const unsigned n = positions_of(count, top_, at);
  if (n == 0) return false;
  const Wide period = length(top_);
  Wide start = first;
  if (after_abs >= first) {
    const Wide rel = after_abs - first;
    // With Up, both tops 9, count 3 and after_abs 25: rel is 15, start 20 and offset 5, so 3 has
    // passed and the result is 30 + 3 = 33.
    start = first + rel / period * period;
    const Wide offset = rel % period;
    for (unsigned i = 0; i < n; ++i) {
      if (at[i] > offset) {
        found = start + at[i];
        return true;
      }
    }
    start += period;
  }
  found = start + at[0];
  return true;
}

Picos Counter::time_of(Wide abs) const {
  if (!counting()) return kNever;
  if (abs <= position_) return anchor_;
  // Multiplied in 128 bits, so a far event saturates instead of wrapping to an early time.
  const Wide t = Wide{anchor_} + (abs - position_) * tick_;
  return t >= kNever ? kNever : static_cast<Picos>(t);
}

Picos Counter::next_time_at(std::uint64_t count, Picos after) const {
  if (!counting()) return kNever;
  Wide found = 0;
  if (!next_absolute(count, absolute(after), found)) return kNever;
  return time_of(found);
}

std::uint64_t Counter::entries(std::uint64_t count, Picos from, Picos to) const {
  if (!counting() || to <= from) return 0;
  // Positions up to and including `abs` where the count is `count`.
  const auto up_to = [&](Wide abs) -> Wide {
    Wide at[2];
    Wide total = 0;
    const Wide first = length(first_top_);
    for (unsigned i = 0, n = positions_of(count, first_top_, at); i < n; ++i)
      if (at[i] <= abs && at[i] < first) ++total;
    if (abs < first) return total;
    const unsigned n = positions_of(count, top_, at);
    const Wide period = length(top_);
    const Wide rel = abs - first;
    total += rel / period * n;
    for (unsigned i = 0; i < n; ++i)
      if (at[i] <= rel % period) ++total;
    return total;
  };
  // Subtracting the two totals excludes an entry exactly at `from` and includes one at `to`.
  const Wide n = up_to(absolute(to)) - up_to(absolute(from));
  return n > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(n);
}

Picos Counter::last_edge(Picos now) const {
  if (!counting() || now <= anchor_) return anchor_;
  return anchor_ + (now - anchor_) / tick_ * tick_;
}

void Counter::rebase(Picos now, bool restart_tick) {
  if (counting() && now > anchor_) {
    const Wide abs = absolute(now);
    const Picos edge = last_edge(now);
    const Wide first = length(first_top_);
    if (abs >= first) {
      position_ = (abs - first) % length(top_);
      // The anchored period is now one that ran with top_, so a later set_top() cannot alter it.
      first_top_ = top_;
    } else {
      position_ = abs;
    }
    anchor_ = restart_tick ? now : edge;
  } else if (!counting()) {
    anchor_ = now;
  } else if (restart_tick) {
    anchor_ = now;
  }
}

void Counter::set_top(std::uint64_t top, Picos now) {
  rebase(now, false);
  top_ = top;
}

void Counter::restart(Shape shape, std::uint64_t top, Picos now) {
  shape_ = shape;
  top_ = first_top_ = top;
  position_ = 0;
  anchor_ = now;
}

void Counter::load(std::uint64_t count, Picos now) {
  anchor_ = now;
  if (shape_ == Shape::Down) {
    first_top_ = count;
    position_ = 0;
  } else {
    // Loading 8 with top 5 must stretch this period; otherwise position 8 would fall in the next
    // one and read as 2 for Up.
    first_top_ = std::max(top_, count);
    position_ = count;
  }
}

void Counter::set_tick(Picos tick, Picos now) {
  // Must precede the new tick_, since it divides the elapsed time by the old one.
  rebase(now, true);
  tick_ = tick;
}

void Counter::start(Picos now) {
  if (running_) return;
  anchor_ = now;
  running_ = true;
}

void Counter::stop(Picos now) {
  if (!running_) return;
  // Needs running_ still true, or the elapsed ticks would be lost.
  rebase(now, false);
  running_ = false;
  anchor_ = now;
}

}  // namespace boardsim
