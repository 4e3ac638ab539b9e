#include "parts/pin_network.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

namespace boardsim {
namespace {

// The chip's input thresholds at 3.3 V: VIH 0.65 x VDD, VIL 0.35 x VDD.
constexpr double kInputHighVolts = 0.65 * kChipSupplyVolts;
constexpr double kInputLowVolts = 0.35 * kChipSupplyVolts;
// Two drivers whose voltages differ by less than this agree (3V3 and a chip pin driven high).
constexpr double kSameVolts = 0.001;

int find_root(std::vector<int>& parent, int i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

void join(std::vector<int>& parent, int a, int b) { parent[find_root(parent, a)] = find_root(parent, b); }

Strength strength_of(PinDrive::Kind kind) {
  switch (kind) {
    case PinDrive::Kind::None: return Strength::None;
    case PinDrive::Kind::Low:
    case PinDrive::Kind::High: return Strength::Strong;
    case PinDrive::Kind::Volts: return Strength::Resistive;
    case PinDrive::Kind::PullDown:
    case PinDrive::Kind::PullUp: return Strength::Pull;
  }
  return Strength::None;
}

Strength weaker(Strength s) { return s == Strength::None ? s : static_cast<Strength>(static_cast<int>(s) - 1); }

}  // namespace

// Combines what drives one node: the strongest candidates win; disagreeing ones leave it Floating.
class PinNetwork::NodeLevel {
 public:
  void add(Strength s, double volts, PinNetwork::Endpoint source) {
    if (s == Strength::None || s < state_.strength) return;
    if (s > state_.strength) {
      state_ = {level_of_volts(volts), s, volts, false};
      first_ = source;
      other_ = -1;
    } else if (!state_.conflict && disagree(s, volts)) {
      state_.conflict = true;
      state_.level = Level::Floating;
      other_ = source;
    }
  }
  const NetState& state() const { return state_; }
  PinNetwork::Endpoint first() const { return first_; }
  PinNetwork::Endpoint other() const { return other_; }

 private:
  // Strong drivers at different voltages short their supplies (a chip pin high against 5 V); weaker
  // ones only disagree when they read as different levels (the LCD's pull-ups to 5 V and the chip's
  // to 3.3 V both read High).
  bool disagree(Strength s, double volts) const {
    if (s == Strength::Strong) return std::fabs(volts - state_.volts) >= kSameVolts;
    return level_of_volts(volts) != state_.level;
  }

