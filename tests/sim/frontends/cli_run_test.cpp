// The command-line run, in process, on small assembled images: exit status, error lines and the
// output files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frontends/cli_options.h"
#include "support/core_support.h"
#include "frontends/simulator.h"
#include "support/run_fixtures.h"

namespace boardsim::testing {
namespace {

namespace fs = std::filesystem;

// The number after "key": in a JSON text (the first occurrence).
double json_number(const std::string& json, const std::string& key) {
  // The pattern needs the quoted key, a colon and exactly one space, so a change in the JSON
  // spacing breaks every lookup. The opening quote keeps a key from matching the tail of a longer
  // one.
  const auto at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) throw std::runtime_error("no key " + key);
  // The 4 covers two quotes, the colon and the space. For the key resets the number starts 6 + 4 =
  // 10 characters after the match. The conversion stops at the comma or line end that follows.
  return std::stod(json.substr(at + key.size() + 4));
}

class CliRunTest : public ScratchDirTest {
 protected:
  CliRunTest() : ScratchDirTest("cli_run") {}
  // Returns the exit status and leaves the error text in err. Parsing happens outside
  // run_simulator, so a UsageError leaves this helper as an exception and not as status 2.
  int run(std::vector<std::string> args) {
    // These defaults keep the test's own terminal out of the run and put the log in the scratch
    // directory. They already settle UART0, so a test that passes its own UART0 option through
    // here would be refused as giving it twice.
    args.insert(args.begin(), {"--serial", "none", "--log", (dir / "log.txt").string()});
    // Clearing first means that a test with several runs sees only the messages of the latest one.
    err.str("");
    return run_simulator(parse_command_line(args), err);
  }

  std::ostringstream err;
};

// The value in r4 is set before the call, so it shows that the code ahead of target has run. Both
// done and nmi_handler branch to themselves, so the program stays in whichever it reached last.
const char* const kParkingProgram = R"(
FUNC reset
  movw r4, #0x1234
  bl target
FUNC done
  b done
FUNC target
  bx lr
FUNC nmi_handler
  b nmi_handler
)";

TEST_F(CliRunTest, MissingImageIsExitTwoWithOneLine) {
  EXPECT_EQ(run({file("nothing.elf")}), 2);
  EXPECT_NE(err.str().find("boardsim: "), std::string::npos);
  EXPECT_NE(err.str().find("cannot open"), std::string::npos);
  const std::string message = err.str();
  // Exactly one newline: the message is complete, and nothing else is printed along with it.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);
}

TEST_F(CliRunTest, NonElfFileIsExitTwo) {
  std::ofstream(file("text.elf")) << "not an image\n";
  EXPECT_EQ(run({file("text.elf")}), 2);
  EXPECT_NE(err.str().find("not an ELF file"), std::string::npos);
}

TEST_F(CliRunTest, UnknownSymbolIsExitTwo) {
  const std::string elf = image(kParkingProgram);
  // The command line itself is valid. The name can only be refused once the image's symbols are
  // known, so this comes back as a status and not as a UsageError.
  EXPECT_EQ(run({"--break-at", "no_such_function", elf}), 2);
  EXPECT_NE(err.str().find("no symbol 'no_such_function'"), std::string::npos);
}

TEST_F(CliRunTest, UnwritableOutputIsExitTwo) {
  const std::string elf = image(kParkingProgram);
  EXPECT_EQ(run({"--stats", "/nonexistent/dir/s.json", elf}), 2);
  EXPECT_NE(err.str().find("--stats: cannot write"), std::string::npos);
}

TEST_F(CliRunTest, BreakAtDumpsTheStateAtTheFirstInstruction) {
  const std::string elf = image(kParkingProgram);
  // The limit of 1 s is only a backstop, since target is reached after a few instructions. The
  // count in 0x20000100:2 is in words, so the dump also covers 0x20000104, which is checked below.
  ASSERT_EQ(run({"--seconds", "1", "--break-at", "target", "--dump-regs", file("regs.json"), "--dump-sram",
                 "0x20000100:2", "--stats", file("stats.json"), elf}),
            0);
  const std::string dump = read_file(file("regs.json"));
  EXPECT_NE(dump.find("\"reached\": true"), std::string::npos);
  EXPECT_NE(dump.find("\"r4\": \"0x00001234\""), std::string::npos);
  char pc[32];
  // The expected address is read from the image, because the position of target depends on how the
  // program was assembled.
  std::snprintf(pc, sizeof pc, "\"pc\": \"0x%08x\"", *ElfImage::load(elf).symbol_address("target"));
  EXPECT_NE(dump.find(pc), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"cpacr\": \"0x00000000\""), std::string::npos);
  EXPECT_NE(dump.find("\"0x20000104\": \"0xdeadbeef\""), std::string::npos);  // painted, untouched
  const std::string stats = read_file(file("stats.json"));
  EXPECT_NE(stats.find("\"end_reason\": \"breakpoint\""), std::string::npos);
  // The run must end at the breakpoint and not go on to the full second.
  EXPECT_LT(json_number(stats, "sim_seconds"), 0.001);
}

