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

void PinFanout::pin_changed(char port, int pin, bool level, Picos when) {
  for (PinSink* sink : sinks_) sink->pin_changed(port, pin, level, when);
}

}  // namespace boardsim
