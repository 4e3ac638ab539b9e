/*
 * Records the level changes of one pin and answers later questions about its level, edges, periods
 * and high time. Single changes and the edges of a periodic wave both end in edge(), which keeps a
 * running high-time total and a ring of recent edges; settle() brings a wave up to a given time
 * and condenses long stretches into pieces. Queries do not settle, so the caller must do that
 * first for an active wave to count up to that time. PinFanout passes pin events on to several
 * sinks, and WaveEdges turns waves into single changes for a sink behind it.
 */
#include "instruments/pin_monitor.h"

#include <algorithm>
#include <limits>

namespace boardsim {

PinMonitor::PinMonitor(char port, int pin, bool initial_level)
    : port_(port), pin_(pin), initial_level_(initial_level), level_(initial_level) {
  history_.reserve(kHistory);  // address space only: pages are touched as edges come
}

void PinMonitor::pin_changed(char port, int pin, bool level, Picos when) {
  // A report of the level the pin already has is no edge and must not be counted.
  if (port != port_ || pin != pin_ || level == level_) return;
  edge(level, when);
}

void PinMonitor::edge(bool level, Picos when) {
  // Time never runs backwards here: a late report is moved to the last edge, so the differences
  // below cannot be negative.
  if (when < last_edge_) when = last_edge_;
  // level_ still holds the level before this edge, so it must be read before it is updated. A rise
  // at 100 and a fall at 160 add 60.
  if (level_) high_total_ += when - last_edge_;
  const Edge e{when, high_total_, level};
  if (history_.size() < kHistory) {
    history_.push_back(e);
  } else {
    // Once the ring is full this slot holds the oldest edge. kept_ goes on counting, so edge
    // numbers stay unique and the oldest kept is kept_ - kHistory.
    history_[kept_ % kHistory] = e;
  }
  ++kept_;
  ++edge_count_;
  last_edge_ = when;
  level_ = level;
  if (!level) {
    last_fall_ = when;
    return;
  }
  // A period needs two rises: with rises at 100 and 200 and a fall at 130, the period is 100 and
  // the high time 30.
  if (seen_rise_) {
    period_ = when - last_rise_;
    high_ = last_fall_ - last_rise_;
  }
  seen_rise_ = true;
  last_rise_ = when;
}

void PinMonitor::pin_wave(char port, int pin, const PeriodicWave& wave) {
  if (port != port_ || pin != pin_) return;
  // The old wave's edges up to the new start must be recorded before it is replaced, as wave_done_
  // then counts from zero for the new one.
  if (wave_) settle(wave.start);
  wave_ = wave;
  wave_done_ = 0;
}

void PinMonitor::pin_wave_end(char port, int pin, Picos end) {
  if (port != port_ || pin != pin_ || !wave_) return;
  // Has to come before the reset, because settle() does nothing without a wave.
  settle(end);
  wave_.reset();
}

void PinMonitor::settle(Picos t) {
  if (!wave_) return;
  const PeriodicWave& w = *wave_;
  const std::uint64_t due = w.edges_until(t);
  if (due <= wave_done_) return;
  // Only the last kReplayed edges go through edge(), which also renews period_ and high_. Were
  // kReplayed 100, with 1000 edges due and none done, last would be 899: edges 0 to 899 are
  // counted in bulk and 900 to 999 replayed.
  if (due - wave_done_ > kReplayed) {
    // Count the stretch up to the last skipped edge at once; keep it as one piece.
    const std::uint64_t last = due - kReplayed - 1;
    const Picos last_time = w.edge_time(last);
    // Built before the totals move, since it stores the state at the start of the stretch. It ends
    // at the first replayed edge.
    Piece piece{last_edge_, w.edge_time(last + 1), high_total_, level_, w};
    high_total_ += high_between(w, level_, last_edge_, last_time);
    edge_count_ += last + 1 - wave_done_;
    last_edge_ = last_time;
    level_ = w.level_after(last);
    wave_done_ = last + 1;
    pieces_.push_back(piece);
    if (pieces_.size() > kPieces) {
      pieces_.pop_front();
      // From now on a gap in the past is possible, so high_until may no longer fall back on the
      // initial level.
      pieces_dropped_ = true;
    }
  }
  for (; wave_done_ < due; ++wave_done_) edge(w.level_after(wave_done_), w.edge_time(wave_done_));
}

// High time in [from, to) of a pin at `level` at `from` that follows `wave` from then on (from is
// an edge of the wave or no later than its start).
Picos PinMonitor::high_between(const PeriodicWave& wave, bool level, Picos from, Picos to) {
  if (to <= from) return 0;
  // Until the wave starts the pin holds its old level. From 50 to 200 with a start at 80, a high
  // pin adds 30 to the wave's own high time.
  if (from < wave.start) {
    const Picos before = std::min(to, wave.start) - from;
    return (level ? before : 0) + (to > wave.start ? wave.high_time(to) : 0);
  }
  return wave.high_time(to) - wave.high_time(from);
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
  // Part of the window is older than what is kept; NaN keeps that apart from a true 0.
  if (!high_to || !high_from) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(*high_to - *high_from) / static_cast<double>(to - from);
}

std::optional<Picos> PinMonitor::high_until(Picos t) const {
  // No edge follows, so the current level is extended to t.
  if (t >= last_edge_) return high_total_ + (level_ ? t - last_edge_ : 0);
  // Newest first, stopping at the first piece that ends before t.
  for (auto it = pieces_.rbegin(); it != pieces_.rend() && it->to >= t; ++it) {
    if (it->from <= t) return it->high_before + high_between(it->wave, it->level, it->from, t);
  }
  // The last kept edge at or before t, by binary search over the kept edges.
  const std::uint64_t oldest = kept_ > kHistory ? kept_ - kHistory : 0;
  std::uint64_t lo = oldest;
  std::uint64_t hi = kept_;  // edges [lo, hi) are candidates; edge hi-1 is after t here
  if (kept_ == 0 || edge_at(lo).when > t) {
    // With nothing forgotten, the pin held its initial level from time 0 until t.
    if (oldest != 0 || pieces_dropped_) return std::nullopt;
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
  const Edge& e = edge_at(lo);
  // The edge's stored total plus the time since: a rise at 100 with 40 before it gives 70 at 130.
  return e.high_before + (e.level_after ? t - e.when : 0);
}

std::optional<std::uint64_t> PinMonitor::kept_until(Picos t) const {
  const std::uint64_t oldest = kept_ > kHistory ? kept_ - kHistory : 0;
  if (kept_ == 0 || edge_at(oldest).when > t) return std::nullopt;
  std::uint64_t lo = oldest, hi = kept_;
  // Edge lo is at or before t and edge hi, if there is one, is after it. For edges at 10, 20 and
  // 30 and t = 25 the search ends on the one at 20.
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (edge_at(mid).when <= t) lo = mid;
    else hi = mid;
  }
  return lo;
}

const PinMonitor::Piece* PinMonitor::piece_at(Picos t) const {
  // A piece excludes its end, since the edge there is in the ring.
  for (auto it = pieces_.rbegin(); it != pieces_.rend() && it->to > t; ++it)
    if (it->from <= t) return &*it;
  return nullptr;
}

// Edges are kept, or skipped inside a piece whose `from` is a kept edge (or no edge at all).
std::optional<PinMonitor::Change> PinMonitor::last_change_until(Picos t) const {
  if (t >= last_edge_) {
    if (edge_count_ == 0) return std::nullopt;
    return Change{last_edge_, level_};
  }
  if (const Piece* p = piece_at(t)) {
    const std::uint64_t k = p->wave.edges_until(t);
    if (k > 0 && p->wave.edge_time(k - 1) > p->from) return Change{p->wave.edge_time(k - 1), p->wave.level_after(k - 1)};
    // The wave has no edge after the piece's start by t, so the answer is the edge kept at that
    // start or before.
    t = p->from;
  }
  const auto i = kept_until(t);
  if (!i) return std::nullopt;
  return Change{edge_at(*i).when, edge_at(*i).level_after};
}

std::optional<Picos> PinMonitor::last_rise_until(Picos t) const {
  const auto c = last_change_until(t);
  if (!c) return std::nullopt;
  if (c->level_after) return c->when;
  // The last change was a fall, so the rise is sought just before it; at time 0 there is no
  // earlier moment to ask about.
  if (c->when == 0) return std::nullopt;
  const auto before = last_change_until(c->when - 1);
  if (!before || !before->level_after) return std::nullopt;
  return before->when;
}

bool PinMonitor::level_at(Picos t) const {
  if (t >= last_edge_) return level_;
  if (const Piece* p = piece_at(t)) return t < p->wave.start ? p->level : p->wave.level_at(t);
  if (const auto i = kept_until(t)) return edge_at(*i).level_after;
  // Before the oldest kept edge: the level that edge changed from.
  return kept_ == 0 ? level_ : !edge_at(kept_ > kHistory ? kept_ - kHistory : 0).level_after;
}

std::optional<Picos> PinMonitor::next_change_after(Picos t) const {
  if (t >= last_edge_) {
    // Only the active wave knows what comes next: a change still to come.
    if (!wave_) return std::nullopt;
    // Edges are numbered from 0, so the count of those up to t is the number of the next one.
    return wave_->edge_time(wave_->edges_until(t));
  }
  if (const Piece* p = piece_at(t)) return std::min(p->wave.edge_time(p->wave.edges_until(t)), p->to);
  const auto i = kept_until(t);
  // With no kept edge at or before t, the oldest kept edge is the next known one.
  const std::uint64_t next = i ? *i + 1 : (kept_ > kHistory ? kept_ - kHistory : 0);
  if (next >= kept_) return std::nullopt;
  return edge_at(next).when;
}

// Period by period backwards from the last rise; inside a skipped stretch whole wave periods at a
// time, since there every wave period holds the same rises.
std::optional<PeriodsSeen> PinMonitor::last_periods(unsigned n, Picos before) const {
  if (n == 0) return std::nullopt;
  const auto last = last_rise_until(before);
  if (!last) return std::nullopt;
  Picos first = *last;
  std::uint64_t left = n;
  while (left > 0) {
    if (const Piece* p = piece_at(first); p && first > p->from) {
      // Half of a wave period's edges are rises. With 4 edges per period and 5 periods left, two
      // wave periods are jumped, which leaves one for the single steps below.
      const std::uint64_t rises_per_period = p->wave.count / 2;
      const Picos floor = std::max(p->from, p->wave.start);
      // Capped so that the jump neither overshoots n nor leaves the stretch where the wave holds.
      const std::uint64_t whole = std::min<std::uint64_t>(left / rises_per_period, first > floor ? (first - floor) / p->wave.period : 0);
      if (whole > 0) {
        first -= whole * p->wave.period;
        left -= whole * rises_per_period;
        continue;
      }
    }
    if (first == 0) return std::nullopt;
    const auto earlier = last_rise_until(first - 1);
    if (!earlier) return std::nullopt;
    first = *earlier;
    --left;
  }
  // Both ends are rises, so the difference covers exactly n full periods.
  const auto high_last = high_until(*last), high_first = high_until(first);
  if (!high_last || !high_first) return std::nullopt;
  PeriodsSeen seen;
  seen.count = n;
  seen.first_rise = first;
  seen.last_rise = *last;
  seen.high = *high_last - *high_first;
  return seen;
}

void PinFanout::add(PinSink& sink) {
  // Only the pointer is kept: the sink must outlive the fanout.
  sinks_.push_back(&sink);
  for (auto& sinks : by_pin_) sinks.push_back(&sink);
}

void PinFanout::add(PinSink& sink, char port, int pin) {
  // Also listed here because waves, settling and unknown pins go to every sink, so even a sink
  // added for one pin must check port and pin itself.
  sinks_.push_back(&sink);
  if (known(port, pin)) by_pin_[static_cast<std::size_t>(key(port, pin))].push_back(&sink);
}

// The chip's pins change often (a UART's every bit edge): each change goes to its own pin's list.
void PinFanout::pin_changed(char port, int pin, bool level, Picos when) {
  if (!known(port, pin)) {
    for (PinSink* sink : sinks_) sink->pin_changed(port, pin, level, when);
    return;
  }
  for (PinSink* sink : by_pin_[static_cast<std::size_t>(key(port, pin))]) sink->pin_changed(port, pin, level, when);
}

void PinFanout::pin_wave(char port, int pin, const PeriodicWave& wave) {
  for (PinSink* sink : sinks_) sink->pin_wave(port, pin, wave);
}

void PinFanout::pin_wave_end(char port, int pin, Picos end) {
  for (PinSink* sink : sinks_) sink->pin_wave_end(port, pin, end);
}

void PinFanout::settle(Picos t) {
  for (PinSink* sink : sinks_) sink->settle(t);
}

void WaveEdges::pin_wave(char port, int pin, const PeriodicWave& wave) {
  for (Active& a : active_) {
    if (a.port == port && a.pin == pin) {
      // Finishes the old wave up to the new start before its entry is overwritten.
      emit(a, wave.start);
      a = Active{port, pin, wave, 0};
      return;
    }
  }
  active_.push_back(Active{port, pin, wave, 0});
}

void WaveEdges::pin_wave_end(char port, int pin, Picos end) {
  for (std::size_t i = 0; i < active_.size(); ++i) {
    if (active_[i].port != port || active_[i].pin != pin) continue;
    emit(active_[i], end);
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
    // A pin has at most one active wave, so the search can end here, and the index is not used
    // after the erase.
    return;
  }
}

void WaveEdges::settle(Picos t) {
  // Edges come before the inner settle, so the inner sink has them by then. They arrive pin by
  // pin, not merged by time.
  for (Active& a : active_) emit(a, t);
  inner_.settle(t);
}

void WaveEdges::emit(Active& a, Picos upto) {
  const std::uint64_t due = a.wave.edges_until(upto);
  // done persists between calls, so no edge is sent twice: with 4 done and 6 due, edges 4 and 5 go
  // out.
  for (; a.done < due; ++a.done) inner_.pin_changed(a.port, a.pin, a.wave.level_after(a.done), a.wave.edge_time(a.done));
}

}  // namespace boardsim
