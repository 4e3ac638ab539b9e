#include "instruments/pin_recorder.h"

#include <algorithm>
#include <map>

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
  const auto ns = [from](Picos when) { return (when - from + 500) / 1000; };
  std::string out = "$comment boardsim pins from " + std::to_string(from / 1000) + " ns $end\n";
  out += "$timescale 1 ns $end\n$scope module board $end\n";
  std::vector<Window> windows;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    std::string name = tracks_[i].pin.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; }, '_');
    out += "$var wire 1 " + std::string(1, static_cast<char>('!' + i)) + " " + name + " $end\n";
    windows.push_back(window(i, from, to));
  }
  out += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (std::size_t i = 0; i < windows.size(); ++i)
    out += std::string(1, windows[i].level_at_from ? '1' : '0') + static_cast<char>('!' + i) + "\n";
  out += "$end\n";
  // Merge by time; the level after each edge alternates from the level at `from`.
  std::multimap<Picos, std::pair<std::size_t, bool>> changes;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    bool level = windows[i].level_at_from;
    for (Picos when : windows[i].edges) changes.emplace(ns(when), std::pair{i, level = !level});
  }
  Picos written = 0;
  for (const auto& [when, change] : changes) {
    if (when != written) out += "#" + std::to_string(when) + "\n";
    written = when;
    out += std::string(1, change.second ? '1' : '0') + static_cast<char>('!' + change.first) + "\n";
  }
  out += "#" + std::to_string(ns(to)) + "\n";
  return out;
}

}  // namespace boardsim
