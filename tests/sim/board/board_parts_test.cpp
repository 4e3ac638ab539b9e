// The board's nets joined to the chip (Board::connect_parts): the RGB LED follows the GPIO outputs,
// buttons press through set_control, RESET resets the chip, a diagram's parts sit on the pins, and
// the VCD declares the pins that change.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parts/basic_parts.h"
#include "parts/diagram.h"
#include "parts/lcd1602.h"
#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kMs = kPicosPerSecond / 1000;
constexpr std::uint32_t kSysCtl = 0x400F'E000, kPortA = 0x4000'4000, kPortF = 0x4002'5000;
constexpr std::uint32_t kDir = 0x400, kDen = 0x51C, kAllData = 0x3FC;

class BoardPartsTest : public ::testing::Test {
 protected:
  explicit BoardPartsTest(BoardOptions options = {}) : h(std::move(options)) {}
  void w(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(h.write(address, value)) << std::hex << address; }
  // Ports `bits` of RCGCGPIO clocked, `outputs` of port `base` digital outputs.
  void outputs(std::uint32_t base, std::uint32_t gate, std::uint32_t pins) {
    w(kSysCtl + 0x608, h.read(kSysCtl + 0x608).value_or(0) | gate);
    h.step(kMs / 1000);
    w(base + kDir, pins);
    w(base + kDen, pins);
  }
  bool lit(const char* id) { return dynamic_cast<const Led&>(*h.board().parts().part(id)).lit(); }

  BoardHarness h;
};

