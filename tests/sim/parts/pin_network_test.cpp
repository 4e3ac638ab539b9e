// Nets of board pins and parts: levels from drivers, contention, the simple parts, and the
// evaluation board's own parts and links.
#include "parts/pin_network.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "parts/basic_parts.h"
#include "parts/evaluation_board.h"
#include "support/fakes.h"

namespace {

using namespace boardsim;
using Kind = PinDrive::Kind;

PinDrive drive_of(Kind kind) {
  switch (kind) {
    case Kind::Low: return PinDrive::low();
    case Kind::High: return PinDrive::high();
    case Kind::PullUp: return PinDrive::pull_up();
    case Kind::PullDown: return PinDrive::pull_down();
    default: return PinDrive::none();
  }
}

// Two board pins on one net, each with a drive: the level both see.
TEST(PinNetwork, TwoDriversOnOneNet) {
  struct Case {
    Kind a, b;
    Level level;
    Strength strength;
    bool contention;
  };
  const Case cases[] = {
      {Kind::None, Kind::None, Level::Floating, Strength::None, false},
      {Kind::High, Kind::None, Level::High, Strength::Strong, false},
      {Kind::Low, Kind::None, Level::Low, Strength::Strong, false},
      {Kind::PullUp, Kind::None, Level::High, Strength::Pull, false},
      {Kind::PullDown, Kind::None, Level::Low, Strength::Pull, false},
      {Kind::High, Kind::High, Level::High, Strength::Strong, false},
      {Kind::Low, Kind::PullUp, Level::Low, Strength::Strong, false},   // a button to GND beats the pull-up
      {Kind::High, Kind::PullDown, Level::High, Strength::Strong, false},
      {Kind::PullUp, Kind::PullDown, Level::Floating, Strength::Pull, false},  // a divider: undefined
      {Kind::High, Kind::Low, Level::Floating, Strength::Strong, true},
  };
  for (const Case& c : cases) {
    fakes::RecordingLog log;
    PinNetwork net(log);
    const auto a = net.add_board_pin("X1"), b = net.add_board_pin("X2");
    net.wire(a, b);
    net.start();
    net.drive(a, drive_of(c.a), 10);
    net.drive(b, drive_of(c.b), 20);
    const std::string label = std::to_string(int(c.a)) + "/" + std::to_string(int(c.b));
    EXPECT_EQ(net.state(a).level, c.level) << label;
    EXPECT_EQ(net.state(b).level, c.level) << label;
    EXPECT_EQ(net.state(a).strength, c.strength) << label;
    EXPECT_EQ(net.state(a).contention(), c.contention) << label;
    EXPECT_EQ(log.guest_errors.size(), c.contention ? 1u : 0u) << label;
  }
}

// One net's drivers coming and going (a drive set before start, a fixed one, drives let go): after
// every change the level is that of all its drivers, however many there are at that moment (a net
// keeps a count of them to take a lone driver's level at once).
TEST(PinNetwork, LevelFollowsItsDriversAsTheyComeAndGo) {
  struct Step {
    int pin;  // index into the net's pins
    Kind drive;
    Level level;
    Strength strength;
    bool contention;
  };
  const Step steps[] = {
      {0, Kind::High, Level::High, Strength::Strong, false},       // beside the two pulls
      {2, Kind::None, Level::High, Strength::Strong, false},       // the fixed pull-up let go
      {1, Kind::None, Level::High, Strength::Strong, false},       // the early pull-down let go: one driver
      {0, Kind::Low, Level::Low, Strength::Strong, false},         // the lone driver changes
      {1, Kind::High, Level::Floating, Strength::Strong, true},    // a second one against it
      {1, Kind::None, Level::Low, Strength::Strong, false},        // gone again
      {0, Kind::None, Level::Floating, Strength::None, false},     // nobody drives
      {1, Kind::PullDown, Level::Low, Strength::Pull, false},      // a lone pull
      {1, Kind::PullDown, Level::Low, Strength::Pull, false},      // the same drive again
      {2, Kind::PullUp, Level::Floating, Strength::Pull, false},   // two pulls disagree
  };
  fakes::RecordingLog log;
  PinNetwork net(log);
  const PinNetwork::Endpoint pins[] = {net.add_board_pin("X1"), net.add_board_pin("X2"),
                                       net.add_board_pin("X3", PinDrive::pull_up())};
  net.wire(pins[0], pins[1]);
  net.wire(pins[1], pins[2]);
  net.drive(pins[1], PinDrive::pull_down(), 0);  // before start
  net.start();
  EXPECT_EQ(net.state(pins[0]).level, Level::Floating);
  EXPECT_EQ(net.state(pins[0]).strength, Strength::Pull);
  Picos t = 0;
  for (const Step& s : steps) {
    net.drive(pins[s.pin], drive_of(s.drive), t += 10);
    const std::string label = "step at " + std::to_string(t);
    for (const auto p : pins) {
      EXPECT_EQ(net.state(p).level, s.level) << label;
      EXPECT_EQ(net.state(p).strength, s.strength) << label;
      EXPECT_EQ(net.state(p).contention(), s.contention) << label;
    }
  }
  EXPECT_EQ(log.guest_errors.size(), 1u);  // the one contention
}

TEST(PinNetwork, ContentionNamesBothDriversOncePerOnset) {
  fakes::RecordingLog log;
  PinNetwork net(log);
  const auto a = net.add_board_pin("PB6"), b = net.add_board_pin("PD0");
  net.wire(a, b);
  net.start();
  net.drive(a, PinDrive::high(), 100);
  net.drive(b, PinDrive::low(), 200);
  ASSERT_EQ(log.guest_errors.size(), 1u);
  EXPECT_EQ(log.guest_errors[0], "pins: contention on the net of board:PB6, board:PD0: board:PB6 drives high (3.3 V), board:PD0 drives low");
  net.drive(b, PinDrive::pull_up(), 300);  // released: resolved, no message
  net.drive(b, PinDrive::low(), 400);      // a second onset
  EXPECT_EQ(log.guest_errors.size(), 2u);
  // The chip's high and a 5 V supply are a short too, though both read high.
  net.drive(b, PinDrive::high(5.0), 500);
  EXPECT_TRUE(net.state(a).contention());
}

// A resistor passes a level one strength down: a strong level through it beats a pull, a pull
// through it loses to a pull on the far side.
TEST(PinNetwork, ResistorPassesLevels) {
  struct Case {
    PinDrive near, far;
    Level far_level;
    Strength far_strength;
  };
  const Case cases[] = {
      {PinDrive::high(), PinDrive::none(), Level::High, Strength::Resistive},
      {PinDrive::low(), PinDrive::none(), Level::Low, Strength::Resistive},
      {PinDrive::low(), PinDrive::pull_up(), Level::Low, Strength::Resistive},
      {PinDrive::pull_up(), PinDrive::none(), Level::High, Strength::Weak},
      {PinDrive::pull_up(), PinDrive::pull_down(), Level::Low, Strength::Pull},
      {PinDrive::none(), PinDrive::none(), Level::Floating, Strength::None},
      {PinDrive::high(), PinDrive::low(), Level::Low, Strength::Strong},  // no contention through it
  };
  for (const Case& c : cases) {
    fakes::RecordingLog log;
    PinNetwork net(log);
    const auto near = net.add_board_pin("N"), far = net.add_board_pin("F");
    net.add_part(std::make_unique<Resistor>("r1", 220));
    net.wire(near, *net.endpoint("r1:1"));
    net.wire(far, *net.endpoint("r1:2"));
    net.start();
    net.drive(near, c.near, 1);
    net.drive(far, c.far, 1);
    EXPECT_EQ(net.state(far).level, c.far_level);
    EXPECT_EQ(net.state(far).strength, c.far_strength);
    EXPECT_TRUE(log.guest_errors.empty());
  }
}

// Wokwi's pushbutton: the legs of a side are one net; pressing joins the sides.
TEST(Pushbutton, PressedJoinsTheSides) {
  fakes::RecordingLog log;
  PinNetwork net(log);
  const auto pin = net.add_board_pin("PA6"), gnd = net.add_board_pin("GND", PinDrive::low());
  auto& button = static_cast<Pushbutton&>(net.add_part(std::make_unique<Pushbutton>("btn1")));
  net.wire(pin, *net.endpoint("btn1:1.r"));
  net.wire(gnd, *net.endpoint("btn1:2.l"));
  net.start();
  net.drive(pin, PinDrive::pull_up(), 0);
  EXPECT_TRUE(net.joined(*net.endpoint("btn1:1.l"), *net.endpoint("btn1:1.r")));
  EXPECT_TRUE(net.joined(*net.endpoint("btn1:2.l"), *net.endpoint("btn1:2.r")));
  EXPECT_FALSE(net.joined(pin, gnd));
  EXPECT_EQ(net.state(pin).level, Level::High);
  EXPECT_EQ(button.set_control("pressed", 1, 1000), "");
  EXPECT_TRUE(net.joined(pin, gnd));
  EXPECT_EQ(net.state(pin).level, Level::Low);
  EXPECT_EQ(net.state(*net.endpoint("btn1:1.l")).level, Level::Low);
  button.set_pressed(false, 2000);
  EXPECT_EQ(net.state(pin).level, Level::High);
  net.drive(pin, PinDrive::none(), 3000);
  EXPECT_EQ(net.state(pin).level, Level::Floating);  // released without a pull-up: floats
  EXPECT_NE(button.set_control("pressed", 0.5, 4000), "");
  EXPECT_NE(button.set_control("position", 1, 4000), "");
  // A press against a pin driving high: the two nets the switch joins are one node, and its
  // contention is one guest error, not one per net.
  EXPECT_TRUE(log.guest_errors.empty());
  net.drive(pin, PinDrive::high(), 5000);
  button.set_pressed(true, 6000);
  EXPECT_TRUE(net.state(pin).contention());
  EXPECT_TRUE(net.state(gnd).contention());
  ASSERT_EQ(log.guest_errors.size(), 1u);
  EXPECT_EQ(log.guest_errors[0], "pins: contention on the net of board:PA6, btn1:1.l, btn1:1.r: board:PA6 drives high (3.3 V), board:GND drives low");
}

// wokwi-led: lit only with its anode high and its cathode low.
TEST(Led, LitTruthTable) {
  struct Case {
    PinDrive anode, cathode;
    bool lit;
  };
  const Case cases[] = {
      {PinDrive::high(), PinDrive::low(), true},         {PinDrive::low(), PinDrive::low(), false},
      {PinDrive::high(), PinDrive::high(), false},       {PinDrive::low(), PinDrive::high(), false},  // reversed
      {PinDrive::none(), PinDrive::low(), false},        {PinDrive::high(), PinDrive::none(), false},
      {PinDrive::pull_up(), PinDrive::low(), true},      // a weak level still lights it in a level model
  };
  for (const Case& c : cases) {
    fakes::RecordingLog log;
    PinNetwork net(log);
    const auto a = net.add_board_pin("A1"), k = net.add_board_pin("K1");
    auto& led = static_cast<Led&>(net.add_part(std::make_unique<Led>("led1", "red")));
    net.wire(a, *net.endpoint("led1:A"));
    net.wire(k, *net.endpoint("led1:C"));
    net.start();
    net.drive(a, c.anode, 5);
    net.drive(k, c.cathode, 5);
    EXPECT_EQ(led.lit(), c.lit);
  }
}

TEST(Led, KeepsItsLitTime) {
  fakes::RecordingLog log;
  PinNetwork net(log);
  const auto a = net.add_board_pin("A1"), k = net.add_board_pin("K1", PinDrive::low());
  auto& led = static_cast<Led&>(net.add_part(std::make_unique<Led>("led1", "green")));
  net.wire(a, *net.endpoint("led1:A"));
  net.wire(k, *net.endpoint("led1:C"));
  net.start();
  for (Picos t = 0; t < 10'000; t += 1'000) {  // 25 % duty
    net.drive(a, PinDrive::high(), t);
    net.drive(a, PinDrive::low(), t + 250);
  }
  EXPECT_EQ(led.lit_time(10'000), 2'500u);
  EXPECT_EQ(led.changes(), 20u);
}

TEST(Potentiometer, WiperBetweenItsEnds) {
  fakes::RecordingLog log;
  PinNetwork net(log);
  const auto sig = net.add_board_pin("PE3"), vcc = net.add_board_pin("3V3", PinDrive::high(3.3)),
             gnd = net.add_board_pin("GND", PinDrive::low());
  auto& pot = static_cast<Potentiometer&>(net.add_part(std::make_unique<Potentiometer>("pot", 0.25)));
  net.wire(sig, *net.endpoint("pot:SIG"));
  net.wire(gnd, *net.endpoint("pot:GND"));
  const auto vcc_end = *net.endpoint("pot:VCC");
  net.wire(vcc, vcc_end);
  net.start();
  EXPECT_DOUBLE_EQ(net.state(sig).volts, 0.825);
  EXPECT_EQ(net.state(sig).level, Level::Low);
  EXPECT_EQ(pot.set_control("position", 1, 10), "");
  EXPECT_DOUBLE_EQ(net.state(sig).volts, 3.3);
  EXPECT_EQ(net.state(sig).level, Level::High);
  pot.set_position(0.5, 20);
  EXPECT_EQ(net.state(sig).level, Level::Floating);  // 1.65 V: between the input thresholds
  EXPECT_TRUE(net.state(sig).has_volts());
  net.drive(sig, PinDrive::low(), 30);  // a chip pin driving the wiper's net wins over it
  EXPECT_DOUBLE_EQ(net.state(sig).volts, 0.0);
  EXPECT_NE(pot.set_control("position", 1.5, 40), "");
}

TEST(PinNetwork, PartsThatNeverSettleAreReported) {
  // A part that inverts its input onto its own net: an oscillator with no delay.
  class Inverter : public Part {
   public:
    Inverter() : Part("inv", {"IN", "OUT"}) {}
    std::string_view type() const override { return "inverter"; }
    void pin_changed(int pin, const NetState& s, Picos when) override {
      if (pin == 0) drive(1, s.level == Level::High ? PinDrive::low() : PinDrive::high(), when);
    }
  };
  fakes::RecordingLog log;
  PinNetwork net(log);
  net.add_part(std::make_unique<Inverter>());
  net.wire(*net.endpoint("inv:IN"), *net.endpoint("inv:OUT"));
  net.start();
  ASSERT_EQ(log.guest_errors.size(), 1u);
  EXPECT_NE(log.guest_errors[0].find("did not settle"), std::string::npos);
}

// The evaluation board: SW1/SW2 to ground, RESET, the RGB LED, pot1 and the 0-ohm links.
TEST(EvaluationBoard, OwnParts) {
  fakes::RecordingLog log;
  BoardPins board(log);
  std::vector<std::string> seen;
  board.set_pin_listener([&](char port, int pin, const NetState& s, Picos) {
    seen.push_back(std::string("P") + port + std::to_string(pin) + "=" + level_name(s.level));
  });
  std::vector<std::pair<bool, Picos>> resets;  // (held, when)
  board.set_reset_listener([&](bool held, Picos when) { resets.emplace_back(held, when); });

  // SW1: released the pin floats; with the pull-up it reads high; pressed it reads low.
  EXPECT_EQ(board.chip_pin('F', 4).level, Level::Floating);
  board.drive_chip_pin('F', 4, PinDrive::pull_up(), 10);
  EXPECT_EQ(board.chip_pin('F', 4).level, Level::High);
  EXPECT_EQ(board.set_control("sw1", "pressed", 1, 20), "");
  EXPECT_EQ(board.chip_pin('F', 4).level, Level::Low);
  EXPECT_EQ(board.set_control("sw2", "pressed", 1, 30), "");
  EXPECT_EQ(board.chip_pin('F', 0).level, Level::Low);
  EXPECT_EQ(seen, (std::vector<std::string>{"PF4=high", "PF4=low", "PF0=low"}));

  for (const auto& [pin, id] : {std::pair{1, "led-red"}, std::pair{2, "led-blue"}, std::pair{3, "led-green"}}) {
    const auto* led = dynamic_cast<const Led*>(board.part(id));
    ASSERT_NE(led, nullptr) << id;
    board.drive_chip_pin('F', pin, PinDrive::high(), 40);
    EXPECT_TRUE(led->lit()) << id;
    board.drive_chip_pin('F', pin, PinDrive::low(), 50);
    EXPECT_FALSE(led->lit()) << id;
  }

  EXPECT_EQ(board.set_control("pot1", "position", 0.5, 60), "");
  EXPECT_DOUBLE_EQ(board.chip_pin('E', 3).volts, 1.65);

  EXPECT_EQ(board.set_control("reset", "pressed", 1, 70), "");
  EXPECT_EQ(board.set_control("reset", "pressed", 0, 75), "");
  EXPECT_EQ(resets, (std::vector<std::pair<bool, Picos>>{{true, 70}, {false, 75}})) << "held, then let go";

  // R9: PD0 sees what PB6 drives; both driving is a contention.
  board.drive_chip_pin('B', 6, PinDrive::high(), 80);
  EXPECT_EQ(board.chip_pin('D', 0).level, Level::High);
  board.drive_chip_pin('D', 0, PinDrive::low(), 90);
  EXPECT_TRUE(board.chip_pin('B', 6).contention());
  board.drive_chip_pin('D', 1, PinDrive::low(), 100);
  EXPECT_EQ(board.chip_pin('B', 7).level, Level::Low);
  EXPECT_EQ(log.guest_errors.size(), 1u);

  EXPECT_THROW(board.drive_chip_pin('E', 6, PinDrive::high(), 0), std::out_of_range);
  EXPECT_THROW(board.drive_chip_pin('F', 5, PinDrive::high(), 0), std::out_of_range);
  EXPECT_NE(board.set_control("sw9", "pressed", 1, 0), "");
}

}  // namespace
