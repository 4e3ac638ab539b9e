/*
 * Turns net level changes and control settings into the state of simple parts. Events come in
 * through pin_changed or set_control; an LED only records what it sees, while a moved button or
 * wiper goes back out to the nets through switch_changed or drive. A refused control returns a
 * message and changes nothing, an accepted one returns an empty string.
 */
#include "parts/basic_parts.h"

#include <cmath>

namespace boardsim {

Led::Led(std::string id, std::string color) : Part(std::move(id), {"A", "C"}), color_(std::move(color)) {}

void Led::pin_changed(int pin, const NetState& state, Picos when) {
  (pin == kAnode ? anode_ : cathode_) = state.level;
  const bool lit = anode_ == Level::High && cathode_ == Level::Low;
  if (lit == lit_) return;
  // Adds a lit stretch once it ends; lit_time adds the running one. Lit at 100 and dark at 250
  // adds 150.
  if (lit_) lit_total_ += when - since_;
  lit_ = lit;
  since_ = when;
  ++changes_;
  if (lit_listener_) lit_listener_(lit, when);
}

Pushbutton::Pushbutton(std::string id)
    : Part(std::move(id), {"1.l", "2.l", "1.r", "2.r"},
           {{k1Left, k1Right, Link::Kind::Wire}, {k2Left, k2Right, Link::Kind::Wire},
            {k1Left, k2Left, Link::Kind::Switch}}) {}

void Pushbutton::set_pressed(bool pressed, Picos when) {
  if (pressed == pressed_) return;
  // Stored before switch_changed, because link_closed answers from it.
  pressed_ = pressed;
  switch_changed(when);
}

std::string Pushbutton::set_control(std::string_view control, double value, Picos when) {
  if (control != "pressed") return id() + " has no control '" + std::string(control) + "' (pressed)";
  if (value != 0 && value != 1) return id() + ": pressed must be 0 or 1";
  set_pressed(value == 1, when);
  return {};
}

Resistor::Resistor(std::string id, double ohms)
    : Part(std::move(id), {"1", "2"}, {{0, 1, Link::Kind::Resistor}}), ohms_(ohms) {}

Potentiometer::Potentiometer(std::string id, double position)
    : Part(std::move(id), {"GND", "SIG", "VCC"}), position_(position) {}

void Potentiometer::set_position(double position, Picos when) {
  position_ = position;
  drive_wiper(when);
}

void Potentiometer::pin_changed(int pin, const NetState& state, Picos when) {
  (void)state;
  // SIG is this part's own output, so its changes must not drive it again.
  if (pin != kSig) drive_wiper(when);
}

std::string Potentiometer::set_control(std::string_view control, double value, Picos when) {
  if (control != "position") return id() + " has no control '" + std::string(control) + "' (position)";
  // The negated range refuses NaN too.
  if (!(value >= 0 && value <= 1)) return id() + ": position must be 0..1";
  set_position(value, when);
  return {};
}

void Potentiometer::drive_wiper(Picos when) {
  const NetState gnd = pin_state(kGnd), vcc = pin_state(kVcc);
  if (!gnd.has_volts() || !vcc.has_volts()) {
    drive(kSig, PinDrive::none(), when);
    return;
  }
  // With GND at 0 V, VCC at 3.3 V and position 0.25, SIG gets 0.825 V.
  drive(kSig, PinDrive::analog(gnd.volts + position_ * (vcc.volts - gnd.volts)), when);
}

}  // namespace boardsim
