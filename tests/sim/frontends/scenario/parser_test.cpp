// The scenario format without a board: what a good file turns into, and for each kind of mistake
// the place and the message the user gets.
#include "frontends/scenario/parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace boardsim::scenario {
namespace {

// Picos count picoseconds, so a millisecond is 1'000'000'000 of them.
constexpr Picos kMs = kPicosPerSecond / 1000;

std::string with_steps(const std::string& steps, const std::string& board = "") {
  return "name: t\nversion: 1\n" + board + "steps:\n" + steps;
}

// Times come back as whole picoseconds, so a fraction is kept down to that size: 12.5 ns is
// 12'500. Volts and hertz come back in the base unit, and a percentage as a fraction, 49.6% being
// 0.496. A space before the unit is accepted.
TEST(ScenarioQuantities, EveryUnitAndItsScale) {
  EXPECT_EQ(parse_time("2s"), 2 * kPicosPerSecond);
  EXPECT_EQ(parse_time("500ms"), 500 * kMs);
  EXPECT_EQ(parse_time("50us"), 50'000'000u);
  EXPECT_EQ(parse_time("12.5 ns"), 12'500u);
  EXPECT_DOUBLE_EQ(*parse_volts("1.2V"), 1.2);
  EXPECT_DOUBLE_EQ(*parse_volts("403mV"), 0.403);
  EXPECT_DOUBLE_EQ(*parse_hertz("40kHz"), 40'000);
  EXPECT_DOUBLE_EQ(*parse_hertz("16MHz"), 16e6);
  EXPECT_DOUBLE_EQ(*parse_hertz("8000Hz"), 8000);
  EXPECT_DOUBLE_EQ(*parse_percent("49.6%"), 0.496);
  // In turn: no unit, no number, an unknown unit, an exponent, upper-case letters, a sign, nothing
  // at all, and two decimal points. Each gives an empty optional and not an exception.
  for (const char* bad : {"5", "ms", "5 sec", "1e3ms", "5MS", "-1s", "", "1.2.3s"})
    EXPECT_FALSE(parse_time(bad).has_value()) << bad;
  // The case of the unit's letters counts for volts and hertz too: `v` is not V and `khz` is not
  // kHz.
  EXPECT_FALSE(parse_volts("0.4v").has_value());
  EXPECT_FALSE(parse_hertz("40khz").has_value());
}

TEST(ScenarioParser, ReadsTheBoardAndEveryStep) {
  // The raw string hands the YAML escapes such as `\r` to the parser untouched. The list mixes the
  // short form of a step, a plain value, with the long form, a mapping, because both have to end
  // in the same action type.
  const Scenario s = parse_scenario(with_steps(R"(  - wait-serial: 'Output Pin: PB4'
  - wait-serial: {text: 'Speed =  49%', timeout: 1s}
  - expect-serial: "Speed\r"
  - expect-no-serial: {for: 240ms}
  - expect-pwm: {pin: PB4, frequency: 40kHz, duty: 49.6%}
  - expect-pwm: {pin: PB4, duty: 3.5%, duty-tolerance: 0.1%, frequency-tolerance: 1%, periods: 100}
  - set-control: {part-id: pot1, control: position, value: 0.25}
  - set-voltage: {pin: PE3, value: 1.2V}
  - delay: 500ms
  - expect-pin: {pin: PB4, value: 1}
  - wait-pin: {pin: PB4, value: 0, timeout: 50us}
  - name: stays low
    expect-pin: {pin: PA1, value: 0, for: 1ms}
  - write-serial: "abc\r"
  - inject: bus-fault
  - inject: {rx-error: parity}
  - expect-fault: FaultISR
  - expect-fault: {handler: NmiSR, timeout: 2s}
  - expect-register: {address: 0x40028098, mask: 0xFFFF, value: 999}
  - expect-register: {address: g_ui32Base, value: 0x4000C000}
)",
                                             "board: {ain0: 0.4V, crystal: none, pll: no-lock}\n"),
                                  "f.yaml");
  EXPECT_DOUBLE_EQ(s.board.ain0_volts, 0.4);
  EXPECT_FALSE(s.board.crystal);
  EXPECT_FALSE(s.board.pll_locks);
  // An assertion and not an expectation, because the lines below index up to steps[18].
  ASSERT_EQ(s.steps.size(), 19u);
  EXPECT_EQ(s.steps[0].line, 5);
  // The short form has no room for a timeout and gets the default; the next step gives its own in
  // a mapping.
  EXPECT_EQ(std::get<WaitSerial>(s.steps[0].action).timeout, kDefaultTimeout);
  EXPECT_EQ(std::get<WaitSerial>(s.steps[1].action).timeout, 1000 * kMs);
  // The double-quoted `\r` has become one carriage return by now, not a backslash and an r.
  EXPECT_EQ(std::get<ExpectSerial>(s.steps[2].action).text, "Speed\r");
  EXPECT_EQ(std::get<ExpectNoSerial>(s.steps[3].action).duration, 240 * kMs);
  // This step gives only frequency and duty, so the tolerances and the number of periods checked
  // here are the parser's defaults: 0.1% of frequency, 0.5% of duty and 10 periods.
  const auto& pwm = std::get<ExpectPwm>(s.steps[4].action);
  EXPECT_DOUBLE_EQ(*pwm.frequency_hz, 40'000);
  EXPECT_DOUBLE_EQ(*pwm.duty, 0.496);
  EXPECT_DOUBLE_EQ(pwm.frequency_tolerance, 0.001);  // a real scope's
  EXPECT_DOUBLE_EQ(pwm.duty_tolerance, 0.005);
  EXPECT_EQ(pwm.periods, 10u);
  // The opposite case: all three defaults are overridden, and the frequency left out stays an
  // empty optional instead of turning into 0 Hz.
  const auto& narrow = std::get<ExpectPwm>(s.steps[5].action);
  EXPECT_FALSE(narrow.frequency_hz.has_value());
  EXPECT_DOUBLE_EQ(narrow.duty_tolerance, 0.001);
  EXPECT_DOUBLE_EQ(narrow.frequency_tolerance, 0.01);
  EXPECT_EQ(narrow.periods, 100u);
  const auto& knob = std::get<SetControl>(s.steps[6].action);  // the part turns, AIN0 with it
  EXPECT_EQ(knob.part, "pot1");
  EXPECT_EQ(knob.control, "position");
  EXPECT_DOUBLE_EQ(knob.value, 0.25);
  EXPECT_DOUBLE_EQ(std::get<SetVoltage>(s.steps[7].action).volts, 1.2);
  EXPECT_EQ(std::get<Delay>(s.steps[8].action).duration, 500 * kMs);
  // Without `for` the hold time is 0, where a `wait-pin` always carries a timeout.
  EXPECT_EQ(std::get<ExpectPin>(s.steps[9].action).hold, 0u);
  EXPECT_EQ(std::get<WaitPin>(s.steps[10].action).timeout, 50'000'000u);
  // `name` stands beside the step's own key in the same list item and does not count as a second
  // step. It ends up in the step's text, which is checked below.
  const auto& held = std::get<ExpectPin>(s.steps[11].action);
  EXPECT_EQ(held.pin.name(), "PA1");
  EXPECT_EQ(held.hold, kMs);
  EXPECT_NE(s.steps[11].text.find("stays low"), std::string::npos);
  EXPECT_EQ(std::get<WriteSerial>(s.steps[12].action).bytes, "abc\r");
  // `inject` takes a plain word for a bus fault, or a mapping that names the receive error;
  // `parity` is stored as the flag value 2.
  EXPECT_EQ(std::get<Inject>(s.steps[13].action).kind, Inject::Kind::BusFault);
  EXPECT_EQ(std::get<Inject>(s.steps[14].action).rx_flags, 2);
  EXPECT_EQ(std::get<ExpectFault>(s.steps[15].action).timeout, kDefaultTimeout);
  EXPECT_EQ(std::get<ExpectFault>(s.steps[16].action).handler, "NmiSR");
  // A numeric address is resolved while parsing, so the optional is set. The mask is the one given
  // and covers the value: 999 is 0x3E7, inside 0xFFFF.
  const auto& reg = std::get<ExpectRegister>(s.steps[17].action);
  EXPECT_EQ(*reg.address, 0x40028098u);
  EXPECT_EQ(reg.mask, 0xFFFFu);
  EXPECT_EQ(reg.value, 999u);
  // A symbol cannot be resolved without an image, so `address` stays empty and the name is kept in
  // `address_text`. The mask left out becomes all 32 bits.
  const auto& sym = std::get<ExpectRegister>(s.steps[18].action);
  EXPECT_FALSE(sym.address.has_value());
  EXPECT_EQ(sym.address_text, "g_ui32Base");
  EXPECT_EQ(sym.mask, 0xFFFF'FFFFu);
}

// Pins can be named in three ways: a pin of the chip, a part alone, or a part with one of its
// pins. Each must come back from `name()` in a form that tells them apart.
TEST(ScenarioParser, PartsOfTheBoardAndTheDiagram) {
  const Scenario s = parse_scenario(with_steps(R"(  - set-control: {part-id: sw1, control: pressed, value: 1}
  - set-control: {part-id: btn1, control: pressed, value: 0}
  - expect-pin: {part-id: led-red, value: 1}
  - wait-pin: {part-id: lcd1, pin: E, value: 0, timeout: 1ms}
  - expect-pin: {pin: PF4, value: 0, for: 1ms}
  - expect-lcd: {part-id: lcd1, text: "Hello", line: 2}
  - expect-lcd: {part-id: lcd1, text: "", timeout: 20ms}
)"),
                                    "f.yaml");
  ASSERT_EQ(s.steps.size(), 7u);
  const auto& press = std::get<SetControl>(s.steps[0].action);
  EXPECT_EQ(press.part, "sw1");
  EXPECT_EQ(press.control, "pressed");
  EXPECT_EQ(press.value, 1);
  EXPECT_EQ(std::get<SetControl>(s.steps[1].action).value, 0);
  // `is_check` is false for a step that only acts on the board, such as this one, and true for one
  // that tests something, such as `expect-lcd` at the end.
  EXPECT_FALSE(is_check(s.steps[0]));
  // With only a `part-id` the part's own pin stays empty and `name()` is the part's name alone.
  // With a pin as well, the two are joined by a colon, as in "lcd1:E" below.
  const auto& led = std::get<ExpectPin>(s.steps[2].action).pin;
  EXPECT_EQ(led.part, "led-red");
  EXPECT_TRUE(led.part_pin.empty());
  EXPECT_EQ(led.name(), "led-red");
  EXPECT_EQ(std::get<WaitPin>(s.steps[3].action).pin.name(), "lcd1:E");
  // A chip pin is split into its port letter and number, so PF4 becomes 'F' and 4.
  const auto& pf4 = std::get<ExpectPin>(s.steps[4].action);
  EXPECT_EQ(pf4.pin.port, 'F');
  EXPECT_EQ(pf4.pin.number, 4);
  EXPECT_EQ(pf4.hold, kMs);
  const auto& lcd = std::get<ExpectLcd>(s.steps[5].action);
  EXPECT_EQ(lcd.line, 2);
  EXPECT_EQ(lcd.text, "Hello");
  // Unlike the wait steps, `expect-lcd` gets no default timeout: the optional stays empty unless
  // the file gives one.
  EXPECT_FALSE(lcd.timeout.has_value());
  // The line defaults to 1. This step's text is empty, which the parser takes for an LCD although
  // it refuses an empty text for `wait-serial`.
  EXPECT_EQ(std::get<ExpectLcd>(s.steps[6].action).line, 1);
  EXPECT_EQ(std::get<ExpectLcd>(s.steps[6].action).timeout, 20 * kMs);
  EXPECT_TRUE(is_check(s.steps[6]));
}

// A temperature is the one quantity here that may be negative, and a space before the C is
// accepted. `rtc-clock` takes a single timer or a list.
TEST(ScenarioParser, DieTemperatureAndRtcClocks) {
  const Scenario s = parse_scenario(with_steps("  - set-die-temperature: -12.5C\n  - set-die-temperature: 125 C\n",
                                               "board: {die-temperature: 40C, rtc-clock: [TIMER0, WTIMER5]}\n"),
                                    "f.yaml");
  EXPECT_DOUBLE_EQ(s.board.die_celsius, 40.0);
  EXPECT_EQ(s.board.rtc_clocks, (std::vector<std::string>{"TIMER0", "WTIMER5"}));
  ASSERT_EQ(s.steps.size(), 2u);
  EXPECT_DOUBLE_EQ(std::get<SetDieTemperature>(s.steps[0].action).celsius, -12.5);
  EXPECT_DOUBLE_EQ(std::get<SetDieTemperature>(s.steps[1].action).celsius, 125.0);
  const Scenario one = parse_scenario(with_steps("  - delay: 1s\n", "board: {rtc-clock: TIMER3}\n"), "f.yaml");
  // A single name becomes a list of one, so users of `rtc_clocks` have one form to handle.
  EXPECT_EQ(one.board.rtc_clocks, std::vector<std::string>{"TIMER3"});
  EXPECT_DOUBLE_EQ(parse_scenario(with_steps("  - delay: 1s\n"), "f.yaml").board.die_celsius, 25.0) << "the default";
}

TEST(ScenarioParser, EveryAnalogInputByNameOrPin) {
  const Scenario s = parse_scenario(with_steps("  - set-voltage: {pin: AIN7, value: 0.5V}\n"
                                               "  - set-voltage: {pin: PB5, value: 3.3V}\n"
                                               "  - set-voltage: {pin: AIN0, value: 1V}\n",
                                               "board: {ain4: 1.2V, ain11: 0.1V}\n"),
                                    "f.yaml");
  // Channels other than AIN0 are kept as pairs of channel and volts. `==` compares the doubles
  // exactly, so the parser has to produce the very values that the literals 1.2 and 0.1 have.
  EXPECT_EQ(s.board.ain_volts, (std::vector<std::pair<int, double>>{{4, 1.2}, {11, 0.1}}));
  // PB5 is the pin of AIN11, so naming the pin gives channel 11 just as the input's name would.
  const std::vector<std::pair<int, double>> expected = {{7, 0.5}, {11, 3.3}, {0, 1.0}};
  ASSERT_EQ(s.steps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& v = std::get<SetVoltage>(s.steps[i].action);
    EXPECT_EQ(v.channel, expected[i].first);
    EXPECT_DOUBLE_EQ(v.volts, expected[i].second);
  }
}

// A leading zero has no meaning: 010 is ten, not eight. The prefix may be 0x or 0X. The value has
// to lie within the mask, and it does: 8 is binary 1000 and the mask 10 is binary 1010.
TEST(ScenarioParser, RegisterNumbersAreDecimalOrHexadecimalNeverOctal) {
  const Scenario s = parse_scenario(
      with_steps("  - expect-register: {address: 0x4000C000, mask: 010, value: 0X8}\n"), "f.yaml");
  const auto& reg = std::get<ExpectRegister>(s.steps[0].action);
  EXPECT_EQ(*reg.address, 0x4000'C000u);
  EXPECT_EQ(reg.mask, 10u);
  EXPECT_EQ(reg.value, 8u);
  // Each text goes into single quotes so that YAML keeps it as it is, the leading space of " 12"
  // included. No mask is given, so the default of all ones cannot be what refuses the value.
  // "0x-1" checks that no sign slips in after the prefix.
  for (const char* bad : {"-1", "0x", "1e3", "12ab", " 12", "0x-1"})
    EXPECT_THROW(parse_scenario(with_steps(std::string("  - expect-register: {address: 0x0, value: '") + bad + "'}\n"),
                                "f.yaml"),
                 ScenarioError)
        << bad;
}

// All four serial steps take `uart` in their mapping. The short form has no place for it and means
// UART0.
TEST(ScenarioParser, SerialStepsNameTheirUartAndDefaultToUart0) {
  const Scenario s = parse_scenario(with_steps("  - write-serial: {text: 'ab', uart: 3}\n"
                                               "  - wait-serial: {text: 'ok', uart: 3, timeout: 10ms}\n"
                                               "  - expect-serial: {text: 'x', uart: 7}\n"
                                               "  - expect-no-serial: {for: 1ms, uart: 1}\n"
                                               "  - write-serial: 'c'\n"
                                               "  - wait-serial: 'd'\n"),
                                    "f.yaml");
  EXPECT_EQ(std::get<WriteSerial>(s.steps[0].action).uart, 3);
  EXPECT_EQ(std::get<WriteSerial>(s.steps[0].action).bytes, "ab");
  EXPECT_EQ(std::get<WaitSerial>(s.steps[1].action).uart, 3);
  EXPECT_EQ(std::get<WaitSerial>(s.steps[1].action).timeout, 10 * kMs);
  EXPECT_EQ(std::get<ExpectSerial>(s.steps[2].action).uart, 7);
  EXPECT_EQ(std::get<ExpectNoSerial>(s.steps[3].action).uart, 1);
  EXPECT_EQ(std::get<WriteSerial>(s.steps[4].action).uart, 0);
  EXPECT_EQ(std::get<WaitSerial>(s.steps[5].action).uart, 0);
  // The step's text carries the UART as well, so a message about this step tells which port it was
  // waiting on.
  EXPECT_NE(s.steps[1].text.find("UART3 'ok'"), std::string::npos) << s.steps[1].text;
}

// With no `board` key at all, the parser still fills in a complete board, so a scenario only has
// to state what differs.
TEST(ScenarioParser, TheBoardDefaultsToZeroVoltsWithCrystalAndPll) {
  const Scenario s = parse_scenario(with_steps("  - delay: 1s\n"), "f.yaml");
  EXPECT_EQ(s.board.ain0_volts, 0.0);
  EXPECT_TRUE(s.board.crystal);
  EXPECT_TRUE(s.board.pll_locks);
  EXPECT_FALSE(is_check(s.steps[0]));
}

// One faulty file and the error expected for it. `line` and `column` count from 1, and `message`
// is only a part of the real message. `text` is a std::string because `with_steps` returns a
// temporary that a pointer would outlive; the other two point to literals.
struct BadFile {
  const char* what;
  std::string text;
  int line, column;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in BadFile's namespace.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.what; }

class ScenarioBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(ScenarioBadFile, IsRefusedWithItsPlace) {
  const BadFile& c = GetParam();
  try {
    parse_scenario(c.text, "bad.yaml");
    // Reached only if nothing was thrown. An exception of another type is not caught below and
    // fails the test through GoogleTest.
    FAIL() << c.what << ": parsed";
  } catch (const ScenarioError& e) {
    EXPECT_EQ(e.line(), c.line) << e.what();
    EXPECT_EQ(e.column(), c.column) << e.what();
    // A substring is enough, so the wording around it can change without touching the table.
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.what();
    // `rfind` with position 0 tests for a prefix: `what()` must start with file, line and column,
    // as in "bad.yaml:4:12: ".
    EXPECT_EQ(std::string(e.what()).rfind("bad.yaml:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ", 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioBadFile,
    ::testing::Values(
        BadFile{"syntax", "name: t\nversion: 1\nsteps: [ {delay: 1s}\n", 4, 1, "YAML syntax"},
        BadFile{"tab indentation", "name: t\nversion: 1\nsteps:\n\t- delay: 1s\n", 4, 2, "YAML syntax"},
        BadFile{"not a mapping", "- delay: 1s\n", 1, 1, "a scenario is a mapping"},
        BadFile{"no name", "version: 1\nsteps:\n  - delay: 1s\n", 1, 1, "missing key 'name'"},
        BadFile{"no steps", "name: t\nversion: 1\n", 1, 1, "missing key 'steps'"},
        BadFile{"empty steps", "name: t\nversion: 1\nsteps: []\n", 3, 8, "the list is empty"},
        BadFile{"steps not a list", "name: t\nversion: 1\nsteps: {delay: 1s}\n", 3, 8, "expected a list"},
        BadFile{"version 2", "name: t\nversion: 2\nsteps:\n  - delay: 1s\n", 2, 10, "only version 1"},
        BadFile{"unknown top key", "name: t\nversion: 1\nsetps: []\nsteps:\n  - delay: 1s\n", 3, 1,
                "unknown key 'setps'"},
        BadFile{"duplicate key", "name: t\nname: u\nversion: 1\nsteps:\n  - delay: 1s\n", 2, 1, "duplicate key 'name'"},
        BadFile{"unknown step", with_steps("  - delay: 1s\n  - wait-uart: 'x'\n"), 5, 5, "unknown step 'wait-uart'"},
        BadFile{"two steps in one item", with_steps("  - wait-serial: 'x'\n    timeout: 1s\n"), 5, 5,
                "one step per list item"},
        BadFile{"step not a mapping", with_steps("  - delay\n"), 4, 5, "a step is a mapping"},
        BadFile{"time without unit", with_steps("  - delay: 5\n"), 4, 12, "'5' needs a unit (s, ms, us, ns)"},
        BadFile{"time with a wrong unit", with_steps("  - delay: 5V\n"), 4, 12, "bad unit 'V' for a time"},
        BadFile{"negative time", with_steps("  - delay: -5ms\n"), 4, 12, "must not be negative"},
        BadFile{"time as a mapping", with_steps("  - delay: {for: 1s}\n"), 4, 12, "got a mapping"},
        BadFile{"voltage without unit", with_steps("  - set-voltage: {pin: PE3, value: 1.2}\n"), 4, 36,
                "needs a unit (V, mV)"},
        BadFile{"voltage above 3.3 V", with_steps("  - set-voltage: {pin: PE3, value: 5V}\n"), 4, 36, "above the 3.3 V"},
        BadFile{"voltage on a digital pin", with_steps("  - set-voltage: {pin: PA1, value: 1V}\n"), 4, 24,
                "unknown pin 'PA1'"},
        BadFile{"voltage on AIN12", with_steps("  - set-voltage: {pin: AIN12, value: 1V}\n"), 4, 24,
                "unknown pin 'AIN12'"},
        BadFile{"frequency in seconds", with_steps("  - expect-pwm: {pin: PB4, frequency: 25us}\n"), 4, 39,
                "bad unit 'us' for a frequency"},
        BadFile{"duty without %", with_steps("  - expect-pwm: {pin: PB4, duty: 0.5}\n"), 4, 34, "needs a unit (%)"},
        BadFile{"duty above 100 %", with_steps("  - expect-pwm: {pin: PB4, duty: 120%}\n"), 4, 34, "more than 100%"},
        BadFile{"pwm checks nothing", with_steps("  - expect-pwm: {pin: PB4}\n"), 4, 17, "needs frequency or duty"},
        BadFile{"fractional periods", with_steps("  - expect-pwm: {pin: PB4, duty: 5%, periods: 2.5}\n"), 4, 47,
                "whole number"},
        BadFile{"unknown pin", with_steps("  - expect-pin: {pin: PB8, value: 1}\n"), 4, 23, "unknown pin 'PB8'"},
        BadFile{"pin of port F beyond PF4", with_steps("  - wait-pin: {pin: PF5, value: 1}\n"), 4, 21, "PF0-PF4"},
        BadFile{"neither pin nor part", with_steps("  - expect-pin: {value: 1}\n"), 4, 17, "missing key 'pin' (or 'part-id')"},
        BadFile{"pressed 2", with_steps("  - set-control: {part-id: sw1, control: pressed, value: 2}\n"), 4, 58,
                "pressed must be 0 or 1"},
        BadFile{"lcd line 3", with_steps("  - expect-lcd: {part-id: lcd1, text: hi, line: 3}\n"), 4, 49,
                "line must be 1 or 2"},
        BadFile{"lcd without text", with_steps("  - expect-lcd: {part-id: lcd1}\n"), 4, 17, "missing key 'text'"},
        BadFile{"missing key", with_steps("  - wait-pin: {pin: PB4}\n"), 4, 15, "wait-pin: missing key 'value'"},
        BadFile{"unknown key", with_steps("  - wait-pin: {pin: PB4, value: 1, timout: 1s}\n"), 4, 36,
                "unknown key 'timout' (pin, part-id, value, timeout)"},
        BadFile{"bad level", with_steps("  - expect-pin: {pin: PB4, value: 2}\n"), 4, 35, "expected a level"},
        BadFile{"text as a list", with_steps("  - wait-serial: [a, b]\n"), 4, 18, "expected a mapping {text, timeout, uart}"},
        BadFile{"uart 8", with_steps("  - wait-serial: {text: x, uart: 8}\n"), 4, 34, "uart: expected 0 .. 7, got '8'"},
        BadFile{"uart by name", with_steps("  - write-serial: {text: x, uart: UART1}\n"), 4, 35, "expected 0 .. 7"},
        BadFile{"write-serial without text", with_steps("  - write-serial: {uart: 1}\n"), 4, 19,
                "write-serial: missing key 'text'"},
        BadFile{"empty text", with_steps("  - wait-serial: ''\n"), 4, 18, "empty text"},
        BadFile{"set-control of a control buttons lack", with_steps("  - set-control: {part-id: pot2, control: position, value: 0.5}\n"),
                4, 43, "unknown control 'position' (pot1 has position, a pushbutton pressed)"},
        BadFile{"position above 1", with_steps("  - set-control: {part-id: pot1, control: position, value: 1.5}\n"),
                4, 60, "position must be 0..1"},
        BadFile{"unknown injection", with_steps("  - inject: hard-fault\n"), 4, 13, "unknown kind 'hard-fault'"},
        BadFile{"unknown receive error", with_steps("  - inject: {rx-error: noise}\n"), 4, 24,
                "unknown receive error 'noise'"},
        BadFile{"register value outside mask", with_steps("  - expect-register: {address: 0x40028098, mask: 0xFF, value: 0x100}\n"),
                4, 22, "bits outside the mask"},
        BadFile{"unaligned register", with_steps("  - expect-register: {address: 0x40028099, value: 0}\n"), 4, 32,
                "word-aligned"},
        BadFile{"register value too wide", with_steps("  - expect-register: {address: 0x40028098, value: 0x100000000}\n"),
                4, 51, "does not fit in 32 bits"},
        BadFile{"crystal of another frequency", with_steps("  - delay: 1s\n", "board: {crystal: 25MHz}\n"), 3, 18,
                "16MHz crystal or none"},
        BadFile{"unknown board key", with_steps("  - delay: 1s\n", "board: {ain12: 1V}\n"), 3, 9, "unknown key 'ain12'"},
        BadFile{"die temperature without its unit", with_steps("  - delay: 1s\n", "board: {die-temperature: 40}\n"), 3, 26,
                "needs the unit C"},
        BadFile{"die temperature in kelvin", with_steps("  - set-die-temperature: 300K\n"), 4, 26, "needs the unit C"},
        BadFile{"die temperature above the junction range", with_steps("  - set-die-temperature: 126C\n"), 4, 26,
                "outside the chip's junction range"},
        BadFile{"die temperature below it", with_steps("  - set-die-temperature: -41C\n"), 4, 26, "-40..125 C"},
        BadFile{"rtc clock on a timer the chip lacks", with_steps("  - delay: 1s\n", "board: {rtc-clock: TIMER6}\n"), 3, 20,
                "is not a timer"},
        BadFile{"rtc clock named twice", with_steps("  - delay: 1s\n", "board: {rtc-clock: [TIMER1, TIMER1]}\n"), 3, 29,
                "TIMER1 given twice"},
        BadFile{"pll typo", with_steps("  - delay: 1s\n", "board: {pll: nolock}\n"), 3, 14, "lock or no-lock"},
        BadFile{"a second document", with_steps("  - delay: 1s\n") + "---\nname: u\n", 5, 1, "a second YAML document"},
        BadFile{"an empty second document", with_steps("  - delay: 1s\n") + "---\n", 5, 1, "a second YAML document"},
        BadFile{"a tag on a value", with_steps("  - delay: !!str 1s\n"), 4, 12, "YAML tags are not taken"},
        BadFile{"a local tag", with_steps("  - !step {delay: 1s}\n"), 4, 5, "YAML tags are not taken (found !step)"},
        BadFile{"a folded text with a byte escape", with_steps("  - write-serial: \"a\\xff\n    b\"\n"), 4, 19,
                "\\x80-\\xff escapes on one line"}),
    [](const ::testing::TestParamInfo<BadFile>& param_info) {
      // Test names may hold only letters, digits and underscores, so "uart 8" becomes "uart_8".
      // Two rows must not become equal this way, since GoogleTest refuses duplicate names.
      std::string name = param_info.param.what;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// In double quotes \xNN is the byte NN, up to \xff; \u and \U are characters (UTF-8); single
// quotes and plain scalars have no escapes.
TEST(ScenarioParser, ConsoleTextEscapesAreBytes) {
  // The raw strings on the left pass the backslashes on to the YAML parser; the right side is the
  // bytes expected. "A" is a separate literal because it is a hexadecimal digit and would be read
  // as part of `\xff`. The text with a NUL needs its length, 9, or it would end at the NUL. The
  // last case folds a line break and the indentation after it into one space.
  const std::pair<const char*, std::string> cases[] = {
      {R"("\x80\xff\x41")", "\x80\xff" "A"},
      {R"("\xc3\xa9")", "\xc3\xa9"},
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\U0001F600")", "\xf0\x9f\x98\x80"},
      {R"("a\r\n\t\0\e\\\"b")", std::string("a\r\n\t\0\x1b\\\"b", 9)},
      {R"("\N\_")", "\xc2\x85\xc2\xa0"},
      {R"('\x80')", "\\x80"},
      {R"(plain\x80)", "plain\\x80"},
      {"\"folded\n    text\"", "folded text"},
  };
  for (const auto& [yaml, bytes] : cases) {
    // The same scalar goes through a step that sends and one that waits, so that both decode it
    // alike. If they differed, a scenario could wait for bytes other than those its author wrote
    // in the same way elsewhere.
    const Scenario s = parse_scenario(with_steps(std::string("  - write-serial: ") + yaml + "\n  - wait-serial: " + yaml +
                                                 "\n"),
                                      "t.yaml");
    EXPECT_EQ(std::get<WriteSerial>(s.steps[0].action).bytes, bytes) << yaml;
    EXPECT_EQ(std::get<WaitSerial>(s.steps[1].action).text, bytes) << yaml;
  }
}

TEST(ScenarioParser, FilesThatAreNoScenarioAreRefusedWithABound) {
  // /dev/zero never reaches an end of file, so a loader that read until the end would not return:
  // the limit has to apply while reading.
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp", "/tmp: is a directory, not a scenario file"},
      {"/dev/zero", "/dev/zero: larger than 1 MiB, not a scenario file"},
  };
  for (const auto& [path, message] : cases) {
    try {
      load_scenario(path);
      ADD_FAILURE() << path;
    } catch (const ScenarioError& e) {
      // The whole message is compared, which also shows that no line and column stand between the
      // path and the reason.
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(ScenarioParser, UnreadableFileHasNoPlace) {
  try {
    load_scenario("/nonexistent/scenario.yaml");
    FAIL();
  } catch (const ScenarioError& e) {
    // Lines in a text count from 1, so 0 can stand for an error with no place in the file, and
    // `what()` then leaves line and column out.
    EXPECT_EQ(e.line(), 0);
    EXPECT_EQ(std::string(e.what()), "/nonexistent/scenario.yaml: cannot read the file");
  }
}

}  // namespace
}  // namespace boardsim::scenario

namespace boardsim::scenario {
namespace {

// Every YAML example in the format's documentation parses: a whole file as it is, a step list
// inside a minimal file.
TEST(ScenarioDocs, EveryExampleParses) {
  // SOURCE_DIR makes the path independent of the directory the test is started in.
  std::ifstream in(std::string(SOURCE_DIR) + "/docs/scenarios.md");
  ASSERT_TRUE(in) << "docs/scenarios.md";
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int examples = 0;
  // The search for the next block starts at the beginning of the current one's content, so it
  // cannot find the same opening fence again.
  for (std::size_t at = doc.find("```yaml\n"); at != std::string::npos; at = doc.find("```yaml\n", at)) {
    // Skips the opening fence: three backticks, "yaml" and the newline make 8 characters.
    at += 8;
    // The block ends before the next three backticks. If there are none, the length is huge and
    // `substr` takes the rest of the text.
    const std::string block = doc.substr(at, doc.find("```", at) - at);
    std::string text = block;
    // A block that starts with a list item is only steps. It gets the three lines a scenario
    // needs, and every line moves two spaces to the right, which keeps nested keys aligned with
    // each other.
    if (block.rfind("- ", 0) == 0) {
      text = "name: t\nversion: 1\nsteps:\n";
      std::istringstream lines(block);
      for (std::string line; std::getline(lines, line);) text += "  " + line + "\n";
    }
    EXPECT_NO_THROW(parse_scenario(text, "docs/scenarios.md")) << block;
    ++examples;
  }
  // If the fences were ever written differently the loop would find nothing, and the test would
  // pass without having parsed an example.
  EXPECT_GT(examples, 0);
}

}  // namespace
}  // namespace boardsim::scenario
