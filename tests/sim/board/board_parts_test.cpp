// The board's nets joined to the chip (Board::connect_parts): the RGB LED follows the GPIO outputs,
// buttons press through set_control, RESET resets the chip, a diagram's parts sit on the pins, and
// the VCD declares the pins that change.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parts/basic_parts.h"
#include "parts/diagram.h"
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

TEST_F(BoardPartsTest, PressingSw1GroundsPf4AndSaysTheInputIsNotReadYet) {
  EXPECT_EQ(h.board().parts().chip_pin('F', 4).level, Level::Floating) << "an input, no pull-up on the board";
  EXPECT_EQ(h.board().set_control("sw1", "pressed", 1), "");
  EXPECT_TRUE(dynamic_cast<const Pushbutton&>(*h.board().parts().part("sw1")).pressed());
  EXPECT_EQ(h.board().parts().chip_pin('F', 4).level, Level::Low);
  EXPECT_EQ(h.board().set_control("sw1", "pressed", 0), "");
  EXPECT_EQ(h.board().set_control("sw1", "pressed", 1), "");
  ASSERT_EQ(h.log.missing.size(), 1u) << "once per pin";
  EXPECT_NE(h.log.missing[0].find("external input on PF4"), std::string::npos);
  // Refused controls change nothing.
  EXPECT_NE(h.board().set_control("sw9", "pressed", 1), "");
  EXPECT_NE(h.board().set_control("sw2", "pressed", 2), "");
  EXPECT_NE(h.board().set_control("led-red", "pressed", 1), "");
}

TEST_F(BoardPartsTest, AnOutputThatAgreesWithTheButtonIsNoExternalInput) {
  outputs(kPortF, 0x20, 0x10);  // PF4 an output driving high, then low
  w(kPortF + kAllData, 0x10);
  w(kPortF + kAllData, 0x00);
  h.board().set_control("sw1", "pressed", 1);
  EXPECT_TRUE(h.log.missing.empty()) << h.log.missing.front();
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
}

TEST_F(BoardPartsTest, Pot1SetsAin0) {
  EXPECT_EQ(h.board().set_control("pot1", "position", 0.5), "");
  EXPECT_DOUBLE_EQ(h.board().parts().chip_pin('E', 3).volts, 0.5 * 3.3);
  EXPECT_TRUE(h.log.missing.empty()) << "AIN0 is read through the analog input";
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
  EXPECT_EQ(h.board().set_control("btn1", "pressed", 1), "");
  EXPECT_EQ(h.board().parts().chip_pin('A', 6).level, Level::Low);
  ASSERT_EQ(h.log.missing.size(), 1u);
  EXPECT_NE(h.log.missing[0].find("external input on PA6"), std::string::npos);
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
