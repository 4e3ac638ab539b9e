// Parts wired to the board's pins, and the nets that join them.
//
// An endpoint is one pin: a board pin (a chip port pin such as PA6, a supply such as GND or 3V3,
// RESET) or a pin of a part (lcd1:E). Wires join endpoints into nets; a part may join its own pins
// too (a pushbutton's two legs per side are one piece of metal, its switch joins the sides while
// pressed; a resistor joins its two pins through a resistance).
//
// A net's level is resolved from what drives it, strongest first:
//   strong     push-pull high or low (a chip pin as an output, a supply pin, an LCD's data output)
//   resistive  a strong level through one resistor; a potentiometer's wiper (an analog voltage)
//   pull       a pull-up or pull-down (the chip pin's own, the LCD's inputs); a resistive level
//              through one more resistor
//   weak       a pull through a resistor
// The level is that of the strongest drivers; when they disagree it is Floating, and two strong
// drivers that disagree (opposite levels, or two supplies such as 3.3 V and 5 V) are a contention:
// a guest error naming both, once per onset. A net with
// no driver floats. A voltage drive reads High from 0.65 x 3.3 V and Low up to 0.35 x 3.3 V (the
// chip's input thresholds), Floating between. A closed switch joins two nets into one for the
// resolution; a resistor passes the level of either side to the other one strength down.
//
// Time: the network acts only when something changes (a drive, a switch, a part's control), at the
// time of that change; parts are told each level change of their pins' nets, in time order, and
// may drive their pins in answer (their answers are resolved in the same call, up to a bound: a
// loop of parts that never settles is a guest error, and the last levels stand).
//
// Not modelled: voltages other than the supplies' and a wiper's, a divider's mid-level (two
// opposite drivers of one strength read Floating), currents, propagation delays, and bounce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/peripheral.h"

namespace boardsim {

inline constexpr double kChipSupplyVolts = 3.3;

// What one endpoint does to its net.
struct PinDrive {
  enum class Kind : std::uint8_t { None, Low, High, PullDown, PullUp, Volts };
  Kind kind = Kind::None;
  double volts = 0;  // High: the driver's supply; Volts: the voltage (a wiper)

  static PinDrive none() { return {}; }
  static PinDrive low() { return {Kind::Low, 0}; }
  static PinDrive high(double supply = kChipSupplyVolts) { return {Kind::High, supply}; }
  static PinDrive pull_up() { return {Kind::PullUp, kChipSupplyVolts}; }
  static PinDrive pull_down() { return {Kind::PullDown, 0}; }
  static PinDrive analog(double v) { return {Kind::Volts, v}; }
  bool operator==(const PinDrive&) const = default;
};

enum class Level : std::uint8_t { Low, High, Floating };
const char* level_name(Level level);

// Strength of a resolved level (see the top of this file).
enum class Strength : std::uint8_t { None, Weak, Pull, Resistive, Strong };

// A net's resolved level. Its voltage is meaningful when something drives it (strength not None)
// and its strongest drivers agree (no conflict); a voltage between the input thresholds (a
// potentiometer's wiper halfway) reads Floating as a level but keeps its volts.
struct NetState {
  Level level = Level::Floating;
  Strength strength = Strength::None;
  double volts = 0;
  bool conflict = false;  // the strongest drivers disagree
  bool contention() const { return conflict && strength == Strength::Strong; }
  bool has_volts() const { return strength != Strength::None && !conflict; }
  bool operator==(const NetState&) const = default;
};

// The digital level of a voltage at the chip's inputs.
Level level_of_volts(double volts);

class PinNetwork;

// A part with named pins. Subclasses say how they join their own pins (links), react to the levels
// of their nets and drive their pins through the network they are added to.
class Part {
 public:
  struct Link {
    enum class Kind : std::uint8_t { Wire, Switch, Resistor };
    int a, b;
    Kind kind;
  };

  Part(std::string id, std::vector<std::string> pins, std::vector<Link> links = {});
  virtual ~Part() = default;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  virtual std::string_view type() const = 0;
  const std::string& id() const { return id_; }
  const std::vector<std::string>& pin_names() const { return pins_; }
  std::optional<int> pin_index(std::string_view name) const;
  const std::vector<Link>& links() const { return links_; }
  // Whether switch link `index` conducts now (wires and resistors always do).
  virtual bool link_closed(std::size_t index) const { (void)index; return true; }

