/*
 * Describes the evaluation board in tables of pins, supplies and fitted parts, and builds a pin
 * network from them and a diagram. The same tables give the names a diagram is checked against, so
 * the check and the network agree. Chip pins, supplies, links and board parts go in first, then
 * the diagram's parts and connections, and last the listener and the start. From then on
 * pin_changed passes net changes on as chip pin or reset events.
 */
#include "parts/evaluation_board.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "parts/basic_parts.h"
#include "parts/lcd1602.h"

namespace boardsim {
namespace {

// Pins are numbered from 0, so {'E', 6} stands for PE0 to PE5.
struct Port {
  char letter;
  int pins;
};
// The ports of the 64-pin package and how many pins each has.
constexpr Port kPorts[] = {{'A', 8}, {'B', 8}, {'C', 8}, {'D', 8}, {'E', 6}, {'F', 5}};

constexpr double kVbusVolts = 5.0;

struct BoardSupply {
  const char* name;
  PinDrive drive;
};
// RESET is only pulled up, not driven high, so that the reset button can take it low by joining it
// to GND.
const BoardSupply kSupplies[] = {
    {"GND", PinDrive::low()},
    {"3V3", PinDrive::high(kChipSupplyVolts)},
    {"VBUS", PinDrive::high(kVbusVolts)},
    {"5V", PinDrive::none()},  // wired to VBUS below
    {"RESET", PinDrive::pull_up()},
};

// The board's own parts: a diagram entry each, and which of their pins go to which board pin.
struct BoardPart {
  DiagramPart entry;
  std::vector<std::pair<std::string, std::string>> wires;  // part pin, board pin
};
// Each button joins its pin to GND, so a press reads low; each LED has its cathode on GND, so a
// high pin lights it. Wiring 1.l and 2.l is enough, as the part itself links them to 1.r and 2.r.
const std::vector<BoardPart>& board_parts() {
  static const std::vector<BoardPart> kParts = {
      {{"wokwi-pushbutton", "sw1", {}}, {{"1.l", "PF4"}, {"2.l", "GND"}}},
      {{"wokwi-pushbutton", "sw2", {}}, {{"1.l", "PF0"}, {"2.l", "GND"}}},
      {{"wokwi-pushbutton", "reset", {}}, {{"1.l", "RESET"}, {"2.l", "GND"}}},
      {{"wokwi-led", "led-red", {{"color", "red"}}}, {{"A", "PF1"}, {"C", "GND"}}},
      {{"wokwi-led", "led-blue", {{"color", "blue"}}}, {{"A", "PF2"}, {"C", "GND"}}},
      {{"wokwi-led", "led-green", {{"color", "green"}}}, {{"A", "PF3"}, {"C", "GND"}}},
      {{"wokwi-potentiometer", "pot1", {}}, {{"SIG", "PE3"}, {"VCC", "3V3"}, {"GND", "GND"}}},
  };
  return kParts;
}
// The 0-ohm links R9 and R10: each pair of pins is one net.
constexpr std::pair<const char*, const char*> kBoardLinks[] = {{"PB6", "PD0"}, {"PB7", "PD1"}, {"5V", "VBUS"}};

// The whole text must be a number: "4.7e3" passes, while "1k" fails because strtod stops at the k.
// Infinity, NaN and negative values are refused. ohms is overwritten even on failure.
bool parse_ohms(const std::string& text, double& ohms) {
  char* end = nullptr;
  ohms = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(ohms) && ohms >= 0;
}

}  // namespace

const std::vector<std::string>& board_pin_names() {
  // Built once, on the first call, so the returned reference stays good for later callers.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const Port& p : kPorts)
      for (int i = 0; i < p.pins; ++i) names.push_back(std::string("P") + p.letter + std::to_string(i));
    for (const BoardSupply& s : kSupplies) names.emplace_back(s.name);
    return names;
  }();
  return kNames;
}

std::string board_pin_summary() {
  std::string text;
  for (const Port& p : kPorts)
    text += std::string("P") + p.letter + "0-P" + p.letter + std::to_string(p.pins - 1) + ", ";
  // Comparing addresses finds the last supply, which gets no comma after it.
  for (const BoardSupply& s : kSupplies) text += std::string(s.name) + (&s == &kSupplies[std::size(kSupplies) - 1] ? "" : ", ");
  return text;
}

const std::vector<std::string>& board_part_ids() {
  static const std::vector<std::string> kIds = [] {
    std::vector<std::string> ids;
    for (const BoardPart& p : board_parts()) ids.push_back(p.entry.id);
    return ids;
  }();
  return kIds;
}

