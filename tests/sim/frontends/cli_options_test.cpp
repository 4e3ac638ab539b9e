// Command-line parsing alone: what each option sets, and the one-line errors for bad ones.
#include <gtest/gtest.h>

#include <sstream>

#include "frontends/cli_options.h"
#include "frontends/version.h"

namespace boardsim {
namespace {

// Taking the vector by value lets a test write its arguments as a plain braced list. Errors pass
// through as UsageError, which CliRejects relies on.
CliOptions parse(std::vector<std::string> args) { return parse_command_line(args); }

// A lone argument without dashes is the image. The optional fields must stay empty here, so that
// later code can tell an option left out from one given a value such as 0.
TEST(CliOptions, DefaultsWithOnlyAnImage) {
  const CliOptions o = parse({"fw.elf"});
  EXPECT_EQ(o.image, "fw.elf");
  EXPECT_FALSE(o.seconds);
  EXPECT_EQ(o.serial, CliOptions::Serial::Stdio);
  EXPECT_TRUE(o.accelerate);
  EXPECT_TRUE(o.crystal);
  EXPECT_TRUE(o.pll_locks);
  EXPECT_FALSE(o.realtime);
  EXPECT_FALSE(o.adc_volts);
}

TEST(CliOptions, EveryOptionLandsInItsField) {
  // Almost all these values differ from the defaults checked above, so an option that is parsed
  // but never stored shows up as a failed comparison. The image comes last, after options with
  // values and bare flags alike.
  const CliOptions o = parse({"--seconds", "2.5", "--adc-volts", "1.2", "--serial", "pty", "--console-out", "c.bin",
                              "--vcd", "w.vcd", "--trace-mmio", "t.txt", "--stats", "s.json", "--realtime",
                              "--crystal", "none", "--pll", "no-lock", "--break-at", "main", "--dump-regs", "r.json",
                              "--dump-sram", "__stack:4", "--profile", "SysCtlDelay", "--profile", "main",
                              "--no-accel", "--log", "l.txt", "--diagram", "d.json", "fw.elf"});
  // Comparing an optional with a plain number also fails when the optional is empty, so no
  // separate check for presence is needed.
  EXPECT_EQ(o.seconds, 2.5);
  EXPECT_EQ(o.adc_volts, 1.2);
  EXPECT_EQ(o.serial, CliOptions::Serial::Pty);
  EXPECT_EQ(o.console_out, "c.bin");
  EXPECT_EQ(o.vcd, "w.vcd");
  EXPECT_EQ(o.trace_mmio, "t.txt");
  EXPECT_EQ(o.stats, "s.json");
  EXPECT_TRUE(o.realtime);
  // The two fields are positive while the options are negative: --crystal none clears crystal, and
  // --pll no-lock clears pll_locks.
  EXPECT_FALSE(o.crystal);
  EXPECT_FALSE(o.pll_locks);
  EXPECT_EQ(o.break_at, "main");
  EXPECT_EQ(o.dump_regs, "r.json");
  // The parser keeps the range as raw text. The symbol in it can only be looked up once an image
  // has been loaded.
  EXPECT_EQ(o.dump_sram, std::vector<std::string>{"__stack:4"});
  // Profile names keep the order of the command line, which here is not alphabetical.
  EXPECT_EQ(o.profile, (std::vector<std::string>{"SysCtlDelay", "main"}));
  EXPECT_FALSE(o.accelerate);
  EXPECT_EQ(o.log, "l.txt");
  EXPECT_EQ(o.diagram, "d.json");
  EXPECT_EQ(o.image, "fw.elf");
}

// A pseudo-terminal is a person at a terminal: real-time pace unless told otherwise.
TEST(CliOptions, PaceFollowsTheSerialPortUnlessGiven) {
  // The serial field describes UART0 alone, while realtime may be set by a pty on another UART as
  // well. That is why the two are expected separately in each row.
  struct Case {
    std::vector<std::string> args;
    CliOptions::Serial serial;
    bool realtime, wait;
  };
  using S = CliOptions::Serial;
  // A pty turns real-time pace on, even on UART3 where UART0 keeps its default stdio. An explicit
  // --no-realtime wins wherever it stands: the row with it before pty,wait still expects false, so
  // the pace has to be settled after all arguments are read. The plain name pty and uart0=pty mean
  // the same port, and --gdb leaves the pace alone.
  const Case cases[] = {
      {{"a.elf"}, S::Stdio, false, false},
      {{"--serial", "none", "a.elf"}, S::None, false, false},
      {{"--serial", "stdio", "--realtime", "a.elf"}, S::Stdio, true, false},
      {{"--serial", "pty", "a.elf"}, S::Pty, true, false},
      {{"--serial", "pty", "--no-realtime", "a.elf"}, S::Pty, false, false},
      {{"--no-realtime", "--serial", "pty,wait", "a.elf"}, S::Pty, false, true},
      {{"--serial", "pty,wait", "a.elf"}, S::Pty, true, true},
      {{"--serial", "pty", "--gdb", "0", "a.elf"}, S::Pty, true, false},
      {{"--serial", "uart3=pty", "a.elf"}, S::Stdio, true, false},
      {{"--serial", "uart0=pty,wait", "a.elf"}, S::Pty, true, true},
      {{"--serial", "file:c.txt", "a.elf"}, S::File, false, false},
  };
  for (const Case& c : cases) {
    const CliOptions o = parse(c.args);
    // The arguments are printed with a failure because the three checks share one source line for
    // all rows.
    EXPECT_EQ(o.serial, c.serial) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.realtime, c.realtime) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.serial_wait, c.wait) << ::testing::PrintToString(c.args);
  }
}