TEST_F(CliRunTest, StatsAfterATimedRunWithAnInjectedNmi) {
  const std::string elf = image(kParkingProgram);
  // The NMI arrives halfway through, while the program loops in done. Its handler never returns,
  // so the run ends parked there with exactly one exception taken.
  ASSERT_EQ(run({"--seconds", "0.02", "--inject", "nmi@0.01", "--stats", file("stats.json"), elf}), 0);
  const std::string stats = read_file(file("stats.json"));
  EXPECT_NEAR(json_number(stats, "sim_seconds"), 0.02, 1e-6);
  EXPECT_NE(stats.find("\"parked\": \"nmi_handler\""), std::string::npos) << stats;
  EXPECT_EQ(json_number(stats, "exceptions_taken"), 1);
  EXPECT_EQ(json_number(stats, "injections_applied"), 1);
  EXPECT_EQ(json_number(stats, "sysclk_hz"), 16e6);
  // 20 ms at 16 MHz, to the first boundary of the parked loop's 2-cycle passes.
  EXPECT_GE(json_number(stats, "cycles"), 320'000);
  // The count may pass 0.02 * 16,000,000 = 320,000 by at most one cycle, because a pass of the
  // loop takes two and is not cut in half.
  EXPECT_LT(json_number(stats, "cycles"), 320'002);
  EXPECT_NE(stats.find("\"accel\": true"), std::string::npos);
}

// Presses of RESET reset the chip at their time (each press, not the release); SW1 held to the
// end is no missed injection; a press of a part the board does not have is exit 2 before any run.
TEST_F(CliRunTest, PressesOfTheBoardsButtons) {
  const std::string elf = image(kParkingProgram);
  // The first press is released at 0.015 s and the second starts at 0.02 s, so they do not
  // overlap. Counting releases as well would give more than 2 resets.
  ASSERT_EQ(run({"--seconds", "0.03", "--press", "reset@0.01:0.005", "--press", "reset@0.02", "--press", "sw1@0.015",
                 "--stats", file("stats.json"), elf}),
            0)
      << err.str();
  const std::string stats = read_file(file("stats.json"));
  EXPECT_EQ(json_number(stats, "resets"), 2);
  EXPECT_EQ(json_number(stats, "injections_applied"), 0) << "a press is not a fault";
  EXPECT_EQ(err.str(), "");
  // The parser takes any part name. Only the board knows its buttons, so the refusal arrives as
  // exit status 2.
  EXPECT_EQ(run({"--seconds", "0.03", "--press", "btn1@0.01", elf}), 2);
  EXPECT_NE(err.str().find("no pushbutton 'btn1' (the pushbuttons: sw1, sw2, reset)"), std::string::npos) << err.str();
}

// After sending OK the program counts r5 down from 50,000, a long loop of two instructions that
// the acceleration test below relies on.
const std::string kUartHello = std::string("\nFUNC reset\n") + kUart0Clocks + kUart0Pins + kUart0At115200 +
                               kUart0SendOk + R"(  ldr r5, =50000
delay:
  subs r5, #1
  bne delay
FUNC done
  b done
)";

TEST_F(CliRunTest, ConsoleVcdAndTraceFiles) {
  const std::string elf = image(kUartHello);
  ASSERT_EQ(run({"--seconds", "0.02", "--console-out", file("console.bin"), "--vcd", file("wave.vcd"),
                 "--trace-mmio", file("trace.txt"), elf}),
            0);
  EXPECT_EQ(read_file(file("console.bin")), "OK");
  const std::string vcd = read_file(file("wave.vcd"));
  EXPECT_NE(vcd.find("$timescale 1 ns"), std::string::npos);
  EXPECT_NE(vcd.find("PB4"), std::string::npos);
  EXPECT_NE(vcd.find("PA1"), std::string::npos);
  const std::string trace = read_file(file("trace.txt"));
  // The exact count catches both missing and repeated trace lines. It has to be updated whenever
  // the shared UART start-up code gains or loses an access.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 11);  // the program's peripheral accesses
  EXPECT_NE(trace.find(" w 4 0x400fe618 0x00000001\n"), std::string::npos) << trace;
}

TEST_F(CliRunTest, NoAccelGivesTheSameCountsAsAccel) {
  const std::string elf = image(kUartHello);
  // Only the accelerated run profiles a function, so equal counts also show that profiling does
  // not disturb the timing.
  ASSERT_EQ(run({"--seconds", "0.05", "--profile", "done", "--stats", file("a.json"), elf}), 0);
  ASSERT_EQ(run({"--seconds", "0.05", "--no-accel", "--stats", file("b.json"), elf}), 0);
  const std::string a = read_file(file("a.json")), b = read_file(file("b.json"));
  EXPECT_EQ(json_number(a, "cycles"), json_number(b, "cycles"));
  EXPECT_EQ(json_number(a, "instructions"), json_number(b, "instructions"));
  // This guards the comparison above: if nothing were skipped, the two runs would match without
  // testing acceleration at all.
  EXPECT_GT(json_number(a, "accel_skipped_passes"), 40'000);
  EXPECT_EQ(json_number(b, "accel_skipped_passes"), 0);
  EXPECT_EQ(json_number(a, "console_bytes"), 2);
}

}  // namespace
}  // namespace boardsim::testing

