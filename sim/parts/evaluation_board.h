// The evaluation board's side of the parts: the pins a diagram may wire to, the board's own parts
// with their fixed ids, the part types a diagram may add, and the nets they make (BoardPins).
//
// Board pins: the chip's port pins of this package (PA0-PA7, PB0-PB7, PC0-PC7, PD0-PD7, PE0-PE5,
// PF0-PF4), GND, 3V3, VBUS (also named 5V; both header pins are one net), RESET (pulled up on the
// board; low resets the chip). The board's own parts, as the board has them:
//   sw1 (PF4 to GND), sw2 (PF0 to GND), reset (RESET to GND): pushbuttons
//   led-red (PF1), led-blue (PF2), led-green (PF3): the RGB LED, lit while its pin drives high (its
//     transistor drivers are not a load on the pin)
//   pot1: the speed potentiometer, SIG on PE3 (AIN0) between 3V3 and GND
//   the 0-ohm links R9 (PB6-PD0) and R10 (PB7-PD1): one net each
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/diagram.h"
#include "parts/pin_network.h"

namespace boardsim {

// Every board pin name a diagram may use after "board:", in the board's order.
const std::vector<std::string>& board_pin_names();
// "PA0-PA7, PB0-PB7, ..., GND, 3V3, 5V, VBUS, RESET", for messages.
std::string board_pin_summary();
bool is_board_part_id(std::string_view id);
const std::vector<std::string>& board_part_ids();

// The part types a diagram may use, in the order messages list them.
const std::vector<std::string>& part_type_names();
// A part of `type` built from a diagram's entry; null with `error` set for an unknown type or a
// bad attribute (error then starts with the attribute's name, or is "type").
std::unique_ptr<Part> make_part(const DiagramPart& entry, std::string& error, std::string& error_key);

// The board's nets with the board's parts and a diagram's parts on them. The integration point for
// the chip's pins: the board drives each pin with what its GPIO output stage does (push-pull high
// or low, open, or its pull-up/pull-down) and reads back what the pin's input sees.
class BoardPins {
 public:
  using PinListener = std::function<void(char port, int pin, const NetState& state, Picos when)>;

  // The diagram must have been read by parse_diagram (which checked it); nets start at time 0.
  explicit BoardPins(SimLog& log, const Diagram& diagram = {});

  // The chip's side. `port` 'A'..'F' and `pin` of a pin the package has (else std::out_of_range).
  // (Inline: every edge of a wired chip pin comes here.)
  void drive_chip_pin(char port, int pin, PinDrive drive, Picos when) { network_.drive(chip_endpoint(port, pin), drive, when); }
  const NetState& chip_pin(char port, int pin) const;
  // Whether anything is wired to the chip pin (a part, a link, a diagram's connection). A pin with
  // nothing on it has its own drive as its level, so a caller may keep that itself and leave the
  // network alone (the board does, for speed).
  bool chip_pin_wired(char port, int pin) const { return wired_.at(static_cast<std::size_t>(chip_endpoint(port, pin))); }
  // Called with every change of the level a chip pin's input sees (its own drive included), and
  // with the RESET net going low (held true) and leaving low again (held false).
  void set_pin_listener(PinListener listener) { pin_listener_ = std::move(listener); }
  void set_reset_listener(std::function<void(bool held, Picos)> listener) { reset_listener_ = std::move(listener); }

  // The host's side: a part's control (`pressed` of a button, `position` of a potentiometer):
  // empty, or why it is refused (an unknown part or control, a value out of range).
  std::string set_control(std::string_view part_id, std::string_view control, double value, Picos when);
  Part* part(std::string_view id) const { return network_.part(id); }
  PinNetwork& network() { return network_; }
  const PinNetwork& network() const { return network_; }

 private:
  PinNetwork::Endpoint chip_endpoint(char port, int pin) const {
    if (port >= 'A' && port <= 'F' && pin >= 0 && pin < 8 && chip_endpoints_[port - 'A'][pin] >= 0)
      return chip_endpoints_[port - 'A'][pin];
    no_chip_pin(port, pin);
  }
  [[noreturn]] static void no_chip_pin(char port, int pin);
  void pin_changed(PinNetwork::Endpoint e, const NetState& state, Picos when);

  PinNetwork network_;
  std::vector<std::pair<char, int>> chip_pins_;  // by endpoint: the chip pins come first
  std::array<std::array<PinNetwork::Endpoint, 8>, 6> chip_endpoints_{};  // -1: not on this package
  PinNetwork::Endpoint reset_ = -1;
  std::vector<bool> wired_;  // by endpoint
  bool reset_low_ = false;
  PinListener pin_listener_;
  std::function<void(bool, Picos)> reset_listener_;
};

}  // namespace boardsim