  NetState state_;
  PinNetwork::Endpoint first_ = -1, other_ = -1;
};


const char* level_name(Level level) {
  switch (level) {
    case Level::Low: return "low";
    case Level::High: return "high";
    case Level::Floating: return "floating";
  }
  return "?";
}

Level level_of_volts(double volts) {
  if (volts >= kInputHighVolts) return Level::High;
  if (volts <= kInputLowVolts) return Level::Low;
  return Level::Floating;
}

Part::Part(std::string id, std::vector<std::string> pins, std::vector<Link> links)
    : id_(std::move(id)), pins_(std::move(pins)), links_(std::move(links)) {}

std::optional<int> Part::pin_index(std::string_view name) const {
  const auto it = std::find(pins_.begin(), pins_.end(), name);
  if (it == pins_.end()) return std::nullopt;
  return static_cast<int>(it - pins_.begin());
}

std::string Part::set_control(std::string_view control, double value, Picos when) {
  (void)value, (void)when;
  return std::string(type()) + " has no control '" + std::string(control) + "'";
}

void Part::drive(int pin, PinDrive drive, Picos when) {
  if (network_) network_->drive(first_endpoint_ + pin, drive, when);
}

void Part::switch_changed(Picos when) {
  if (!network_ || !network_->started_) return;
  for (std::size_t i = 0; i < pins_.size(); ++i) network_->mark_dirty(network_->endpoints_[first_endpoint_ + i].net);
  network_->settle(when);
}

NetState Part::pin_state(int pin) const { return network_ ? network_->state(first_endpoint_ + pin) : NetState{}; }

SimLog* Part::log() const { return network_ ? &network_->log_ : nullptr; }

PinNetwork::~PinNetwork() = default;

void PinNetwork::check_building() const {
  if (started_) throw std::logic_error("pin network: wiring after start");
}

PinNetwork::Endpoint PinNetwork::add_board_pin(std::string name, PinDrive fixed) {
  check_building();
  const auto e = static_cast<Endpoint>(endpoints_.size());
  if (!by_name_.emplace(name, e).second) throw std::logic_error("pin network: board pin " + name + " twice");
  endpoints_.push_back({std::move(name), nullptr, 0, fixed, -1});
  return e;
}

Part& PinNetwork::add_part(std::unique_ptr<Part> part) {
  check_building();
  if (!parts_by_id_.emplace(part->id(), part.get()).second) throw std::logic_error("pin network: part " + part->id() + " twice");
  part->network_ = this;
  part->first_endpoint_ = static_cast<int>(endpoints_.size());
  for (std::size_t i = 0; i < part->pin_names().size(); ++i) {
    std::string name = part->id() + ":" + part->pin_names()[i];
    by_name_.emplace(name, static_cast<Endpoint>(endpoints_.size()));
    endpoints_.push_back({std::move(name), part.get(), static_cast<int>(i), {}, -1});
  }
  parts_.push_back(std::move(part));
  return *parts_.back();
}

void PinNetwork::wire(Endpoint a, Endpoint b) {
  check_building();
  const auto n = static_cast<Endpoint>(endpoints_.size());
  if (a < 0 || b < 0 || a >= n || b >= n) throw std::out_of_range("pin network: no such endpoint");
  wires_.emplace_back(a, b);
}

void PinNetwork::build_nets() {
  const int n = static_cast<int>(endpoints_.size());
  std::vector<int> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  for (const auto& [a, b] : wires_) join(parent, a, b);
  for (const auto& part : parts_)
    for (const Part::Link& link : part->links())
      if (link.kind == Part::Link::Kind::Wire) join(parent, part->first_endpoint_ + link.a, part->first_endpoint_ + link.b);
  std::vector<int> net_of_root(n, -1);
  for (int e = 0; e < n; ++e) {
    const int root = find_root(parent, e);
    if (net_of_root[root] < 0) {
      net_of_root[root] = static_cast<int>(nets_.size());
      nets_.emplace_back();
    }
    endpoints_[e].net = net_of_root[root];
    nets_[endpoints_[e].net].members.push_back(e);
    if (endpoints_[e].drive.kind != PinDrive::Kind::None) ++nets_[endpoints_[e].net].drivers;
  }
  // Clusters: nets that a switch or resistor may join.
  std::vector<int> net_parent(nets_.size());
  std::iota(net_parent.begin(), net_parent.end(), 0);
  for (const auto& part : parts_)
    for (const Part::Link& link : part->links())
      if (link.kind != Part::Link::Kind::Wire)
        join(net_parent, endpoints_[part->first_endpoint_ + link.a].net, endpoints_[part->first_endpoint_ + link.b].net);
  std::vector<int> cluster_of_root(nets_.size(), -1);
  for (std::size_t i = 0; i < nets_.size(); ++i) {
    const int root = find_root(net_parent, static_cast<int>(i));
    if (cluster_of_root[root] < 0) {
      cluster_of_root[root] = static_cast<int>(clusters_.size());
      clusters_.emplace_back();
    }
    Cluster& c = clusters_[cluster_of_root[root]];
    nets_[i].cluster = cluster_of_root[root];
    nets_[i].local = static_cast<int>(c.nets.size());
    c.nets.push_back(static_cast<int>(i));
  }
  for (const auto& part : parts_)
    for (std::size_t l = 0; l < part->links().size(); ++l)
      if (part->links()[l].kind != Part::Link::Kind::Wire)
        clusters_[nets_[endpoints_[part->first_endpoint_ + part->links()[l].a].net].cluster].links.emplace_back(part.get(), l);
  dirty_.assign(clusters_.size(), false);
}

void PinNetwork::start(Picos when) {
  check_building();
  build_nets();
  started_ = true;
  std::vector<int> all;
  for (std::size_t c = 0; c < clusters_.size(); ++c) resolve(static_cast<int>(c), when, all);
  // Every part hears its pins' first levels, even those that did not differ from the default.
  all.resize(nets_.size());
  std::iota(all.begin(), all.end(), 0);
  settling_ = true;
  notify(all, when);
  settling_ = false;
  settle(when);
}

std::optional<PinNetwork::Endpoint> PinNetwork::endpoint(std::string_view name) const {
  const auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::string PinNetwork::endpoint_name(Endpoint e) const {
  const EndpointInfo& info = endpoints_.at(static_cast<std::size_t>(e));
  return info.part ? info.name : "board:" + info.name;
}

Part* PinNetwork::part(std::string_view id) const {
  const auto it = parts_by_id_.find(std::string(id));
  return it == parts_by_id_.end() ? nullptr : it->second;
}

const NetState& PinNetwork::state(Endpoint e) const {
  static const NetState kUnresolved;
  const int net = endpoints_.at(static_cast<std::size_t>(e)).net;
  return net < 0 ? kUnresolved : nets_[net].state;
}

bool PinNetwork::joined(Endpoint a, Endpoint b) const {
  const int na = endpoints_.at(static_cast<std::size_t>(a)).net, nb = endpoints_.at(static_cast<std::size_t>(b)).net;
  if (na < 0 || nb < 0) return a == b;
  if (na == nb) return true;
  if (nets_[na].cluster != nets_[nb].cluster) return false;
  const Cluster& c = clusters_[nets_[na].cluster];
  std::vector<int> parent(c.nets.size());
  std::iota(parent.begin(), parent.end(), 0);
  for (const auto& [part, l] : c.links) {
    const Part::Link& link = part->links()[l];
    if (link.kind == Part::Link::Kind::Switch && part->link_closed(l))
      join(parent, nets_[endpoints_[part->first_endpoint_ + link.a].net].local,
           nets_[endpoints_[part->first_endpoint_ + link.b].net].local);
  }
  return find_root(parent, nets_[na].local) == find_root(parent, nets_[nb].local);
}

void PinNetwork::drive(Endpoint e, PinDrive drive, Picos when) {
  EndpointInfo& info = endpoints_.at(static_cast<std::size_t>(e));
  if (info.drive == drive) return;
  const bool was_driving = info.drive.kind != PinDrive::Kind::None;
  info.drive = drive;
  if (!started_) return;
  Net& net = nets_[info.net];
  net.drivers += static_cast<int>(drive.kind != PinDrive::Kind::None) - static_cast<int>(was_driving);
  if (!settling_ && dirty_list_.empty() && clusters_[net.cluster].links.empty()) {
    // The common case (a chip pin's net with no switch or resistor): its first round at once,
    // the parts' answers, if any, in settle() as usual.
    settling_ = true;
    if (resolve_plain(info.net, e)) notify_net(info.net, when);
    settling_ = false;
    if (!dirty_list_.empty()) settle(when);
    return;
  }
  mark_dirty(info.net);
  settle(when);
}

void PinNetwork::mark_dirty(int net) {
  const int c = nets_[net].cluster;
  if (dirty_[c]) return;
  dirty_[c] = true;
  dirty_list_.push_back(c);
}

// Resolves the dirty clusters and tells the parts, round after round while the parts answer with
// new drives; nested calls (a part driving from pin_changed) only mark their cluster.
void PinNetwork::settle(Picos when) {
  if (settling_) return;
  settling_ = true;
  for (int round = 0; !dirty_list_.empty(); ++round) {
    if (round == kMaxRounds) {
      log_.guest_error("pins", "the parts on " + net_name(clusters_[dirty_list_.front()].nets.front()) +
                                   " did not settle after " + std::to_string(kMaxRounds) + " rounds");
      for (int c : dirty_list_) dirty_[c] = false;
      dirty_list_.clear();
      break;
    }
    // Scratch lists kept between calls, so that a change allocates nothing once they have grown.
    round_.swap(dirty_list_);
    dirty_list_.clear();
    changed_.clear();
    for (int c : round_) {
      dirty_[c] = false;
      resolve(c, when, changed_);
    }
    round_.clear();
    notify(changed_, when);
  }
  settling_ = false;
}

void PinNetwork::resolve(int cluster, Picos when, std::vector<int>& changed) {
  (void)when;
  const Cluster& c = clusters_[cluster];
  if (c.links.empty()) {  // one net, no switch or resistor: the common case, with no allocation
    if (resolve_plain(c.nets.front())) changed.push_back(c.nets.front());
    return;
  }
  const std::size_t count = c.nets.size();
  // Nodes: the nets closed switches join.
  std::vector<int> node(count);
  std::iota(node.begin(), node.end(), 0);
  const auto local = [&](const Part* part, int pin) { return nets_[endpoints_[part->first_endpoint_ + pin].net].local; };
  for (const auto& [part, l] : c.links) {
    const Part::Link& link = part->links()[l];
    if (link.kind == Part::Link::Kind::Switch && part->link_closed(l)) join(node, local(part, link.a), local(part, link.b));
  }
  std::vector<PinNetwork::NodeLevel> own(count);
  for (std::size_t i = 0; i < count; ++i)
    for (Endpoint e : nets_[c.nets[i]].members) {
      const PinDrive& d = endpoints_[e].drive;
      own[find_root(node, static_cast<int>(i))].add(strength_of(d.kind), d.volts, e);
    }
  // Resistors pass a node's level to the other side one strength down, until nothing changes (a
  // level loses strength at every step, so this ends within the cluster's size).
  std::vector<PinNetwork::NodeLevel> level = own;
  for (std::size_t pass = 0; pass <= count; ++pass) {
    bool grew = false;
    std::vector<PinNetwork::NodeLevel> next = own;
    for (const auto& [part, l] : c.links) {
      const Part::Link& link = part->links()[l];
      if (link.kind != Part::Link::Kind::Resistor) continue;
      const int a = find_root(node, local(part, link.a)), b = find_root(node, local(part, link.b));
      if (a == b) continue;
      for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        const NetState& s = level[from].state();
        if (s.has_volts()) next[to].add(weaker(s.strength), s.volts, level[from].first());
      }
    }
    for (std::size_t i = 0; i < count; ++i) grew |= !(next[i].state() == level[i].state());
    level.swap(next);
    if (!grew) break;
  }
  // Nets a closed switch joins share one level: a contention there is reported once, on the
  // node's first net.
  std::vector<bool> reported(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    const auto root = static_cast<std::size_t>(find_root(node, static_cast<int>(i)));
    update_net(c.nets[i], level[root], changed, !reported[root]);
    reported[root] = true;
  }
}

// A net no link touches, from its own members' drives alone: whether its state changed. When
// `driven` (the member whose drive just changed) is the only member that drives anything, or no
// member does, the others (which add nothing) need not be looked at.
bool PinNetwork::resolve_plain(int index, Endpoint driven) {
  Net& net = nets_[index];
  if (net.drivers == 1 && driven >= 0 && endpoints_[driven].drive.kind != PinDrive::Kind::None) {
    // One driver: its level, never a conflict (so no contention to report).
    const PinDrive& d = endpoints_[driven].drive;
    const NetState state{level_of_volts(d.volts), strength_of(d.kind), d.volts, false};
    if (state == net.state) return false;
    net.state = state;
    return true;
  }
  NodeLevel level;
  if (net.drivers != 0) {
    for (Endpoint e : net.members) {
      const PinDrive& d = endpoints_[e].drive;
      level.add(strength_of(d.kind), d.volts, e);
    }
  }
  return update_net(index, level);
}

void PinNetwork::update_net(int index, const NodeLevel& resolved, std::vector<int>& changed, bool report) {
  if (update_net(index, resolved, report)) changed.push_back(index);
}

bool PinNetwork::update_net(int index, const NodeLevel& resolved, bool report) {
  Net& net = nets_[index];
  if (resolved.state() == net.state) return false;
  const bool was_contended = net.state.contention();
  net.state = resolved.state();
  if (report && net.state.contention() && !was_contended) {
      const auto driver = [&](Endpoint e) {
        const double volts = endpoints_[e].drive.volts;
        if (volts <= 0) return endpoint_name(e) + " drives low";
        char text[24];
        std::snprintf(text, sizeof text, " drives high (%.1f V)", volts);
        return endpoint_name(e) + text;
      };
      log_.guest_error("pins", "contention on " + net_name(index) + ": " + driver(resolved.first()) + ", " +
                                   driver(resolved.other()));
  }
  return true;
}

void PinNetwork::notify(const std::vector<int>& changed_nets, Picos when) {
  for (int n : changed_nets) notify_net(n, when);
}

void PinNetwork::notify_net(int net, Picos when) {
  const NetState& state = nets_[net].state;
  for (Endpoint e : nets_[net].members) {
    const EndpointInfo& info = endpoints_[e];
    if (info.part) info.part->pin_changed(info.pin, state, when);
    else if (listener_) listener_(e, state, when);
  }
}

// A net by the board pins on it, else by its first members.
std::string PinNetwork::net_name(int net) const {
  std::string names;
  int shown = 0;
  for (Endpoint e : nets_[net].members) {
    if (endpoints_[e].part) continue;
    names += (shown++ ? ", " : "") + endpoint_name(e);
  }
  for (Endpoint e : nets_[net].members) {
    if (shown >= 3) break;
    if (!endpoints_[e].part) continue;
    names += (shown++ ? ", " : "") + endpoint_name(e);
  }
  return "the net of " + names;
}

}  // namespace boardsim