TEST(CliOptions, SerialPerUart) {
  using S = CliOptions::Serial;
  // The UART numbers run 7, 2, 1 so that a list sorted by number would fail. Each option appends
  // one entry in command-line order.
  const CliOptions o = parse({"--serial", "uart7=file:u7.txt", "--serial", "uart2=none", "--serial", "uart1=stdio",
                              "a.elf"});
  // This must be an ASSERT: the lines below index the vector, and a short one would be read past
  // its end.
  ASSERT_EQ(o.uart_serials.size(), 3u);
  EXPECT_EQ(o.uart_serials[0].uart, 7);
  EXPECT_EQ(o.uart_serials[0].mode, S::File);
  EXPECT_EQ(o.uart_serials[0].file, "u7.txt");
  EXPECT_EQ(o.uart_serials[1].uart, 2);
  EXPECT_EQ(o.uart_serials[1].mode, S::None);
  EXPECT_EQ(o.uart_serials[2].uart, 1);
  EXPECT_EQ(o.uart_serials[2].mode, S::Stdio);
  // Only one UART may hold stdio. UART0 has it merely by default here and gives way to None. When
  // both are asked for by name the parser refuses instead, as the SerialTwoStdio case shows.
  EXPECT_EQ(o.serial, S::None) << "UART1 took stdio from UART0's default";
  EXPECT_FALSE(o.realtime) << "no pty";
}

// --version: the program and its version, then the CPU emulator and disassembler it runs with.
TEST(CliOptions, VersionNamesTheProgramAndTheEnginesItRunsWith) {
  const std::string text = version_text("boardsim");
  // Calling rfind with position 0 can only match at the very start, so a result of 0 means that
  // the text begins with this prefix.
  EXPECT_EQ(text.rfind(std::string("boardsim ") + kVersion + " (", 0), 0u) << text;
  // The leading newline in the pattern requires the engine line to start a line of its own. Only
  // the major version is fixed, so a minor update of the library does not break the test.
  EXPECT_NE(text.find("\nunicorn 2."), std::string::npos) << text;
  EXPECT_NE(text.find(", capstone "), std::string::npos) << text;
  EXPECT_NE(usage_text().find("--version"), std::string::npos);
}

// A scenario excludes the options that decide what happens during the run, such as --seconds,
// --inject and --press, which CliRejects covers. Outputs, logging, --no-accel and the diagram
// remain allowed next to it.
TEST(CliOptions, ScenarioTakesItsReportsAndTheOutputsThatDoNotSetUpTheRun) {
  const CliOptions o = parse({"--scenario", "s.yaml", "--junit", "r.xml", "--coverage", "c.info", "--vcd", "p.vcd",
                              "--log", "l.txt", "--no-accel", "--diagram", "d.json", "a.elf"});
  EXPECT_EQ(o.scenario, "s.yaml");
  EXPECT_EQ(o.diagram, "d.json");  // the board's wiring, which a scenario does not set
  EXPECT_EQ(o.junit, "r.xml");
  EXPECT_EQ(o.coverage, "c.info");
  EXPECT_EQ(o.vcd, "p.vcd");
  EXPECT_FALSE(o.accelerate);
  // Coverage also works on a plain timed run, unlike --junit, which is refused without a scenario.
  EXPECT_EQ(parse({"--coverage", "c.info", "--seconds", "1", "a.elf"}).coverage, "c.info");
}