namespace boardsim::testing {
namespace {

// UART5 (gate bit 5) at 115200 from the reset clock, sending "U5"; UART0 sends "OK".
const char* const kTwoUarts = R"(
FUNC reset
  ldr r0, =0x400FE000
  movs r1, #0x21
  str r1, [r0, #0x618]
  ldr r1, [r0, #0x618]
  ldr r1, [r0, #0x618]
  ldr r0, =0x40011000
  movs r1, #8
  str r1, [r0, #0x24]
  movs r1, #44
  str r1, [r0, #0x28]
  movs r1, #0x70
  str r1, [r0, #0x2C]
  movw r1, #0x301
  str r1, [r0, #0x30]
  movs r2, #'U'
  str r2, [r0]
  movs r2, #'5'
  str r2, [r0]
  ldr r0, =0x4000C000
  movs r1, #8
  str r1, [r0, #0x24]
  movs r1, #44
  str r1, [r0, #0x28]
  movs r1, #0x70
  str r1, [r0, #0x2C]
  movw r1, #0x301
  str r1, [r0, #0x30]
  movs r2, #'O'
  str r2, [r0]
  movs r2, #'K'
  str r2, [r0]
FUNC done
  b done
)";

TEST_F(CliRunTest, EachUartGoesWhereItsSerialOptionSays) {
  // The value 0x21 has bits 0 and 5 set and so enables both UARTs with one write. The divisors
  // follow from 16,000,000 / (16 * 115,200) = 8.68: the whole part is 8, and 0.68 * 64 rounds to
  // 44.
  const std::string elf = image(kTwoUarts);
  // The arguments bypass run(), because its --serial none would already have claimed UART0. The
  // two options are given with UART5 first, so the order cannot decide which file gets which text.
  const std::vector<std::string> args = {"--seconds", "0.01", "--log", file("log.txt"), "--serial",
                                         "uart5=file:" + file("u5.txt"), "--serial", "file:" + file("u0.txt"), elf};
  ASSERT_EQ(run_simulator(parse_command_line(args), err), 0) << err.str();
  EXPECT_EQ(read_file(file("u5.txt")), "U5");
  EXPECT_EQ(read_file(file("u0.txt")), "OK");
}

TEST_F(CliRunTest, AnUnwritableUartFileIsExitTwo) {
  const std::string elf = image(kTwoUarts);
  // The program never uses UART3, yet the run fails, so the file is opened because of the option
  // and not on the first byte sent. It can go through run() because UART3 does not clash with the
  // default for UART0.
  EXPECT_EQ(run({"--seconds", "0.01", "--serial", "uart3=file:" + (dir / "no" / "such.txt").string(), elf}), 2);
  EXPECT_NE(err.str().find("--serial uart3"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace boardsim::testing
