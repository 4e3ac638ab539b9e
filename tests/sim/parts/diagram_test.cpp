// The diagram file: what is read, and every kind of bad file refused with its place and what is
// valid.
#include "parts/diagram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "parts/basic_parts.h"
#include "parts/evaluation_board.h"
#include "parts/lcd1602.h"
#include "support/fakes.h"

namespace {

using namespace boardsim;

// A diagram as Wokwi writes one: editor keys, positions and wire routes, all ignored.
constexpr const char* kGood = R"({
  "version": 1,
  "author": "a student",
  "editor": "wokwi",
  "parts": [
    { "type": "wokwi-led", "id": "led1", "top": -20, "left": 100, "attrs": { "color": "yellow" } },
    { "type": "wokwi-resistor", "id": "r1", "rotate": 90, "attrs": { "value": "220" } },
    { "type": "wokwi-pushbutton", "id": "btn1", "attrs": { "color": "green", "bounce": "0" } },
    { "type": "wokwi-potentiometer", "id": "pot2" },
    { "type": "wokwi-lcd1602", "id": "lcd1", "attrs": { "pins": "full" } }
  ],
  "connections": [
    [ "board:PA7", "r1:1", "green", [ "v0" ] ],
    [ "r1:2", "led1:A", "green", [] ],
    [ "led1:C", "board:GND", "black", [] ],
    [ "btn1:1.l", "board:PA6", "blue", [ "h-10", "v20" ] ],
    [ "btn1:2.r", "board:GND", "black", [] ],
    [ "pot2:SIG", "board:PE2" ],
    [ "pot2:VCC", "board:3V3", "red" ],
    [ "pot2:GND", "board:GND", "black" ],
    [ "lcd1:VDD", "board:5V", "red", [] ],
    [ "lcd1:RS", "board:PB0", "", [] ]
  ],
  "dependencies": {}
})";

// Follows one good file through both stages: the parse keeps parts and connections in file order,
// which is why fixed indexes work below, and the board then has to behave as wired. Connections of
// two, three and four elements are mixed on purpose, since color and route are optional.
TEST(Diagram, ReadsWokwisForm) {
  const Diagram d = parse_diagram(kGood, "good.json");
  ASSERT_EQ(d.parts.size(), 5u);
  EXPECT_EQ(d.parts[0].type, "wokwi-led");
  EXPECT_EQ(d.parts[0].attrs.at("color"), "yellow");
  ASSERT_EQ(d.connections.size(), 10u);
  // The end is split at the colon alone, so the dot stays in the pin name: "btn1:1.l" gives part
  // btn1, pin 1.l.
  EXPECT_EQ(d.connections[3].from, (DiagramPin{"btn1", "1.l"}));
  EXPECT_EQ(d.connections[3].to, (DiagramPin{"board", "PA6"}));

  // Built on the board: PA7 lights led1 through r1; btn1 pulls PA6 to ground.
  fakes::RecordingLog log;
  BoardPins board(log, d);
  // The cast is to a reference, so a part built as another class throws std::bad_cast and fails
  // the test.
  const auto& led = dynamic_cast<const Led&>(*board.part("led1"));
  // The current path is PA7, r1, led1 from A to C, then GND; a connection lost in parsing or
  // building would leave the LED dark.
  board.drive_chip_pin('A', 7, PinDrive::high(), 10);
  EXPECT_TRUE(led.lit());
  // The pull-up gives PA6 a high level of its own, so the Low read after the press can only come
  // from btn1 joining 1.l to the grounded 2.r.
  board.drive_chip_pin('A', 6, PinDrive::pull_up(), 10);
  EXPECT_EQ(board.set_control("btn1", "pressed", 1, 20), "");
  EXPECT_EQ(board.chip_pin('A', 6).level, Level::Low);
  // Position 1 is the end of the travel at VCC, which this diagram wires to 3V3, hence 3.3 volts
  // at PE2.
  EXPECT_EQ(board.set_control("pot2", "position", 1, 30), "");
  EXPECT_DOUBLE_EQ(board.chip_pin('E', 2).volts, 3.3);
  // Only VDD and RS of lcd1 are wired here, and that has to be enough for powered().
  EXPECT_TRUE(dynamic_cast<const Lcd1602&>(*board.part("lcd1")).powered());
  EXPECT_TRUE(log.guest_errors.empty());
}

// Both keys are optional: a missing array and an empty one each give an empty list, and no version
// is demanded.
TEST(Diagram, EmptyAndMinimalFiles) {
  EXPECT_TRUE(parse_diagram("{}", "x").parts.empty());
  EXPECT_TRUE(parse_diagram(R"({"parts": [], "connections": []})", "x").connections.empty());
}