// The 12-bit code is scaled by 3.3 / 4095, so full scale 4095 gives exactly 3.3 V and not one step
// less, as a division by 4096 would.
TEST(CliOptions, AdcSampleBecomesTheVoltageOfThatCode) {
  EXPECT_DOUBLE_EQ(*parse({"--adc", "4095", "x.elf"}).adc_volts, 3.3);
  EXPECT_DOUBLE_EQ(*parse({"--adc", "0", "x.elf"}).adc_volts, 0.0);
  // Code 2048 comes to about 1.6504 V. The tolerance allows the parser to multiply and divide in
  // another order, which can change the last bit of the result.
  EXPECT_NEAR(*parse({"--adc", "2048", "x.elf"}).adc_volts, 2048 * 3.3 / 4095, 1e-12);
}

// The presses are given as 1.5, 0.5 and 0.6 seconds and must come back as 0.5, 0.6 and 1.5. The
// list is ordered by time across all parts, not grouped by button.
TEST(CliOptions, PressesAreSortedWithTheirDurations) {
  const CliOptions o = parse({"--press", "sw2@1.5", "--press", "sw1@0.5:0.1", "--press", "sw1@0.6:0.2",
                              "--vcd", "v.vcd", "--vcd-pins", "PF1,PB4,PE5", "x.elf"});
  ASSERT_EQ(o.presses.size(), 3u);
  EXPECT_EQ(o.presses[0].part, "sw1");
  // Times are compared exactly in picoseconds: 0.5 s is half of kPicosPerSecond, and the 0.1 s
  // duration a tenth of it.
  EXPECT_EQ(o.presses[0].at, kPicosPerSecond / 2);
  EXPECT_EQ(o.presses[0].duration, kPicosPerSecond / 10);
  // The first press ends at 0.5 + 0.1 = 0.6 s, the same instant at which the second begins. The
  // overlap check must therefore accept equality, and both times have to convert without a
  // rounding error that makes them cross.
  EXPECT_EQ(o.presses[1].at, 6 * kPicosPerSecond / 10) << "a press right at the release is a new press";
  EXPECT_EQ(o.presses[2].part, "sw2");
  EXPECT_FALSE(o.presses[2].duration.has_value()) << "held to the end";
  // Each pin name is split into port letter and number, PF1 into F and 1. The order given is kept,
  // not sorted by port.
  EXPECT_EQ(o.vcd_pins, (std::vector<std::pair<char, int>>{{'F', 1}, {'B', 4}, {'E', 5}}));
}

// The times 2, 0.5, 1, 0.25 and 3 are out of order on purpose. After sorting, the kinds read bus
// fault, receive error, NMI, reset, receive error, so each index below checks both the order and
// the decoding.
TEST(CliOptions, InjectionsAreSortedAndDecoded) {
  const CliOptions o = parse({"--inject", "reset@2", "--inject", "rx-error@0.5:parity", "--inject", "nmi@1",
                              "--inject", "bus-fault@0.25", "--inject", "rx-error@3:break", "x.elf"});
  ASSERT_EQ(o.injections.size(), 5u);
  EXPECT_EQ(o.injections[0].kind, Injection::Kind::BusFault);
  EXPECT_EQ(o.injections[0].at, kPicosPerSecond / 4);
  EXPECT_EQ(o.injections[1].kind, Injection::Kind::RxError);
  // The word after the colon becomes a flag value: parity is 2 here and break is 4 in the last
  // entry. An rx-error without such a word is refused, see RxErrorNoKind.
  EXPECT_EQ(o.injections[1].rx_flags, 2);
  EXPECT_EQ(o.injections[2].kind, Injection::Kind::Nmi);
  EXPECT_EQ(o.injections[3].kind, Injection::Kind::Reset);
  EXPECT_EQ(o.injections[3].at, 2 * kPicosPerSecond);
  EXPECT_EQ(o.injections[4].rx_flags, 4);
}

