/*
 * Records the edges of chosen pins in bounded memory and rebuilds parts of that history on
 * request, as edge times or as VCD text. Single edges go into a ring per pin and periodic waves
 * into a queue of stretches that hold an edge count; singles_before ties the two into one order.
 * settle and later events advance the active wave through grow_wave, so readers see it only as far
 * as the last such call. window merges both stores, and vcd feeds the windows to a VcdWriter.
 */
#include "instruments/pin_recorder.h"

#include <algorithm>

#include "instruments/vcd.h"

namespace boardsim {

// Raises a capacity of 0 to 1, because edge numbers are taken modulo capacity_ to find their ring
// slot.
PinRecorder::PinRecorder(std::vector<Pin> pins, std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  for (Pin& p : pins) {
    Track t;
    t.level = p.initial_level;
    t.pin = std::move(p);
    tracks_.push_back(std::move(t));
  }
}

PinRecorder::Track* PinRecorder::track(char port, int pin) {
  for (Track& t : tracks_)
    if (t.pin.port == port && t.pin.pin == pin) return &t;
  return nullptr;
}

void PinRecorder::pin_changed(char port, int pin, bool level, Picos when) {
  if (Track* t = track(port, pin)) add_edge(*t, level, when);
}

void PinRecorder::add_edge(Track& t, bool level, Picos when) {
  // The wave must be closed first: its edges up to `when` set the level that the next line
  // compares with.
  if (t.wave_active) end_wave(t, when);
  if (level == t.level) return;
  // Keeps the ring's times from decreasing, which the binary search in first_single_after relies
  // on.
  when = std::max(when, t.last);
  const Edge e{when, level};
  if (t.ring.size() < capacity_) t.ring.push_back(e);
  else t.ring[t.count % capacity_] = e;
  ++t.count;
  t.level = level;
  t.last = when;
  if (t.count <= capacity_) return;
  // The oldest single edge was overwritten: so goes every wave older than it.
  t.dropped = true;
  // With capacity 4 and 6 edges seen, edges 2 to 5 remain. max keeps a higher limit already set by
  // drop_stretch. A wave with singles_before 2 stays, since it follows edge 1 and precedes edge 2.
  t.first_kept = std::max(t.first_kept, t.count - capacity_);
  while (!t.stretches.empty() && t.stretches.front().singles_before < t.first_kept) t.stretches.pop_front();
}

void PinRecorder::pin_wave(char port, int pin, const PeriodicWave& wave) {
  Track* t = track(port, pin);
  if (!t) return;
  if (t->wave_active) end_wave(*t, wave.start);
  if (wave.count == 0 || wave.period == 0) return;  // no edges: the pin holds its level
  // The extra single edge keeps levels alternating where the wave starts; vcd recovers levels by
  // flipping alone.
  if (wave.initial != t->level) add_edge(*t, wave.initial, wave.start);  // the wave starts from its level
  Stretch s;
  s.wave = wave;
  s.singles_before = t->count;
  t->stretches.push_back(s);
  t->wave_active = true;
  if (t->stretches.size() > kMaxStretches) drop_stretch(*t);
}

void PinRecorder::pin_wave_end(char port, int pin, Picos end) {
  Track* t = track(port, pin);
  if (t && t->wave_active) end_wave(*t, end);
}

void PinRecorder::settle(Picos t) {
  for (Track& track : tracks_)
    if (track.wave_active) grow_wave(track, t);
}

void PinRecorder::grow_wave(Track& t, Picos upto) {
  Stretch& s = t.stretches.back();
  const std::uint64_t due = s.wave.edges_until(upto);
  if (due <= s.end) return;
  s.end = due;
  t.level = s.wave.level_after(due - 1);
  t.last = s.wave.edge_time(due - 1);
}

void PinRecorder::end_wave(Track& t, Picos end) {
  grow_wave(t, end);
  t.wave_active = false;
  // An ended wave without edges is removed, because last_time needs end > begin.
  if (t.stretches.back().end == t.stretches.back().begin) t.stretches.pop_back();
}

// Drops the oldest wave and the single edges before it.
void PinRecorder::drop_stretch(Track& t) {
  t.dropped = true;
  // Those edges may still sit in the ring, but first_kept hides them from the lookups.
  t.first_kept = std::max(t.first_kept, t.stretches.front().singles_before);
  t.stretches.pop_front();
}

// Binary search over the kept edge numbers; edges exactly at `when` count as past. With times 10,
// 20, 20, 30 and `when` 20 it returns the edge at 30; a result of t.count means none is later.
std::uint64_t PinRecorder::first_single_after(const Track& t, Picos when) const {
  std::uint64_t lo = t.first_kept, hi = t.count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (edge(t, mid).when <= when) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::optional<bool> PinRecorder::level_after_last(const Track& t, Picos when) const {
  const std::uint64_t next_single = first_single_after(t, when);
  const bool has_single = next_single > t.first_kept;
  // The last wave that has begun by `when`.
  const auto it = std::upper_bound(t.stretches.begin(), stretches_end(t), when,
                                   [](Picos w, const Stretch& s) { return w < s.first_time(); });
  if (it != t.stretches.begin()) {
    const Stretch& s = *(it - 1);
    // The wave is the later of the two unless the single edge comes after it.
    if (!has_single || next_single - 1 < s.singles_before) {
      // s.end caps the count because a wave that was cut short never made its later edges.
      const std::uint64_t k = std::min(s.wave.edges_until(when), s.end);
      return s.wave.level_after(k - 1);
    }
  }
  if (has_single) return edge(t, next_single - 1).level;
  return std::nullopt;
}

std::deque<PinRecorder::Stretch>::const_iterator PinRecorder::stretches_end(const Track& t) const {
  // Only the last stretch can be empty, while its wave awaits a first edge; searches must leave it
  // out because last_time has no edge to read.
  const bool growing_empty = t.wave_active && t.stretches.back().end == t.stretches.back().begin;
  return growing_empty ? t.stretches.end() - 1 : t.stretches.end();
}

std::optional<PinRecorder::Edge> PinRecorder::first_kept_edge(const Track& t) const {
  const bool wave_first = t.stretches.begin() != stretches_end(t) && t.stretches.front().singles_before == t.first_kept;
  if (wave_first) {
    const Stretch& s = t.stretches.front();
    return Edge{s.first_time(), s.wave.level_after(s.begin)};
  }
  if (t.first_kept < t.count) return edge(t, t.first_kept);
  return std::nullopt;
}

Picos PinRecorder::complete_from(const Track& t) const {
  if (!t.dropped) return 0;
  const auto first = first_kept_edge(t);
  return first ? first->when : t.last;
}

PinRecorder::Window PinRecorder::window(std::size_t index, Picos from, Picos to) const {
  const Track& t = tracks_.at(index);
  Window w;
  if (const auto level = level_after_last(t, from)) {
    w.level_at_from = *level;
  } else if (!t.dropped) {
    w.level_at_from = t.pin.initial_level;
  } else {
    w.complete = false;  // the edge before `from` was dropped
    const auto first = first_kept_edge(t);
    // Edges alternate, so the level before the first kept one is its opposite.
    w.level_at_from = first ? !first->level : t.level;
  }
  // Single edges and waves in the pin's order, each from its first edge after `from`.
  std::uint64_t single = first_single_after(t, from);
  auto emit_singles = [&](std::uint64_t below) {
    for (; single < below && edge(t, single).when <= to; ++single) w.edges.push_back(edge(t, single).when);
  };
  // Skips waves whose last edge is at or before `from`; edges_until(from) then gives the index to
  // start at, such as 4 when edges 0 to 3 are already past.
  auto it = std::upper_bound(t.stretches.begin(), stretches_end(t), from,
                             [](Picos f, const Stretch& s) { return f < s.last_time(); });
  for (; it != stretches_end(t) && it->first_time() <= to; ++it) {
    emit_singles(it->singles_before);
    for (std::uint64_t k = std::max(it->begin, it->wave.edges_until(from)); k < it->end; ++k) {
      const Picos when = it->wave.edge_time(k);
      if (when > to) break;
      w.edges.push_back(when);
    }
  }
  emit_singles(t.count);
  return w;
}

std::size_t PinRecorder::edges_after(std::size_t index, Picos when) const {
  const Track& t = tracks_.at(index);
  std::uint64_t n = t.count - first_single_after(t, when);
  auto it = std::upper_bound(t.stretches.begin(), stretches_end(t), when,
                             [](Picos w, const Stretch& s) { return w < s.last_time(); });
  // Counts a wave's edges without computing each time: 10 counted edges with 4 at or before `when`
  // add 6.
  for (; it != stretches_end(t); ++it) n += it->end - std::max(it->begin, it->wave.edges_until(when));
  return static_cast<std::size_t>(n);
}

Picos PinRecorder::history_from() const {
  Picos from = 0;
  for (const Track& t : tracks_) from = std::max(from, complete_from(t));
  return from;
}

std::string PinRecorder::vcd(Picos from, Picos to) const {
  from = std::max(from, history_from());
  to = std::max(to, from);
  std::vector<VcdPin> pins;
  std::vector<Window> windows;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    windows.push_back(window(i, from, to));
    const Pin& p = tracks_[i].pin;
    pins.push_back({p.port, p.pin, p.name, windows.back().level_at_from, p.always});
  }
  std::string text;
  VcdWriter writer(&text, pins, "boardsim pins from " + std::to_string(from / 1000) + " ns");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    bool level = windows[i].level_at_from;  // each edge flips it
    // The writer queues changes per pin and merges them by time in finish, so the pins can be fed
    // one after another.
    for (Picos when : windows[i].edges)
      writer.pin_changed(pins[i].port, pins[i].pin, level = !level, when - from);
  }
  writer.finish(to - from);
  return text;
}

}  // namespace boardsim