// Places are line:column counted from 1, followed by the path of the element. A wrong value is
// reported where the value starts, a missing key where its object starts: in {"parts": {}} the
// brace after the colon is column 11, while a part without an id is placed at its own opening
// brace.
TEST(Diagram, BadFilesAreRefusedWithPlaceAndWhatIsValid) {
  // message is the start of the expected text, not always the whole: where the JSON parser's own
  // wording or a long list of names follows, the entry stops before it.
  struct Case {
    const char* text;
    const char* message;
  };
  // Two entries differ from the rest. The number too large for a double is refused without line
  // and column. The type with \n in it holds a JSON escape that decodes to a real line break,
  // which the message must show as \x0a to stay on one line.
  const Case cases[] = {
      {"", "bad.json:1:1: not JSON: "},
      {"{\n  \"parts\": [\n    { \"type\": \"wokwi-led\", }\n  ]\n}", "bad.json:3:28: not JSON: "},
      {R"({"version": 3e3232})", "bad.json: not JSON: number overflow parsing '3e3232'"},
      {"[]", "bad.json:1:1: (top level): the diagram is not a JSON object"},
      {R"({"parts": {}})", "bad.json:1:11: parts: must be an array of parts"},
      {R"({"parts": [ 3 ]})", "bad.json:1:13: parts[0]: a part must be an object with type and id"},
      {R"({"parts": [ {"id": "x"} ]})", "bad.json:1:13: parts[0]: a part needs a type"},
      {R"({"parts": [ {"type": "wokwi-led"} ]})", "bad.json:1:13: parts[0]: a part needs an id"},
      {"{\"parts\": [\n {\"type\": \"wokwi-servo\", \"id\": \"s1\"}]}",
       "bad.json:2:11: parts[0].type: unknown part type 'wokwi-servo' (known: wokwi-led, wokwi-pushbutton, "
       "wokwi-potentiometer, wokwi-resistor, wokwi-lcd1602)"},
      {R"({"parts": [ {"type": 7, "id": "x"} ]})", "bad.json:1:22: parts[0].type: type must be a string"},
      {R"({"parts": [ {"type": "wokwi-\nled", "id": "x"} ]})",
       "bad.json:1:22: parts[0].type: unknown part type 'wokwi-\\x0aled' (known: "},  // one line
      {R"({"parts": [ {"type": "wokwi-led", "id": "a"}, {"type": "wokwi-led", "id": "a"} ]})",
       "bad.json:1:75: parts[1].id: duplicate id 'a'"},
      {R"({"parts": [ {"type": "wokwi-led", "id": "sw1"} ]})",
       "bad.json:1:41: parts[0].id: id 'sw1' is a part of the board (the board's parts: sw1, sw2, reset, led-red, "
       "led-blue, led-green, pot1)"},
      {R"({"parts": [ {"type": "wokwi-led", "id": "board"} ]})",
       "bad.json:1:41: parts[0].id: id 'board' names the board itself (its pins are board:PA0 and so on)"},
      {R"({"parts": [ {"type": "wokwi-led", "id": "a:b"} ]})",
       "bad.json:1:41: parts[0].id: id 'a:b' contains ':', which separates part and pin"},
      {R"({"parts": [ {"type": "wokwi-led", "id": ""} ]})", "bad.json:1:41: parts[0].id: empty id"},
      {R"({"parts": [ {"type": "wokwi-resistor", "id": "r", "attrs": {"value": "1k"}} ]})",
       "bad.json:1:70: parts[0].attrs.value: resistance '1k' is not a number of ohms"},
      {R"({"parts": [ {"type": "wokwi-lcd1602", "id": "l", "attrs": {"pins": "i2c"}} ]})",
       "bad.json:1:68: parts[0].attrs.pins: pins 'i2c' is not modelled (only the parallel pins, \"full\"; no I2C "
       "backpack)"},
      {R"({"parts": [ {"type": "wokwi-led", "id": "l", "attrs": {"color": ["red"]}} ]})",
       "bad.json:1:65: parts[0].attrs.color: an attribute must be a string, number or boolean"},
      {R"({"connections": {}})", "bad.json:1:17: connections: must be an array of connections"},
      {R"({"connections": [ ["board:PA1"] ]})",
       "bad.json:1:19: connections[0]: a connection is [\"part:pin\", \"part:pin\", color, route] (2 to 4 elements)"},
      {R"({"connections": [ ["board:PA1", "board:PA2", "red", [], 5] ]})",
       "bad.json:1:19: connections[0]: a connection is [\"part:pin\", \"part:pin\", color, route] (2 to 4 elements)"},
      {R"({"connections": [ ["board:PA1", "board:PA2", 1] ]})",
       "bad.json:1:46: connections[0][2]: the color must be a string"},
      {R"({"connections": [ ["board:PA1", "board:PA2", "red", "v10"] ]})",
       "bad.json:1:53: connections[0][3]: the route must be an array"},
      {R"({"connections": [ ["board:PA1", 4] ]})",
       "bad.json:1:33: connections[0][1]: an end of a connection must be a string"},
      {R"({"connections": [ ["PA1", "board:PA2"] ]})", "bad.json:1:20: connections[0][0]: 'PA1' is not \"part:pin\""},
      {R"({"connections": [ ["board:PG1", "board:PA2"] ]})",
       "bad.json:1:20: connections[0][0]: unknown board pin 'PG1' (board pins: PA0-PA7, PB0-PB7, PC0-PC7, PD0-PD7, "
       "PE0-PE5, PF0-PF4, GND, 3V3, VBUS, 5V, RESET)"},
      {R"({"connections": [ ["board:PE6", "board:PA2"] ]})", "bad.json:1:20: connections[0][0]: unknown board pin 'PE6'"},
      {R"({"parts": [ {"type": "wokwi-led", "id": "led1"} ], "connections": [ ["led1:B", "board:PA2"] ]})",
       "bad.json:1:70: connections[0][0]: led1 has no pin 'B' (its pins: A, C)"},
      {R"({"parts": [ {"type": "wokwi-led", "id": "led1"} ], "connections": [ ["led2:A", "board:PA2"] ]})",
       "bad.json:1:70: connections[0][0]: unknown part 'led2' (parts: board, led1)"},
      {R"({"connections": [ ["board:PA2", "board:PA2"] ]})", "bad.json:1:19: connections[0]: a pin connected to itself"},
  };
  // ADD_FAILURE does not stop the loop, so one accepted text still lets the later cases run. An
  // exception of another type is not caught here and ends the test as failed.
  for (const Case& c : cases) {
    try {
      parse_diagram(c.text, "bad.json");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const DiagramError& e) {
      // substr cuts at the end of a shorter message, so one that is too short shows up as a
      // mismatch rather than as an exception.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message) << c.text;
    }
  }
}