TEST_F(BoardPartsTest, TheRgbLedFollowsPf1Pf2Pf3) {
  outputs(kPortF, 0x20, 0x0E);
  const struct {
    std::uint32_t data;
    bool red, blue, green;
  } kCases[] = {{0x02, true, false, false}, {0x04, false, true, false}, {0x08, false, false, true},
                {0x0E, true, true, true}, {0x00, false, false, false}};
  for (const auto& c : kCases) {
    w(kPortF + kAllData, c.data);
    h.step(kMs / 1000);
    EXPECT_EQ(lit("led-red"), c.red) << c.data;
    EXPECT_EQ(lit("led-blue"), c.blue) << c.data;
    EXPECT_EQ(lit("led-green"), c.green) << c.data;
    EXPECT_EQ(h.board().led_brightness("led-red"), c.red ? 1.0 : 0.0);
  }
  EXPECT_FALSE(h.board().led_brightness("sw1").has_value()) << "not an LED";
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

TEST_F(BoardPartsTest, ALedRecordKeepsTheTimesOfItsChanges) {
  outputs(kPortF, 0x20, 0x02);
  const PinQuery* red = h.board().watch_led("led-red");
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(h.board().watch_led("led-red"), red) << "one record per LED";
  EXPECT_EQ(h.board().watch_led("sw1"), nullptr);
  const Picos on = h.now();
  w(kPortF + kAllData, 0x02);
  h.step(kMs);
  const Picos off = h.now();
  w(kPortF + kAllData, 0x00);
  h.step(kMs);
  EXPECT_FALSE(red->level_at(on - 1));
  EXPECT_TRUE(red->level_at(on + kMs / 2));
  EXPECT_EQ(red->next_change_after(on + 1), off);
}

// SW1 joins PF4 to ground while pressed; released, the pin has only what the port puts on it. The
// input reads the net (a floating input reads 0); a pressed button against an output driving high
// is a contention, and the pin reads the button's level.
TEST_F(BoardPartsTest, Sw1OnPf4ReadsAsTheBoardWiresIt) {
  constexpr std::uint32_t kPur = 0x510, kPdr = 0x514, kOdr = 0x50C, kPf4 = 0x10, kPf4Data = 0x40;
  const struct {
    const char* name;
    std::uint32_t dir, pur, pdr, odr, data;
    bool released, pressed;
    Level released_net;
    bool contention;
  } kCases[] = {
      {"input with pull-up", 0, kPf4, 0, 0, 0, true, false, Level::High, false},
      {"input, no pull: floats", 0, 0, 0, 0, 0, false, false, Level::Floating, false},
      {"input with pull-down", 0, 0, kPf4, 0, 0, false, false, Level::Low, false},
      {"output high", kPf4, 0, 0, 0, kPf4, true, false, Level::High, true},
      {"output low", kPf4, 0, 0, 0, 0, false, false, Level::Low, false},
      {"open drain released to its pull-up", kPf4, kPf4, 0, kPf4, kPf4, true, false, Level::High, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BoardHarness b;
    const auto w = [&](std::uint32_t a, std::uint32_t v) { ASSERT_TRUE(b.write(a, v)) << std::hex << a; };
    w(kSysCtl + 0x608, 0x20);
    b.step(kMs / 1000);
    w(kPortF + kDir, c.dir);
    w(kPortF + kPur, c.pur);
    w(kPortF + kPdr, c.pdr);
    w(kPortF + kOdr, c.odr);
    w(kPortF + kDen, kPf4);
    w(kPortF + kAllData, c.data);
    const auto input = [&] { return (b.read(kPortF + kPf4Data).value_or(0xFF) & kPf4) != 0; };
    EXPECT_EQ(b.board().pin_level('F', 4), c.released);
    if (!c.dir) {
      EXPECT_EQ(input(), c.released);
    }
    EXPECT_EQ(b.board().net_level('F', 4), c.released_net);
    ASSERT_EQ(b.board().set_control("sw1", "pressed", 1), "");
    EXPECT_EQ(b.board().pin_level('F', 4), c.pressed);
    if (!c.dir) {
      EXPECT_EQ(input(), c.pressed);
    }
    b.step(kMs);
    EXPECT_EQ(b.board().pin_level('F', 4), c.pressed) << "held";
    ASSERT_EQ(b.board().set_control("sw1", "pressed", 0), "");
    EXPECT_EQ(b.board().pin_level('F', 4), c.released) << "released";
    if (!c.dir) {
      EXPECT_EQ(input(), c.released);
    }
    EXPECT_EQ(b.log.guest.size(), c.contention ? 1u : 0u) << (b.log.guest.empty() ? "" : b.log.guest.back());
    if (c.contention && !b.log.guest.empty()) {
      EXPECT_NE(b.log.guest[0].find("contention on the net of board:PF4"), std::string::npos) << b.log.guest[0];
    }
    EXPECT_TRUE(b.log.missing.empty()) << b.log.missing.front();
  }
  // Refused controls change nothing.
  EXPECT_NE(h.board().set_control("sw9", "pressed", 1), "");
  EXPECT_NE(h.board().set_control("sw2", "pressed", 2), "");
  EXPECT_NE(h.board().set_control("led-red", "pressed", 1), "");
  EXPECT_FALSE(dynamic_cast<const Pushbutton&>(*h.board().parts().part("sw2")).pressed());
}

// A press and a release are edges of the GPIO input at the control's own time: the edge flags
// latch and the port's interrupt line rises then, with no time passing.
TEST_F(BoardPartsTest, PressesAreEdgesAtTheirTime) {
  constexpr std::uint32_t kIev = 0x40C, kIbe = 0x408, kIm = 0x410, kRis = 0x414, kIcr = 0x41C, kPur = 0x510;
  constexpr unsigned kGpioFIrq = 30;
  w(kSysCtl + 0x608, 0x20);
  h.step(kMs / 1000);
  w(kPortF + kPur, 0x10);
  w(kPortF + kDen, 0x10);
  w(kPortF + kIbe, 0x10);  // both edges
  w(kPortF + kIm, 0x10);
  const PinQuery& pf4 = h.board().watch_pin('F', 4);
  h.step(kMs);
  EXPECT_EQ(h.read(kPortF + kRis).value_or(0xFF), 0u) << "the pull-up's rise came before IBE/IM";
  w(kPortF + kIcr, 0x10);
  EXPECT_FALSE(h.irq(kGpioFIrq));
  const Picos press = h.now();
  h.board().set_control("sw1", "pressed", 1);
  EXPECT_EQ(h.read(kPortF + kRis).value_or(0), 0x10u);
  EXPECT_TRUE(h.irq(kGpioFIrq)) << "at the press, before any time passes";
  EXPECT_EQ(pf4.next_change_after(press - 1), press);
  w(kPortF + kIcr, 0x10);
  EXPECT_FALSE(h.irq(kGpioFIrq));
  h.step(kMs / 3);
  const Picos release = h.now();
  h.board().set_control("sw1", "pressed", 0);
  EXPECT_TRUE(h.irq(kGpioFIrq)) << "the release is the rising edge";
  EXPECT_EQ(pf4.next_change_after(press), release);
  // Only falling edges now: a press counts, a release does not.
  w(kPortF + kIcr, 0x10);
  w(kPortF + kIbe, 0);
  w(kPortF + kIev, 0);
  h.board().set_control("sw1", "pressed", 1);
  EXPECT_TRUE(h.irq(kGpioFIrq));
  w(kPortF + kIcr, 0x10);
  h.board().set_control("sw1", "pressed", 0);
  EXPECT_FALSE(h.irq(kGpioFIrq));
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

// A button held through a chip reset still holds the pin: the new port's input sees it.
TEST_F(BoardPartsTest, AHeldButtonOutlastsAChipReset) {
  constexpr std::uint32_t kPur = 0x510;
  h.board().set_control("sw1", "pressed", 1);
  h.board().reset();
  w(kSysCtl + 0x608, 0x20);
  h.step(kMs / 1000);
  w(kPortF + kPur, 0x10);
  w(kPortF + kDen, 0x10);
  EXPECT_EQ(h.read(kPortF + 0x40).value_or(0xFF), 0u) << "pressed, though pulled up";
  h.board().set_control("sw1", "pressed", 0);
  EXPECT_EQ(h.read(kPortF + 0x40).value_or(0), 0x10u);
}

// SW1's pin PF4 is T2CCP0 (PCTL code 7): as a CCP input the pin feeds timer 2A's edge modes at the
// presses' times, through the pin's pull-up; the port does not drive a CCP pin its timer has not
// driven (a capture pin is an input).
TEST_F(BoardPartsTest, Sw1CountsAndTimesEdgesOnT2Ccp0) {
  constexpr std::uint32_t kTimer2 = 0x4003'2000, kAfsel = 0x420, kPur = 0x510, kPctl = 0x52C;
  constexpr std::uint32_t kCfg = 0x000, kTamr = 0x004, kCtl = 0x00C, kRis = 0x01C, kTailr = 0x028,
                          kTamatchr = 0x030, kTar = 0x048;
  constexpr std::uint32_t kCamRis = 1u << 1, kCaeRis = 1u << 2;
  const struct {
    const char* name;
    std::uint32_t tamr, event;  // TAMR; CTL.TAEVENT (0 rising, 1 falling, 3 both)
    int presses;                // press-release pairs
    std::uint32_t ris;          // RIS & (CAMRIS | CAERIS) afterwards
    std::uint32_t count;        // TAR afterwards (edge count only)
  } kCases[] = {
      {"edge count, falling: two of three", 0x3, 1, 2, 0, 8},
      {"edge count, falling: the match at the third press", 0x3, 1, 3, kCamRis, 10},
      {"edge count, both edges", 0x3, 3, 1, 0, 8},
      {"edge count, rising: releases only", 0x3, 0, 2, 0, 8},
      {"edge time, falling", 0x7, 1, 1, kCaeRis, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BoardHarness b;
    const auto w = [&](std::uint32_t a, std::uint32_t v) { ASSERT_TRUE(b.write(a, v)) << std::hex << a; };
    w(kSysCtl + 0x608, 0x20);  // RCGCGPIO: port F
    w(kSysCtl + 0x604, 0x04);  // RCGCTIMER: timer 2
    b.step(kMs / 1000);
    w(kPortF + kPur, 0x10);
    w(kPortF + kPctl, 0x7u << 16);
    w(kPortF + kAfsel, 0x10);
    w(kPortF + kDen, 0x10);
    EXPECT_EQ(b.board().pin_level('F', 4), true) << "a CCP input with its pull-up";
    w(kTimer2 + kCfg, 0x4);  // 16-bit, split
    w(kTimer2 + kTamr, c.tamr);
    w(kTimer2 + kTailr, 10);
    w(kTimer2 + kTamatchr, 7);
    w(kTimer2 + kCtl, (c.event << 2) | 1);
    const Picos enabled_at = b.now();
    Picos pressed_at = 0;
    for (int i = 0; i < c.presses; ++i) {
      b.step(kMs);
      pressed_at = b.now();
      b.board().set_control("sw1", "pressed", 1);
      b.step(kMs);
      b.board().set_control("sw1", "pressed", 0);
    }
    b.step(kMs);
    EXPECT_EQ(b.read(kTimer2 + kRis).value_or(0) & (kCamRis | kCaeRis), c.ris);
    if (c.tamr == 0x3) {
      EXPECT_EQ(b.read(kTimer2 + kTar).value_or(0), c.count);
    } else {
      // Edge time: TAR holds the count at the press, of a counter running down from 10 and
      // wrapping at 16 MHz (11 clocks a turn): the press's time within its turn.
      const std::uint64_t clocks = (pressed_at - enabled_at) / (kPicosPerSecond / 16'000'000);
      EXPECT_EQ(b.read(kTimer2 + kTar).value_or(0xFFFF'FFFF), 10 - clocks % 11);
    }
    EXPECT_TRUE(b.log.guest.empty()) << b.log.guest.front();
  }
}

// The 0-ohm links: PB6 and PD0 are one net, so either pin's output is the other's input, and two
// outputs that disagree are a contention of the nets.
TEST_F(BoardPartsTest, TheZeroOhmLinkJoinsPb6AndPd0) {
  constexpr std::uint32_t kPortB = 0x4000'5000, kPortD = 0x4000'7000;
  w(kSysCtl + 0x608, 0x0A);
  h.step(kMs / 1000);
  w(kPortB + kDir, 0x40);
  w(kPortB + kDen, 0x40);
  w(kPortD + kDen, 0x01);
  for (const std::uint32_t level : {0x40u, 0x00u, 0x40u}) {
    w(kPortB + kAllData, level);
    EXPECT_EQ(h.read(kPortD + 0x004).value_or(0xFF), level ? 1u : 0u) << level;
  }
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
  w(kPortD + kDir, 0x01);  // PD0 an output driving low against PB6's high
  ASSERT_EQ(h.log.guest.size(), 1u);
  EXPECT_NE(h.log.guest[0].find("contention on the net of board:PB6, board:PD0"), std::string::npos) << h.log.guest[0];
  w(kPortD + kDir, 0x00);
  EXPECT_EQ(h.read(kPortD + 0x004).value_or(0xFF), 1u) << "an input again";
}

TEST_F(BoardPartsTest, TheResetButtonResetsTheChipOnEachPress) {
  outputs(kPortF, 0x20, 0x02);
  w(kPortF + kAllData, 0x02);
  h.step(kMs);
  ASSERT_TRUE(lit("led-red"));
  h.board().set_control("reset", "pressed", 1);
  EXPECT_EQ(h.board().resets(), 1u);
  EXPECT_FALSE(lit("led-red")) << "every pin is an input after a reset";
  EXPECT_EQ(h.board().parts().chip_pin('F', 1).level, Level::Floating);
  h.board().set_control("reset", "pressed", 0);
  h.board().set_control("reset", "pressed", 1);
  EXPECT_EQ(h.board().resets(), 2u) << "each press";
  EXPECT_EQ(h.read(kSysCtl + 0x05C).value_or(0) & 0x01, 0x01u) << "RESC.EXT: the reset pin's cause";
}

// Held, RESET keeps the chip in reset: time passes and the core runs no instruction until the
// button is let go; then it starts from the reset vector.
TEST_F(BoardPartsTest, AHeldResetHoldsTheChipInReset) {
  h.step(kMs);
  const std::uint64_t ran = h.board().cpu().instructions();
  EXPECT_GT(ran, 0u);
  h.board().set_control("reset", "pressed", 1);
  const Picos pressed = h.now();
  const std::uint64_t at_press = h.board().cpu().instructions();
  h.step(10 * kMs);
  EXPECT_EQ(h.now(), pressed + 10 * kMs) << "time passes";
  EXPECT_EQ(h.board().cpu().instructions(), at_press) << "nothing runs";
  EXPECT_EQ(h.board().resets(), 1u) << "one reset for the whole hold";
  h.board().set_control("reset", "pressed", 0);
  h.step(kMs);
  EXPECT_GT(h.board().cpu().instructions(), at_press) << "running again";
  EXPECT_EQ(h.board().resets(), 1u);
}

TEST_F(BoardPartsTest, Pot1SetsAin0) {
  EXPECT_EQ(h.board().set_control("pot1", "position", 0.5), "");
  EXPECT_DOUBLE_EQ(h.board().parts().chip_pin('E', 3).volts, 0.5 * 3.3);
  EXPECT_TRUE(h.log.missing.empty());
}

BoardOptions with_diagram(const std::string& json) {
  BoardOptions o;
  o.diagram = parse_diagram(json, "test.json");
  return o;
}

class DiagramBoardTest : public BoardPartsTest {
 protected:
  DiagramBoardTest()
      : BoardPartsTest(with_diagram(R"({"parts": [{"type": "wokwi-led", "id": "led1", "attrs": {"color": "yellow"}},
                                                   {"type": "wokwi-pushbutton", "id": "btn1"}],
                                        "connections": [["board:PA7", "led1:A"], ["led1:C", "board:GND"],
                                                        ["btn1:1.l", "board:PA6"], ["btn1:2.l", "board:GND"]]})")) {}
};

TEST_F(DiagramBoardTest, ADiagramLedOnPa7AndAButtonOnPa6) {
  outputs(kPortA, 0x01, 0x80);
  w(kPortA + kAllData, 0x80);
  h.step(kMs / 1000);
  EXPECT_TRUE(lit("led1"));
  w(kPortA + 0x510, 0x40);  // PA6 an input with its pull-up
  w(kPortA + kDen, 0xC0);
  EXPECT_EQ(h.read(kPortA + 0x100).value_or(0), 0x40u) << "released";
  EXPECT_EQ(h.board().set_control("btn1", "pressed", 1), "");
  EXPECT_EQ(h.board().parts().chip_pin('A', 6).level, Level::Low);
  EXPECT_EQ(h.read(kPortA + 0x100).value_or(0xFF), 0u) << "pressed";
  EXPECT_TRUE(lit("led1")) << "PA7 is the chip's own";
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

// The LCD's RS, RW and data inputs have pull-ups: an output the port drives low from the moment
// DEN turns it on must hold its net low although its level never changed (it was the fault the
// LCD scenario showed: RS read 1 and the instructions arrived as data, while the pins read right).
class DiagramLcdTest : public BoardPartsTest {
 protected:
  DiagramLcdTest()
      : BoardPartsTest(with_diagram(R"({"parts": [{"type": "wokwi-lcd1602", "id": "lcd1", "attrs": {"pins": "full"}}],
                                        "connections": [["lcd1:VSS", "board:GND"], ["lcd1:VDD", "board:VBUS"],
                                                        ["lcd1:RS", "board:PB0"], ["lcd1:RW", "board:GND"],
                                                        ["lcd1:E", "board:PB1"], ["lcd1:D4", "board:PB4"],
                                                        ["lcd1:D5", "board:PB5"], ["lcd1:D6", "board:PB6"],
                                                        ["lcd1:D7", "board:PB7"]]})")) {}
  static constexpr std::uint32_t kPortB = 0x4000'5000;
  // One 4-bit transfer as the example makes it: RS and D7-D4 first, then an enable pulse of 1 us.
  void nibble(std::uint32_t value, bool rs) {
    w(kPortB + ((0x01 | 0xF0) << 2), (rs ? 0x01 : 0) | (value << 4));
    w(kPortB + (0x02 << 2), 0x02);
    h.step(kMs / 1000);
    w(kPortB + (0x02 << 2), 0x00);
    h.step(kMs / 1000);
  }
  void byte(std::uint32_t value, bool rs, Picos wait = kMs / 10) {
    nibble(value >> 4, rs);
    nibble(value & 0x0F, rs);
    h.step(wait);
  }
  const Lcd1602& lcd() { return dynamic_cast<const Lcd1602&>(*h.board().parts().part("lcd1")); }
};

TEST_F(DiagramLcdTest, OutputsDriveTheirNetsFromTheStartAndTheLcdTakesTheirNibbles) {
  outputs(kPortB, 0x02, 0xF3);
  for (const int pin : {0, 1, 4, 5, 6, 7}) {
    EXPECT_EQ(h.board().parts().chip_pin('B', pin).level, Level::Low) << "PB" << pin << " drives low from DEN on";
    EXPECT_EQ(h.board().parts().chip_pin('B', pin).strength, Strength::Strong) << "PB" << pin;
  }
  h.step(50 * kMs);  // the controller's power-on time
  nibble(0x3, false);
  h.step(5 * kMs);
  nibble(0x3, false);
  h.step(kMs / 5);
  nibble(0x3, false);
  h.step(kMs / 5);
  nibble(0x2, false);
  h.step(kMs / 5);
  byte(0x28, false);  // 4 bits, 2 lines
  byte(0x0C, false);  // display on
  byte(0x01, false, 2 * kMs);
  byte(0x06, false);
  for (const char c : std::string("Hi!")) byte(static_cast<std::uint8_t>(c), true);
  EXPECT_TRUE(lcd().display_on());
  EXPECT_EQ(lcd().line_text(0), "Hi!             ");
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BoardVcd, DeclaresPb4Pa1AndThePinsThatChange) {
  const std::string path = ::testing::TempDir() + "board_parts_vcd.vcd";
  {
    BoardOptions o;
    o.vcd_path = path;
    BoardHarness h(o);
    ASSERT_TRUE(h.write(kSysCtl + 0x608, 0x20));
    h.step(kMs / 1000);
    ASSERT_TRUE(h.write(kPortF + kDir, 0x0E));
    ASSERT_TRUE(h.write(kPortF + kDen, 0x0E));
    ASSERT_TRUE(h.write(kPortF + kAllData, 0x08));  // PF3 only
    h.step(kMs);
    h.board().finish();
  }
  const std::string text = read_file(path);
  EXPECT_NE(text.find("$var wire 1 ! PB4 $end\n$var wire 1 \" PA1 $end\n$var wire 1 # PF3 $end\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("PF1"), std::string::npos) << "PF1 never changed";
  EXPECT_NE(text.find("\n1#\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace boardsim::testing
