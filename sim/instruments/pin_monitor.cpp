#include "instruments/pin_monitor.h"

#include <limits>

namespace boardsim {

PinMonitor::PinMonitor(char port, int pin, bool initial_level)
    : port_(port), pin_(pin), initial_level_(initial_level), level_(initial_level) {}

void PinMonitor::pin_changed(char port, int pin, bool level, Picos when) {
  if (port != port_ || pin != pin_ || level == level_) return;
  if (when < last_edge_) when = last_edge_;
  if (level_) high_total_ += when - last_edge_;
  const Edge edge{when, high_total_};
  if (history_.size() < kHistory) {
    history_.push_back(edge);
  } else {
    history_[edge_count_ % kHistory] = edge;
  }
  ++edge_count_;
  last_edge_ = when;
  level_ = level;
  if (!level) {
    last_fall_ = when;
    return;
  }
  if (seen_rise_) {
    period_ = when - last_rise_;
    high_ = last_fall_ - last_rise_;
  }
  seen_rise_ = true;
  last_rise_ = when;
}

double PinMonitor::frequency_hz() const {
  return period_ == 0 ? 0.0 : static_cast<double>(kPicosPerSecond) / static_cast<double>(period_);
}

double PinMonitor::duty() const {
  return period_ == 0 ? 0.0 : static_cast<double>(high_) / static_cast<double>(period_);
}

double PinMonitor::high_fraction(Picos from, Picos to) const {
  if (to <= from) return 0.0;
  const auto high_to = high_until(to);
  const auto high_from = high_until(from);
  if (!high_to || !high_from) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(*high_to - *high_from) / static_cast<double>(to - from);
}

std::optional<Picos> PinMonitor::high_until(Picos t) const {
  if (t >= last_edge_) return high_total_ + (level_ ? t - last_edge_ : 0);
  // The last retained edge at or before t, by binary search over edge numbers.
  const std::uint64_t oldest = edge_count_ > kHistory ? edge_count_ - kHistory : 0;
  std::uint64_t lo = oldest;
  std::uint64_t hi = edge_count_;  // edges [lo, hi) are candidates; edge hi-1 is after t here
  if (edge_at(lo).when > t) {
    if (oldest != 0) return std::nullopt;
    return initial_level_ ? t : 0;
  }
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (edge_at(mid).when <= t) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const Edge& edge = edge_at(lo);
  return edge.high_before + (level_after(lo) ? t - edge.when : 0);
}

std::optional<std::uint64_t> PinMonitor::edges_until(Picos t) const {
  const std::uint64_t oldest = oldest_retained();
  if (edge_count_ == 0 || edge_at(oldest).when > t) {
    if (oldest != 0) return std::nullopt;
    return 0;
  }
  std::uint64_t lo = oldest, hi = edge_count_;  // edge lo is at or before t; edges from hi are after
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (edge_at(mid).when <= t) lo = mid;
    else hi = mid;
  }
  return lo + 1;
}

bool PinMonitor::level_at(Picos t) const {
  const auto n = edges_until(t);
  if (!n) return level_after(oldest_retained());  // unknown so far back: the oldest known level
  return *n == 0 ? initial_level_ : level_after(*n - 1);
}

std::optional<Picos> PinMonitor::next_change_after(Picos t) const {
  const auto n = edges_until(t);
  const std::uint64_t next = n ? *n : oldest_retained();
  if (next >= edge_count_) return std::nullopt;
  return edge_at(next).when;
}

std::optional<Picos> PinMonitor::last_rise_until(Picos t) const {
  const auto count = edges_until(t);
  if (!count || *count == 0) return std::nullopt;
  std::uint64_t last = *count - 1;
  if (!level_after(last)) {
    if (last == oldest_retained()) return std::nullopt;
    --last;
  }
  return edge_at(last).when;
}

// Period by period backwards from the last rise, so that only "the last rise at or before a time"
// and the high-time integral depend on how the waveform is kept.
std::optional<PeriodsSeen> PinMonitor::last_periods(unsigned n, Picos before) const {
  if (n == 0) return std::nullopt;
  const auto last = last_rise_until(before);
  if (!last) return std::nullopt;
  Picos first = *last;
  for (unsigned i = 0; i < n; ++i) {
    if (first == 0) return std::nullopt;
    const auto earlier = last_rise_until(first - 1);
    if (!earlier) return std::nullopt;
    first = *earlier;
  }
  const auto high_last = high_until(*last), high_first = high_until(first);
  if (!high_last || !high_first) return std::nullopt;
  PeriodsSeen seen;
  seen.count = n;
  seen.first_rise = first;
  seen.last_rise = *last;
  seen.high = *high_last - *high_first;
  return seen;
}

void PinFanout::pin_changed(char port, int pin, bool level, Picos when) {
  for (PinSink* sink : sinks_) sink->pin_changed(port, pin, level, when);
}

}  // namespace boardsim