  // The level of the net on `pin` changed (or was resolved for the first time) at `when`.
  virtual void pin_changed(int pin, const NetState& state, Picos when) { (void)pin, (void)state, (void)when; }
  // A host-side control (a button's `pressed`, a knob's `position`): empty, or why it is refused.
  virtual std::string set_control(std::string_view control, double value, Picos when);
  virtual std::vector<std::string> control_names() const { return {}; }

 protected:
  void drive(int pin, PinDrive drive, Picos when);
  void switch_changed(Picos when);
  NetState pin_state(int pin) const;
  SimLog* log() const;

 private:
  friend class PinNetwork;
  std::string id_;
  std::vector<std::string> pins_;
  std::vector<Link> links_;
  PinNetwork* network_ = nullptr;
  int first_endpoint_ = 0;
};

class PinNetwork {
 public:
  using Endpoint = int;
  // Board pins' level changes (the board's side of the integration).
  using Listener = std::function<void(Endpoint, const NetState&, Picos)>;

  explicit PinNetwork(SimLog& log) : log_(log) {}
  ~PinNetwork();
  PinNetwork(const PinNetwork&) = delete;
  PinNetwork& operator=(const PinNetwork&) = delete;

  // Building: board pins, parts, wires; then start() resolves every net at `when` and tells each
  // part its pins' levels. Adding after start() is a wiring error (std::logic_error).
  Endpoint add_board_pin(std::string name, PinDrive fixed = {});
  Part& add_part(std::unique_ptr<Part> part);
  void wire(Endpoint a, Endpoint b);
  void start(Picos when = 0);

  // Lookup: "PA6" for a board pin, "lcd1:E" for a part's pin.
  std::optional<Endpoint> endpoint(std::string_view name) const;
  std::string endpoint_name(Endpoint e) const;
  Part* part(std::string_view id) const;
  const std::vector<std::unique_ptr<Part>>& parts() const { return parts_; }
  std::size_t endpoint_count() const { return endpoints_.size(); }

  // Running.
  void drive(Endpoint e, PinDrive drive, Picos when);
  PinDrive drive_of(Endpoint e) const { return endpoints_.at(static_cast<std::size_t>(e)).drive; }
  const NetState& state(Endpoint e) const;
  // Whether two endpoints are on one net now (closed switches included).
  bool joined(Endpoint a, Endpoint b) const;
  void set_listener(Listener listener) { listener_ = std::move(listener); }
  SimLog& log() const { return log_; }

  // Rounds of part answers one change may cause before it counts as a loop that never settles.
  static constexpr int kMaxRounds = 64;

 private:
  friend class Part;
  struct EndpointInfo {
    std::string name;
    Part* part = nullptr;  // null: a board pin
    int pin = 0;
    PinDrive drive;
    int net = -1;
  };
  struct Net {
    std::vector<Endpoint> members;
    int cluster = -1;
    int local = 0;  // index in its cluster
    int drivers = 0;  // members whose drive is not None
    NetState state;
  };
  // Nets that any link may join (switch or resistor): resolved together.
  struct Cluster {
    std::vector<int> nets;
    std::vector<std::pair<const Part*, std::size_t>> links;  // links between its nets
  };

  void check_building() const;
  void build_nets();
  void mark_dirty(int net);
  void settle(Picos when);
  class NodeLevel;
  void resolve(int cluster, Picos when, std::vector<int>& changed);
  bool resolve_plain(int net, Endpoint driven = -1);
  void update_net(int net, const NodeLevel& resolved, std::vector<int>& changed, bool report = true);
  bool update_net(int net, const NodeLevel& resolved, bool report = true);
  void notify(const std::vector<int>& changed_nets, Picos when);
  void notify_net(int net, Picos when);
  std::string net_name(int net) const;

  SimLog& log_;
  std::vector<EndpointInfo> endpoints_;
  std::unordered_map<std::string, Endpoint> by_name_;
  std::unordered_map<std::string, Part*> parts_by_id_;
  std::vector<std::unique_ptr<Part>> parts_;
  std::vector<std::pair<Endpoint, Endpoint>> wires_;
  std::vector<Net> nets_;
  std::vector<Cluster> clusters_;
  std::vector<bool> dirty_;  // per cluster
  std::vector<int> dirty_list_;
  std::vector<int> round_, changed_;  // settle()'s scratch lists
  Listener listener_;
  bool started_ = false;
  bool settling_ = false;
};

}  // namespace boardsim