TEST(Diagram, BoundedInput) {
  // Well-formed JSON, 15 bytes over the limit because of the text around the x's, so size is the
  // only ground for refusal.
  const std::string big = "{\"version\": \"" + std::string(kMaxDiagramBytes, 'x') + "\"}";
  EXPECT_THROW(parse_diagram(big, "big.json"), DiagramError);
  // Deep nesting is JSON the parser walks without recursing.
  const std::string deep = "{\"dependencies\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  // About 400,000 bytes, below the size limit, so the text does reach the parser; a recursive one
  // could exhaust the stack at 200,000 levels.
  EXPECT_NO_THROW(parse_diagram(deep, "deep.json"));
  std::string many = "{\"parts\": [";
  // The <= makes one part more than the bound, ids l0 to l500. The ids differ so that the
  // duplicate check cannot be what refuses the file.
  for (std::size_t i = 0; i <= kMaxDiagramParts; ++i)
    many += (i ? "," : "") + std::string("{\"type\": \"wokwi-led\", \"id\": \"l") + std::to_string(i) + "\"}";
  many += "]}";
  try {
    parse_diagram(many, "many.json");
    ADD_FAILURE() << "more parts than the bound accepted";
  } catch (const DiagramError& e) {
    // The 500 is written out, so a change of kMaxDiagramParts has to be made here too.
    EXPECT_NE(std::string(e.what()).find("more than 500 parts"), std::string::npos) << e.what();
  }
}

// Refusals that come before any parsing: the messages carry the path but no line or column. The
// paths assume a Unix-like system.
TEST(Diagram, FileReading) {
  EXPECT_THROW(read_diagram_file("/nonexistent/diagram.json"), DiagramError);
  try {
    read_diagram_file("/tmp");
    ADD_FAILURE();
  } catch (const DiagramError& e) {
    EXPECT_STREQ(e.what(), "/tmp: is a directory");
  }
  try {
    // /dev/zero never ends and reports no useful size, so the limit has to be enforced while
    // reading; a check of the file size beforehand would let it through.
    read_diagram_file("/dev/zero");
    ADD_FAILURE();
  } catch (const DiagramError& e) {
    EXPECT_STREQ(e.what(), "/dev/zero: larger than 1 MiB");
  }
}

}  // namespace