bool is_board_part_id(std::string_view id) {
  const auto& ids = board_part_ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Must be kept in step with the branches of make_part(), which quotes this list for an unknown
// type but does not consult it to choose one.
const std::vector<std::string>& part_type_names() {
  static const std::vector<std::string> kTypes = {"wokwi-led", "wokwi-pushbutton", "wokwi-potentiometer",
                                                  "wokwi-resistor", "wokwi-lcd1602"};
  return kTypes;
}

// On failure returns null with error and error_key set; on success both are left alone. Attributes
// that a type does not use are ignored, not refused.
std::unique_ptr<Part> make_part(const DiagramPart& entry, std::string& error, std::string& error_key) {
  // Null means the attribute is absent and the default holds, which differs from present but
  // empty: a missing color gives red, an empty one is an error.
  const auto attr = [&](const char* key) -> const std::string* {
    const auto it = entry.attrs.find(key);
    return it == entry.attrs.end() ? nullptr : &it->second;
  };
  if (entry.type == "wokwi-led") {
    const std::string* color = attr("color");
    if (color && color->empty()) {
      error_key = "color";
      error = "empty color";
      return nullptr;
    }
    return std::make_unique<Led>(entry.id, color ? *color : "red");
  }
  if (entry.type == "wokwi-pushbutton") return std::make_unique<Pushbutton>(entry.id);
  if (entry.type == "wokwi-potentiometer") return std::make_unique<Potentiometer>(entry.id);
  if (entry.type == "wokwi-resistor") {
    double ohms = 1000;
    if (const std::string* value = attr("value"); value && !parse_ohms(*value, ohms)) {
      error_key = "value";
      error = "resistance '" + shown_token(*value) + "' is not a number of ohms";
      return nullptr;
    }
    return std::make_unique<Resistor>(entry.id, ohms);
  }
  if (entry.type == "wokwi-lcd1602") {
    if (const std::string* pins = attr("pins"); pins && *pins != "full") {
      error_key = "pins";
      error = "pins '" + shown_token(*pins) + "' is not modelled (only the parallel pins, \"full\"; no I2C backpack)";
      return nullptr;
    }
    return std::make_unique<Lcd1602>(entry.id);
  }
  error_key = "type";
  std::string known;
  for (const std::string& t : part_type_names()) known += (known.empty() ? "" : ", ") + t;
  error = "unknown part type '" + shown_token(entry.type) + "' (known: " + known + ")";
  return nullptr;
}

BoardPins::BoardPins(SimLog& log, const Diagram& diagram) : network_(log) {
  for (auto& port : chip_endpoints_) port.fill(-1);
  for (const Port& p : kPorts)
    for (int i = 0; i < p.pins; ++i) {
      const auto e = network_.add_board_pin(std::string("P") + p.letter + std::to_string(i));
      // Indexed by endpoint and extended only for chip pins. They are added before everything
      // else, and pin_changed relies on that: an endpoint inside this table is a chip pin.
      chip_pins_.resize(static_cast<std::size_t>(e) + 1, {0, 0});
      chip_pins_[e] = {p.letter, i};
      chip_endpoints_[p.letter - 'A'][i] = e;
    }
  for (const BoardSupply& s : kSupplies) network_.add_board_pin(s.name, s.drive);
  // Must follow the supplies loop, which adds RESET; the result is used without a test.
  reset_ = *network_.endpoint("RESET");
  const auto wire = [this](PinNetwork::Endpoint a, PinNetwork::Endpoint b) {
    network_.wire(a, b);
    for (const auto e : {a, b}) {
      if (wired_.size() <= static_cast<std::size_t>(e)) wired_.resize(static_cast<std::size_t>(e) + 1, false);
      wired_[static_cast<std::size_t>(e)] = true;
    }
  };
  for (const auto& [a, b] : kBoardLinks) wire(*network_.endpoint(a), *network_.endpoint(b));
  const auto add = [&](const DiagramPart& entry) {
    std::string error, key;
    auto part = make_part(entry, error, key);
    // Parts from parse_diagram() have already passed make_part(), so this catches a Diagram put
    // together some other way.
    if (!part) throw std::invalid_argument(entry.id + ": " + error);
    network_.add_part(std::move(part));
  };
  for (const BoardPart& p : board_parts()) {
    // The part has to be in the network before its pins can be looked up as id:pin.
    add(p.entry);
    for (const auto& [pin, board_pin] : p.wires)
      wire(*network_.endpoint(p.entry.id + ":" + pin), *network_.endpoint(board_pin));
  }
  for (const DiagramPart& p : diagram.parts) add(p);
  // Board pins are registered under their bare names, so board:PA0 is looked up as PA0, but pin 1
  // of r1 as r1:1.
  const auto endpoint = [&](const DiagramPin& pin) {
    const auto e = network_.endpoint(pin.part == kBoardPartId ? pin.pin : pin.part + ":" + pin.pin);
    if (!e) throw std::invalid_argument("no pin " + pin.part + ":" + pin.pin);
    return *e;
  };
  for (const DiagramConnection& c : diagram.connections) wire(endpoint(c.from), endpoint(c.to));
  // Endpoints past the last wired one have no entry yet; this gives them false.
  wired_.resize(network_.endpoint_count(), false);
  // Set before start() so that changes reported during the start reach pin_changed. The lambda
  // holds this, so the object must stay at its address while the network can call it.
  network_.set_listener([this](PinNetwork::Endpoint e, const NetState& s, Picos when) { pin_changed(e, s, when); });
  network_.start(0);
}

void BoardPins::no_chip_pin(char port, int pin) {
  throw std::out_of_range(std::string("no pin P") + port + std::to_string(pin) + " on this package");
}

const NetState& BoardPins::chip_pin(char port, int pin) const { return network_.state(chip_endpoint(port, pin)); }

void BoardPins::pin_changed(PinNetwork::Endpoint e, const NetState& state, Picos when) {
  if (e == reset_) {
    // Only a move into or out of Low is reported; going from High to Floating is no reset event.
    const bool low = state.level == Level::Low;
    if (low != reset_low_ && reset_listener_) reset_listener_(low, when);
    reset_low_ = low;
    return;
  }
  // Supplies and part pins lie past the end of the table and are not passed on.
  if (static_cast<std::size_t>(e) < chip_pins_.size() && pin_listener_)
    pin_listener_(chip_pins_[e].first, chip_pins_[e].second, state, when);
}

// An empty result means success. The board's own parts are reached as well: sw1, pressed, 1 joins
// PF4 to GND.
std::string BoardPins::set_control(std::string_view part_id, std::string_view control, double value, Picos when) {
  Part* p = network_.part(part_id);
  if (!p) return "no part '" + std::string(part_id) + "'";
  return p->set_control(control, value, when);
}

}  // namespace boardsim