// One refused command line. The same struct feeds several instantiations of CliRejects, so a new
// bad case is one more table entry and needs no new test body.
struct BadArgs {
  // This becomes the last part of the test's name through the lambda at the end of each table.
  // GoogleTest accepts only letters, digits and underscores there, and the name must be unique
  // within its table.
  const char* name;
  // These are std::string and not C strings, so an argument can carry an embedded NUL byte:
  // NulShownEscaped builds one with an explicit length of 6. Built from the bare literal it would
  // end after three characters.
  std::vector<std::string> args;
  // A fragment that the error text must contain, not the whole text. Keep it specific enough to
  // tell the intended refusal from another one that the same arguments could cause.
  const char* message;
};

// The fixture holds no state. It exists so that the tables below can share one test body and still
// run, fail and be filtered as separate tests.
class CliRejects : public ::testing::TestWithParam<BadArgs> {};

// Only UsageError is caught. An exception of another type escapes the body and GoogleTest reports
// it as a failure, so the error type is checked too.
TEST_P(CliRejects, WithOneLineNamingTheProblem) {
  try {
    parse(GetParam().args);
    // FAIL returns from the test at once. It does not throw, so the handler below cannot mistake
    // it for the expected refusal.
    FAIL() << "accepted";
  } catch (const UsageError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
    // The one-line rule is checked for every entry, including those whose arguments are echoed
    // back in the message.
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CliRejects,
    ::testing::Values(
        BadArgs{"NoImage", {"--seconds", "1"}, "no image"},
        BadArgs{"TwoImages", {"a.elf", "b.elf"}, "more than one image"},
        BadArgs{"UnknownOption", {"--turbo", "a.elf"}, "unknown option --turbo"},
        BadArgs{"MissingValue", {"a.elf", "--seconds"}, "--seconds needs a value"},
        BadArgs{"SecondsNotANumber", {"--seconds", "1s", "a.elf"}, "not a number"},
        BadArgs{"NegativeSeconds", {"--seconds", "-1", "a.elf"}, "must not be negative"},
        BadArgs{"SampleTooBig", {"--adc", "4096", "a.elf"}, "0..4095"},
        BadArgs{"SampleFraction", {"--adc", "1.5", "a.elf"}, "0..4095"},
        BadArgs{"TwoAdcSources", {"--adc", "1", "--adc-volts", "1", "a.elf"}, "conflicts"},
        BadArgs{"SerialKind", {"--serial", "tcp", "a.elf"}, "not stdio, pty, pty,wait, none or file:PATH"},
        BadArgs{"SerialWaitOnStdio", {"--serial", "stdio,wait", "a.elf"}, "not stdio, pty, pty,wait, none or file:PATH"},
        BadArgs{"PaceBothWays", {"--realtime", "--no-realtime", "a.elf"}, "--realtime conflicts with --no-realtime"},
        BadArgs{"SerialUartNumber", {"--serial", "uart8=pty", "a.elf"}, "the UART is uart0 .. uart7"},
        BadArgs{"SerialUartNoNumber", {"--serial", "uart=pty", "a.elf"}, "the UART is uart0 .. uart7"},
        BadArgs{"SerialUartMode", {"--serial", "uart2=tcp", "a.elf"}, "is not stdio, pty"},
        BadArgs{"SerialFileNoPath", {"--serial", "uart2=file:", "a.elf"}, "is not stdio, pty"},
        BadArgs{"SerialWaitOnUart1", {"--serial", "uart1=pty,wait", "a.elf"}, "pty,wait is for UART0"},
        BadArgs{"SerialUartTwice", {"--serial", "uart3=pty", "--serial", "uart3=none", "a.elf"}, "UART3 given twice"},
        BadArgs{"SerialUart0Twice", {"--serial", "pty", "--serial", "uart0=none", "a.elf"}, "UART0 given twice"},
        BadArgs{"SerialTwoStdio", {"--serial", "stdio", "--serial", "uart4=stdio", "a.elf"}, "stdio for more than one UART"},
        BadArgs{"WaitWithGdb", {"--serial", "pty,wait", "--gdb", "0", "a.elf"}, "pty,wait does not combine with --gdb"},
        BadArgs{"ScenarioWithNoRealtime", {"--scenario", "s.yaml", "--no-realtime", "a.elf"},
                "--no-realtime cannot be used with --scenario"},
        BadArgs{"InjectKind", {"--inject", "glitch@1", "a.elf"}, "unknown kind 'glitch'"},
        BadArgs{"InjectNoTime", {"--inject", "nmi", "a.elf"}, "KIND@SECONDS"},
        BadArgs{"InjectBadTime", {"--inject", "nmi@soon", "a.elf"}, "not a number"},
        BadArgs{"RxErrorNoKind", {"--inject", "rx-error@1", "a.elf"}, "framing|parity|break|overrun"},
        BadArgs{"RxErrorUnknown", {"--inject", "rx-error@1:noise", "a.elf"}, "unknown receive error"},
        BadArgs{"PressNoTime", {"--press", "sw1", "a.elf"}, "PART@SECONDS[:DURATION]"},
        BadArgs{"PressNoPart", {"--press", "@1", "a.elf"}, "PART@SECONDS[:DURATION]"},
        BadArgs{"PressBadTime", {"--press", "sw1@soon", "a.elf"}, "not a number"},
        BadArgs{"PressZeroLong", {"--press", "sw1@1:0", "a.elf"}, "more than 0 s"},
        BadArgs{"PressAfterTheEnd", {"--seconds", "1", "--press", "sw1@1", "a.elf"}, "at or after the end of the run"},
        BadArgs{"PressesOverlap", {"--press", "sw1@1:0.5", "--press", "sw1@1.4:1", "a.elf"}, "sw1 is still pressed"},
        BadArgs{"PressHeldThenAgain", {"--press", "sw2@1", "--press", "sw2@3:1", "a.elf"}, "sw2 is still pressed"},
        BadArgs{"PressWithWeb", {"--web", "0", "--press", "sw1@1", "a.elf"}, "--press does not combine with --web"},
        BadArgs{"PressWithScenario", {"--scenario", "s.yaml", "--press", "sw1@1", "a.elf"},
                "--press cannot be used with --scenario"},
        BadArgs{"VcdPinsWithoutVcd", {"--vcd-pins", "PF1", "a.elf"}, "--vcd-pins needs --vcd"},
        BadArgs{"VcdPinUnknown", {"--vcd", "v", "--vcd-pins", "PF1,PF5", "a.elf"}, "'PF5' is not a pin of the package"},
        BadArgs{"VcdPinEmpty", {"--vcd", "v", "--vcd-pins", "PF1,", "a.elf"}, "'' is not a pin"},
        BadArgs{"VcdPinTwice", {"--vcd", "v", "--vcd-pins", "PF1,PF1", "a.elf"}, "PF1 given twice"},
        BadArgs{"CrystalValue", {"--crystal", "16MHz", "a.elf"}, "only 'none'"},
        BadArgs{"PllValue", {"--pll", "lock", "a.elf"}, "only 'no-lock'"},
        BadArgs{"JunitWithoutScenario", {"--junit", "r.xml", "a.elf"}, "--junit needs --scenario"},
        BadArgs{"ScenarioWithSeconds", {"--scenario", "s.yaml", "--seconds", "1", "a.elf"},
                "--seconds cannot be used with --scenario"},
        BadArgs{"ScenarioWithInjection", {"--inject", "nmi@1", "--scenario", "s.yaml", "a.elf"},
                "--inject cannot be used with --scenario"},
        BadArgs{"ScenarioWithCrystal", {"--scenario", "s.yaml", "--crystal", "none", "a.elf"},
                "--crystal cannot be used with --scenario"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CliOptions, WebListensOnLoopbackUnlessToldOtherwise) {
  EXPECT_FALSE(parse({"a.elf"}).web);
  // The ADC voltage and the crystal describe the board and may be combined with --web. Options
  // that drive or pace the run, such as --press and --no-realtime, may not.
  const CliOptions o = parse({"--web", "8080", "--adc-volts", "1", "--crystal", "none", "a.elf"});
  ASSERT_TRUE(o.web);
  EXPECT_EQ(o.web->address, "127.0.0.1");
  EXPECT_EQ(o.web->port, 8080);
  // Port 0 is valid and must not be confused with the option being absent, which leaves the
  // optional empty.
  EXPECT_EQ(parse({"--web", "0", "a.elf"}).web->port, 0);
  // Calling value() throws on an empty optional, so a failed parse ends the test there and does
  // not lead to an undefined read.
  const WebListen any = parse({"--web-listen", "0.0.0.0:9000", "a.elf"}).web.value();
  EXPECT_EQ(any.address, "0.0.0.0");
  EXPECT_EQ(any.port, 9000);
  // An IPv6 address contains colons itself, so brackets mark where it ends. They are dropped from
  // the stored address, and 65535 is the highest port accepted.
  const WebListen v6 = parse({"--web-listen", "[::1]:65535", "a.elf"}).web.value();
  EXPECT_EQ(v6.address, "::1");
  EXPECT_EQ(v6.port, 65535);
}

// This table reuses the CliRejects body under its own prefix. The port limits match the accepted
// values above: 65535 passes and 65536 fails, 0 passes and -1 fails. In WebWithSerial the other
// option comes before --web, so the conflict may not depend on having seen --web first.
INSTANTIATE_TEST_SUITE_P(
    Web, CliRejects,
    ::testing::Values(
        BadArgs{"PortTooBig", {"--web", "65536", "a.elf"}, "port must be a whole number 0..65535"},
        BadArgs{"PortNegative", {"--web", "-1", "a.elf"}, "port must be a whole number 0..65535"},
        BadArgs{"PortNotANumber", {"--web", "http", "a.elf"}, "not a number"},
        BadArgs{"ListenNoPort", {"--web-listen", "127.0.0.1", "a.elf"}, "expected ADDR:PORT"},
        BadArgs{"ListenNoAddress", {"--web-listen", ":80", "a.elf"}, "expected ADDR:PORT"},
        BadArgs{"ListenBadBrackets", {"--web-listen", "[::1:80", "a.elf"}, "expected [IPV6]:PORT"},
        BadArgs{"WebTwice", {"--web", "1", "--web", "2", "a.elf"}, "--web given twice"},
        BadArgs{"WebAndListen", {"--web", "1", "--web-listen", "127.0.0.1:2", "a.elf"}, "conflicts with --web"},
        BadArgs{"WebWithExpectFault", {"--web", "1", "--expect-fault", "a.elf"}, "--expect-fault does not"},
        BadArgs{"WebWithScenario", {"--web", "1", "--scenario", "s.yaml", "a.elf"}, "--scenario does not combine"},
        BadArgs{"WebWithGdb", {"--web", "1", "--gdb", "2", "a.elf"}, "--gdb does not combine"},
        BadArgs{"WebWithInject", {"--web", "1", "--inject", "nmi@1", "a.elf"}, "--inject does not combine"},
        BadArgs{"WebWithSerial", {"--serial", "pty", "--web", "1", "a.elf"}, "--serial does not combine"},
        BadArgs{"WebWithNoRealtime", {"--web", "1", "--no-realtime", "a.elf"}, "--no-realtime does not combine"},
        BadArgs{"WebWithProfile", {"--web", "1", "--adc-profile", "p.txt", "a.elf"}, "--adc-profile does not"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Values and combinations the parser once took without a word.
INSTANTIATE_TEST_SUITE_P(
    Silent, CliRejects,
    ::testing::Values(
        BadArgs{"VoltsNegative", {"--adc-volts", "-3", "a.elf"}, "-3 V is outside 0..3.3 V"},
        BadArgs{"VoltsAboveSupply", {"--adc-volts", "5", "a.elf"}, "5 V is outside 0..3.3 V"},
        BadArgs{"VoltsHuge", {"--adc-volts", "1e308", "a.elf"}, "outside 0..3.3 V"},
        BadArgs{"EmptyVcd", {"--vcd", "", "a.elf"}, "--vcd: empty value"},
        BadArgs{"EmptyStats", {"--stats", "", "a.elf"}, "--stats: empty value"},
        BadArgs{"EmptyProfile", {"--profile", "", "a.elf"}, "--profile: empty value"},
        BadArgs{"EmptyImage", {"--seconds", "1", ""}, "empty image name"},
        BadArgs{"SecondsTwice", {"--seconds", "1", "--seconds", "2", "a.elf"}, "--seconds given twice"},
        BadArgs{"StatsTwice", {"--stats", "a", "--stats", "b", "a.elf"}, "--stats given twice"},
        BadArgs{"FlagTwice", {"--no-accel", "--no-accel", "a.elf"}, "--no-accel given twice"},
        BadArgs{"AdcTwice", {"--adc", "1", "--adc", "2", "a.elf"}, "--adc given twice"},
        BadArgs{"DiagramTwice", {"--diagram", "a.json", "--diagram", "b.json", "a.elf"}, "--diagram given twice"},
        BadArgs{"DiagramEmpty", {"--diagram", "", "a.elf"}, "--diagram: empty value"},
        BadArgs{"ProfileTwice", {"--profile", "f", "--profile", "f", "a.elf"}, "--profile f given twice"},
        BadArgs{"AinNoEquals", {"--ain", "3", "a.elf"}, "expected N=VOLTS"},
        BadArgs{"AinNoChannel", {"--ain", "=1", "a.elf"}, "expected N=VOLTS"},
        BadArgs{"AinChannel12", {"--ain", "12=1", "a.elf"}, "AIN0..AIN11"},
        BadArgs{"AinChannelFraction", {"--ain", "1.5=1", "a.elf"}, "AIN0..AIN11"},
        BadArgs{"AinVoltsAboveSupply", {"--ain", "4=3.4", "a.elf"}, "outside 0..3.3 V"},
        BadArgs{"DieTempAboveRange", {"--die-temp", "125.5", "a.elf"}, "outside the chip's junction range, -40..125 C"},
        BadArgs{"DieTempBelowRange", {"--die-temp", "-41", "a.elf"}, "-40..125 C"},
        BadArgs{"DieTempNotANumber", {"--die-temp", "warm", "a.elf"}, "is not a number"},
        BadArgs{"DieTempWithScenario", {"--scenario", "s.yaml", "--die-temp", "30", "a.elf"}, "cannot be used with --scenario"},
        BadArgs{"RtcClockUnknownTimer", {"--rtc-clock", "TIMER6", "a.elf"}, "TIMER0..TIMER5 or WTIMER0..WTIMER5"},
        BadArgs{"RtcClockLowerCase", {"--rtc-clock", "timer0", "a.elf"}, "expected a timer"},
        BadArgs{"RtcClockTwice", {"--rtc-clock", "WTIMER2", "--rtc-clock", "WTIMER2", "a.elf"}, "--rtc-clock WTIMER2 given twice"},
        BadArgs{"AinTwice", {"--ain", "4=1", "--ain", "4=2", "a.elf"}, "--ain 4 given twice"},
        BadArgs{"AinZeroAndAdcVolts", {"--adc-volts", "1", "--ain", "0=2", "a.elf"}, "conflicts"},
        BadArgs{"AinWithScenario", {"--scenario", "s.yaml", "--ain", "1=1", "a.elf"}, "--ain cannot be used with --scenario"},
        BadArgs{"InjectAfterTheEnd", {"--inject", "nmi@5", "--seconds", "0.3", "a.elf"},
                "--inject nmi@5: at or after the end of the run (--seconds 0.3)"},
        BadArgs{"InjectAtTheEnd", {"--seconds", "1", "--inject", "reset@1", "a.elf"}, "at or after the end"},
        BadArgs{"LongTokenShortened", {"--seconds", std::string(10'000'000, '7') + "x", "a.elf"}, "(10000001 bytes)"},
        BadArgs{"NulShownEscaped", {"--serial", std::string("std\0io", 6), "a.elf"}, "'std\\0io' is not stdio"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CliOptions, DieTemperatureAndRtcClocks) {
  // The range -40..125 C includes its ends: -40 is taken here and -41 is refused. A value that
  // starts with a dash must be read as the option's value and not as another option.
  const CliOptions o = parse({"--die-temp", "-40", "--rtc-clock", "TIMER0", "--rtc-clock", "WTIMER5", "a.elf"});
  EXPECT_EQ(o.die_celsius, -40.0);
  // Repeating --rtc-clock collects timers in the order given, provided that each names a different
  // one. The same timer twice is an error.
  EXPECT_EQ(o.rtc_clocks, (std::vector<std::string>{"TIMER0", "WTIMER5"}));
  // The parser leaves the field empty and does not fill in a temperature, so the default is
  // applied elsewhere.
  EXPECT_FALSE(parse({"a.elf"}).die_celsius) << "the board's default, 25 C";
}

// Channel 0 is stored in adc_volts, the same field that --adc-volts sets, which is why giving both
// is a conflict. The other channels go to ain_volts.
TEST(CliOptions, AinSetsEachAnalogInputOnceAndAin0IsTheAdcVolts) {
  const CliOptions o = parse({"--ain", "11=3.3", "--ain", "0=1.5", "--ain", "4=0", "a.elf"});
  EXPECT_EQ(o.adc_volts, 1.5);
  // Two entries remain of the three given, in command-line order and not by channel number. Both
  // ends of the supply range are valid: 3.3 V and 0 V.
  EXPECT_EQ(o.ain_volts, (std::vector<std::pair<int, double>>{{11, 3.3}, {4, 0.0}}));
}

// The counterpart to the duplicate and end-of-run refusals: different values of a repeatable
// option are collected, and an injection at 0.9 s still fits a run of 1 s.
TEST(CliOptions, RepeatableOptionsAndAnInjectionBeforeTheEndAreTaken) {
  const CliOptions o = parse({"--seconds", "1", "--inject", "nmi@0.5", "--inject", "reset@0.9", "--profile", "f",
                              "--profile", "g", "--dump-sram", "x", "--dump-sram", "y", "--adc-volts", "3.3", "a.elf"});
  EXPECT_EQ(o.injections.size(), 2u);
  EXPECT_EQ(o.profile, (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(o.dump_sram.size(), 2u);
  // Exactly 3.3 V is accepted. The limit is inclusive, so a full-scale input can be set.
  EXPECT_EQ(o.adc_volts, 3.3);
  EXPECT_FALSE(o.expect_fault);
  EXPECT_TRUE(parse({"--expect-fault", "a.elf"}).expect_fault);
}

TEST(AdcProfile, ParsesPointsSkippingCommentsAndBlankLines) {
  // Five lines give three points: the comment line and the blank line add none, the run of spaces
  // counts as one separator, and the text after the hash on the 1.5 line is cut off.
  std::istringstream in("# speed ramp\n0 0.5\n\n1.5   2.0  # faster\n3 3.3\n");
  const auto points = parse_adc_profile(in, "ramp.txt");
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[1], (std::pair<double, double>{1.5, 2.0}));
}

// Each voltage holds until the next point's time, with no interpolation. At 1.999 s the result is
// still 0.5 V, where a straight line between the points would give nearly 2.0 V.
TEST(AdcProfile, IsStepwise) {
  const std::vector<std::pair<double, double>> p = {{1, 0.5}, {2, 2.0}};
  EXPECT_EQ(profile_volts(p, 0.0), 0.5);  // before the first point: its value
  EXPECT_EQ(profile_volts(p, 1.0), 0.5);
  EXPECT_EQ(profile_volts(p, 1.999), 0.5);
  // A point takes effect at exactly its own time, not just after it. After the last point its
  // value holds for good.
  EXPECT_EQ(profile_volts(p, 2.0), 2.0);
  EXPECT_EQ(profile_volts(p, 100.0), 2.0);
}

TEST(AdcProfile, RefusesVoltsOutsideTheSupplyNamingTheLine) {
  for (const char* text : {"0 1\n1 -3\n", "0 1\n1 5\n", "0 1\n1 1e308\n"}) {
    std::istringstream in(text);
    // The try block sits inside the loop, and ADD_FAILURE does not return, so one accepted text
    // does not hide the result for the next.
    try {
      parse_adc_profile(in, "p.txt");
      ADD_FAILURE() << "accepted " << text;
    } catch (const UsageError& e) {
      // File name, line number and colon come first, in the form that editors and compilers use
      // for positions.
      EXPECT_NE(std::string(e.what()).find("p.txt:2: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("outside 0..3.3 V"), std::string::npos) << e.what();
    }
  }
}

TEST(AdcProfile, EchoesALongTokenShortened) {
  // The second field is ten million digits and a z, 10,000,001 bytes in all. It is not a number,
  // so the error has to mention it.
  std::istringstream in("0 " + std::string(10'000'000, '1') + "z\n");
  try {
    parse_adc_profile(in, "p.txt");
    FAIL() << "accepted";
  } catch (const UsageError& e) {
    // The message stays under 200 characters however long the token is, and gives the true length
    // in place of the missing text.
    EXPECT_LT(std::string(e.what()).size(), 200u);
    EXPECT_NE(std::string(e.what()).find("(10000001 bytes)"), std::string::npos) << e.what();
  }
}

TEST(AdcProfile, RejectsBadFiles) {
  // In order: too many fields, a time that is not a number, a time that runs backwards from 2 to
  // 1, a file with no points at all, and a point without a voltage. An empty profile is an error,
  // so callers of profile_volts can count on at least one point from a parsed file.
  for (const char* text : {"1 2 3\n", "abc 1\n", "2 1\n1 1\n", "# nothing\n", "1\n"}) {
    std::istringstream in(text);
    EXPECT_THROW(parse_adc_profile(in, "p.txt"), UsageError) << text;
  }
}

}  // namespace
}  // namespace boardsim
