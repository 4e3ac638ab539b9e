#include "instruments/pin_recorder.h"

#include <algorithm>

#include "instruments/vcd.h"

namespace boardsim {

PinRecorder::PinRecorder(std::vector<Pin> pins, std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  for (Pin& p : pins) {
    Track t{std::move(p), false, {}, 0, 0};
    t.level = t.pin.initial_level;
    tracks_.push_back(std::move(t));
  }
}

void PinRecorder::pin_changed(char port, int pin, bool level, Picos when) {
  for (Track& t : tracks_) {
    if (t.pin.port != port || t.pin.pin != pin) continue;
    if (level == t.level) return;
    when = std::max(when, t.last);
    const Edge e{when, level};
    if (t.ring.size() < capacity_) t.ring.push_back(e);
    else t.ring[t.count % capacity_] = e;
    ++t.count;
    t.level = level;
    t.last = when;
    return;
  }
}

std::size_t PinRecorder::first_after(const Track& t, Picos when) const {
  std::size_t lo = oldest(t), hi = t.count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (edge(t, mid).when <= when) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

PinRecorder::Window PinRecorder::window(std::size_t index, Picos from, Picos to) const {
  const Track& t = tracks_.at(index);
  Window w;
  const std::size_t first = first_after(t, from);
  if (first > oldest(t)) {
    w.level_at_from = edge(t, first - 1).level;
  } else if (t.count > capacity_) {
    w.complete = false;  // the edge before `from` was overwritten
    w.level_at_from = !edge(t, first).level;
  } else {
    w.level_at_from = t.pin.initial_level;
  }
  for (std::size_t i = first; i < t.count && edge(t, i).when <= to; ++i) w.edges.push_back(edge(t, i).when);
  return w;
}

std::size_t PinRecorder::edges_after(std::size_t index, Picos when) const {
  const Track& t = tracks_.at(index);
  return t.count - first_after(t, when);
}

Picos PinRecorder::history_from() const {
  Picos from = 0;
  for (const Track& t : tracks_)
    if (t.count > capacity_) from = std::max(from, edge(t, oldest(t)).when);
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
    pins.push_back({p.port, p.pin, p.name, windows.back().level_at_from});
  }
  std::string text;
  VcdWriter writer(&text, pins, "boardsim pins from " + std::to_string(from / 1000) + " ns");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    bool level = windows[i].level_at_from;  // each edge flips it
    for (Picos when : windows[i].edges)
      writer.pin_changed(pins[i].port, pins[i].pin, level = !level, when - from);
  }
  writer.finish(to - from);
  return text;
}

}  // namespace boardsim
