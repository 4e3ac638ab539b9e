// The simple parts a diagram may wire to the board, with Wokwi's type and pin names:
//   wokwi-led            A (anode), C (cathode); attrs.color. Lit while its anode reads High and its
//                        cathode Low (either level strong, resistive or pulled); it keeps the time
//                        it was lit, so a PWM-dimmed LED's brightness is its lit fraction.
//   wokwi-pushbutton     1.l, 2.l, 1.r, 2.r: the two legs of a side (1.l and 1.r, 2.l and 2.r) are
//                        one net; pressed joins side 1 to side 2. Control `pressed` (0 or 1). No
//                        bounce is modelled (attrs.bounce is not read).
//   wokwi-resistor       1, 2: passes either side's level to the other one strength down (see
//                        pin_network.h); attrs.value (ohms) is kept, not used for levels.
//   wokwi-potentiometer  GND, SIG, VCC: SIG is driven to GND + position x (VCC - GND) when both ends
//                        have a level, else left undriven. Control `position` 0..1.
#pragma once

#include <functional>
#include <string>

#include "parts/pin_network.h"

namespace boardsim {

class Led : public Part {
 public:
  enum Pin { kAnode, kCathode };
  Led(std::string id, std::string color);
  std::string_view type() const override { return "wokwi-led"; }
  const std::string& color() const { return color_; }
  bool lit() const { return lit_; }
  unsigned changes() const { return changes_; }
  // Picoseconds lit from time 0 to `now` (now not before the last change).
  Picos lit_time(Picos now) const { return lit_total_ + (lit_ ? now - since_ : 0); }
  void pin_changed(int pin, const NetState& state, Picos when) override;
  // Called with each change of the lit state, at its time (a front end's record of it).
  void set_lit_listener(std::function<void(bool lit, Picos when)> listener) { lit_listener_ = std::move(listener); }

 private:
  std::string color_;
  Level anode_ = Level::Floating, cathode_ = Level::Floating;
  bool lit_ = false;
  unsigned changes_ = 0;
  Picos since_ = 0, lit_total_ = 0;
  std::function<void(bool, Picos)> lit_listener_;
};

class Pushbutton : public Part {
 public:
  enum Pin { k1Left, k2Left, k1Right, k2Right };
  explicit Pushbutton(std::string id);
  std::string_view type() const override { return "wokwi-pushbutton"; }
  bool pressed() const { return pressed_; }
  void set_pressed(bool pressed, Picos when);
  bool link_closed(std::size_t index) const override { return index != kSwitchLink || pressed_; }
  std::string set_control(std::string_view control, double value, Picos when) override;
  std::vector<std::string> control_names() const override { return {"pressed"}; }

 private:
  static constexpr std::size_t kSwitchLink = 2;
  bool pressed_ = false;
};

class Resistor : public Part {
 public:
  Resistor(std::string id, double ohms);
  std::string_view type() const override { return "wokwi-resistor"; }
  double ohms() const { return ohms_; }

 private:
  double ohms_;
};

class Potentiometer : public Part {
 public:
  enum Pin { kGnd, kSig, kVcc };
  explicit Potentiometer(std::string id, double position = 0);
  std::string_view type() const override { return "wokwi-potentiometer"; }
  double position() const { return position_; }
  void set_position(double position, Picos when);
  void pin_changed(int pin, const NetState& state, Picos when) override;
  std::string set_control(std::string_view control, double value, Picos when) override;
  std::vector<std::string> control_names() const override { return {"position"}; }

 private:
  void drive_wiper(Picos when);
  double position_;
};

}  // namespace boardsim
