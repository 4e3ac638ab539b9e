// The command-line run under bad input, in process on small assembled images: a guest that
// faults (each fault class: its line and its exit status), arguments that only the image can
// refuse, and outputs that must never destroy an input, another output or a previous result.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frontends/cli_options.h"
#include "frontends/simulator.h"
#include "support/core_support.h"
#include "support/run_fixtures.h"

namespace boardsim::testing {
namespace {

namespace fs = std::filesystem;

// Runs the simulator's command line in process and checks its exit status, its error text and the
// files it leaves in a scratch directory. Guest programs are assembled from text in the tests;
// `run` executes one command line on them and collects the messages in `err`. Status 0 is a run
// without a failure, 2 a refused argument or an output that cannot be written, and 3 a guest fault
// that was not expected. Each run clears `err`, so messages have to be checked before the next
// one.
class BadInputTest : public ScratchDirTest {
 protected:
  BadInputTest() : ScratchDirTest("bad_input") {}
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--serial", "none"});
    err.str("");
    try {
      // A UsageError from parsing or from the run itself ends as status 2 with its text in `err`.
      // Other exceptions pass through and fail the test.
      return run_simulator(parse_command_line(args), err);
    } catch (const UsageError& e) {
      err << e.what();
      return 2;
    }
  }
  // The files in the directory: nothing left behind by a refused or failed run.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::ostringstream err;
};

// -- a guest that faults --------------------------------------------------------------------------

struct GuestFault {
  // Becomes part of the gtest name, so it has to be unique and made of letters and digits.
  const char* name;
  // kHandlers is appended to it, so a body must not define hard_fault itself.
  const char* body;
  // A part of the message, not all of it; it stops before the pc where that depends on the image's
  // layout.
  const char* line;  // in the one line on stderr
};

// Each handler parks in a loop of its own, so the line names where the core ended.
const std::string kHandlers = R"(
FUNC hard_fault
  b hard_fault
)";

// No case enables the UsageFault or MemManage handler, so each fault escalates to HardFault: hence
// FORCED in HFSR and the parking in hard_fault. The usage fault bits are the upper half of CFSR:
// UNDEFINSTR is bit 16, INVSTATE 17, NOCP 19 and DIVBYZERO 25. Division by zero faults only
// because the body first sets bit 4 (0x10) of CCR at 0xE000ED14; otherwise udiv would give 0. The
// vmov faults because the FPU has not been enabled, and the last case because system space is
// never executable.
const GuestFault kGuestFaults[] = {
    {"UndefinedInstruction", R"(
FUNC reset
  nop
FUNC faulting
  udf #0
)", "guest fault: UsageFault (CFSR 0x00010000 UNDEFINSTR; HFSR 0x40000000 FORCED) at pc 0x"},
    // The SVC vector of the table VTOR selects lacks the Thumb bit.
    {"InvalidState", R"(
FUNC reset
  ldr r0, =0xE000ED08
  ldr r1, =table
  str r1, [r0]
  dsb
  svc #0
FUNC svc_code
svc_label:  @ a plain label: no Thumb bit in the table
  b svc_label
.align 10  @ VTOR keeps bits 31:10
table:
  .word 0x20000200, reset, nmi_handler, hard_fault, mem_manage, bus_fault, usage_fault
  .word 0, 0, 0, 0
  .word svc_label
)", "guest fault: UsageFault (CFSR 0x00020000 INVSTATE; HFSR 0x40000000 FORCED) at pc 0x"},
    {"BranchToArmState", R"(
FUNC reset
  ldr r0, =arm_label
  bx r0
.align 4
arm_label:  @ a plain label: bx leaves Thumb state
  nop
)", "guest fault: UsageFault (CFSR 0x00020000 INVSTATE; HFSR 0x40000000 FORCED) at pc 0x"},
    {"NoCoprocessor", R"(
FUNC reset
  vmov s0, r0
)", "guest fault: UsageFault (CFSR 0x00080000 NOCP; HFSR 0x40000000 FORCED)"},
    {"DivideByZeroTrapped", R"(
FUNC reset
  ldr r1, =0xE000ED14
  ldr r2, [r1]
  orr r2, r2, #0x10
  str r2, [r1]
  movs r0, #1
  movs r3, #0
FUNC faulting
  udiv r0, r0, r3
)", "guest fault: UsageFault (CFSR 0x02000000 DIVBYZERO; HFSR 0x40000000 FORCED) at pc 0x"},
    {"FetchFromSystemSpace", R"(
FUNC reset
  ldr r0, =0xE0000001
  bx r0
)", "guest fault: MemManage (CFSR 0x00000001 IACCVIOL; HFSR 0x40000000 FORCED) at pc 0xe0000000"},
};

class GuestFaultTable : public BadInputTest, public ::testing::WithParamInterface<GuestFault> {};

TEST_P(GuestFaultTable, OneLineNamingTheFaultAndExitThreeUnlessExpected) {
  const GuestFault& c = GetParam();
  const std::string elf = image(std::string(c.body) + kHandlers);
  // The run has to outlast the fault, since the message also says where the core ended up;
  // hard_fault loops until the time is over.
  ASSERT_EQ(run({"--seconds", "0.01", "--stats", file("stats.json"), elf}), 3) << err.str();
  const std::string message = err.str();
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(message.rfind("boardsim: ", 0), 0u) << message;
  EXPECT_NE(message.find(c.line), std::string::npos) << message;
  EXPECT_NE(message.find("; parked in hard_fault"), std::string::npos) << message;
  const std::string stats = read_file(file("stats.json"));
  EXPECT_NE(stats.find("\"faults\": 1"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"fault_line\": \"guest fault: "), std::string::npos) << stats;

  // The option changes the status, not the report: `err` was cleared, so the line found below
  // comes from this second run.
  EXPECT_EQ(run({"--seconds", "0.01", "--expect-fault", elf}), 0);
  EXPECT_NE(err.str().find(c.line), std::string::npos) << "the line is printed even when expected";
}

INSTANTIATE_TEST_SUITE_P(Classes, GuestFaultTable, ::testing::ValuesIn(kGuestFaults),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BadInputTest, LockupIsExitThreeWithItsReason) {
  // The second udf faults inside HardFault, where there is nothing left to escalate to, so the
  // core locks up.
  const std::string elf = image(R"(
FUNC reset
  udf #0
FUNC hard_fault
  udf #1
)");
  ASSERT_EQ(run({"--seconds", "0.01", "--stats", file("stats.json"), elf}), 3);
  // The line names the first fault, the one that led to the handler, and not the udf #1 that
  // locked the core.
  EXPECT_NE(err.str().find("guest fault: UsageFault (CFSR 0x00010000 UNDEFINSTR; HFSR 0x40000000 FORCED)"),
            std::string::npos) << err.str();
  EXPECT_NE(err.str().find("; core locked up at pc 0x"), std::string::npos) << err.str();
  EXPECT_NE(read_file(file("stats.json")).find("\"lockup\": true"), std::string::npos);
  EXPECT_EQ(run({"--seconds", "0.01", "--expect-fault", elf}), 0);
}

// A fault whose handler returns is logged and counted, not a failure: status 0.
TEST_F(BadInputTest, ReturnedFaultIsLoggedWithExitZero) {
  // Bit 18 (0x40000) of SHCSR at 0xE000ED24 enables the UsageFault handler, so nothing escalates
  // and HFSR stays 0. The exception frame holds r0-r3, r12, lr and then pc, six words in, at sp +
  // 24. The handler adds 2, the size of the 16-bit udf, so that the return lands on `done`;
  // without that step the same instruction would fault again.
  const std::string elf = image(R"(
FUNC reset
  ldr r0, =0xE000ED24
  ldr r1, =0x40000
  str r1, [r0]
FUNC faulting
  udf #0
FUNC done
  b done
FUNC usage_fault
  ldr r0, [sp, #24]
  adds r0, #2
  str r0, [sp, #24]
  bx lr
)");
  ASSERT_EQ(run({"--seconds", "0.01", "--stats", file("stats.json"), elf}), 0) << err.str();
  EXPECT_NE(err.str().find("guest fault: UsageFault (CFSR 0x00010000 UNDEFINSTR; HFSR 0x00000000 none) at pc 0x"),
            std::string::npos) << err.str();
  EXPECT_NE(err.str().find("in faulting; the handler returned"), std::string::npos) << err.str();
  const std::string stats = read_file(file("stats.json"));
  EXPECT_NE(stats.find("\"faults_returned\": 1"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"handler\": \"usage_fault\""), std::string::npos) << stats;
}

// Faults and resets each reported: the first fault with its registers as taken (a reset clears
// CFSR), what became of it, the count, where the core ended and the resets.
TEST_F(BadInputTest, FaultsAcrossAResetAreEachReportedAsTaken) {
  // Nothing answers at 0x30000000, so the load is a precise bus fault: PRECISERR 0x200 and
  // BFARVALID 0x8000 make up 0x8200.
  const std::string elf = image(R"(
FUNC reset
  ldr r1, =0x30000000
FUNC faulting
  ldr r0, [r1]
FUNC hard_fault
  b hard_fault
)");
  // The reset comes halfway through the 0.01 s. The core is parked in hard_fault by then, starts
  // again and runs into the same load, which makes two faults and one reset.
  ASSERT_EQ(run({"--seconds", "0.01", "--inject", "reset@0.005", "--stats", file("stats.json"), elf}), 3);
  const std::string message = err.str();
  EXPECT_NE(message.find("guest fault: BusFault (CFSR 0x00008200 PRECISERR BFARVALID; HFSR 0x40000000 FORCED) at pc 0x"),
            std::string::npos) << message;
  EXPECT_NE(message.find("; a reset in the handler; 2 faults in all; parked in hard_fault; 1 reset"),
            std::string::npos) << message;
  const std::string stats = read_file(file("stats.json"));
  EXPECT_NE(stats.find("\"after_resets\": 1"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"outcome\": \"parked in hard_fault\""), std::string::npos) << stats;
}

TEST_F(BadInputTest, NmiIsNoFault) {
  const std::string elf = image(R"(
FUNC reset
  b reset
FUNC nmi_handler
  b nmi_handler
)");
  // The handler never returns, as in the fault cases, but an NMI is no fault: the status is 0 and
  // nothing at all is printed.
  EXPECT_EQ(run({"--seconds", "0.01", "--inject", "nmi@0.005", elf}), 0);
  EXPECT_EQ(err.str(), "");
}

// Something for every output: UART0 sends two bytes (console, trace, VCD) and the read-only CPUID
// is written, which the log reports as a guest error.
const std::string kEveryOutput = std::string(R"(
FUNC reset
  ldr r0, =0xE000ED00
  movs r1, #1
  str r1, [r0]
  ldr r0, =0x400FE000
  str r1, [r0, #0x618]
  str r1, [r0, #0x608]
  ldr r1, [r0, #0x608]
)") + kUart0Pins + kUart0At115200 + kUart0SendOk + R"(FUNC done
  b done
)";

// -- arguments only the image can refuse --------------------------------------------------------

const char* const kProgram = R"(
FUNC reset
  movs r0, #1
  bl target
FUNC done
  b done
FUNC target
  bx lr
.data
.global g_word
g_word: .word 5
)";

struct ImageRefusal {
  const char* name;
  // An argument starting with `@/` stands for a file in the scratch directory, whose path is not
  // known when the table is built.
  std::vector<std::string> args;  // the image is appended
  const char* message;
};

class ImageRefusals : public BadInputTest, public ::testing::WithParamInterface<ImageRefusal> {};

TEST_P(ImageRefusals, ExitTwoWithOneLineAndNoOutputTouched) {
  const std::string elf = image(kProgram);
  // Stands for an earlier result. Every case names it as the --stats output, so a refusal that
  // comes after opening outputs would show as lost content.
  std::ofstream(file("keep.json")) << "kept\n";
  std::ofstream(file("profile.txt")) << "0 1\n";
  fs::create_directory(dir / "adir");
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args) {
    if (a.rfind("@/", 0) == 0) a = file(a.c_str() + 2);  // a file in the test's directory
  }
  // Appended after the case's own arguments; in TwoOutputsOneFile this --stats is the other half
  // of the clash.
  args.insert(args.end(), {"--stats", file("keep.json"), elf});
  EXPECT_EQ(run(args), 2);
  const std::string message = err.str();
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_EQ(read_file(file("keep.json")), "kept\n");
  // The exact list also rules out new outputs and leftover temporary files.
  EXPECT_EQ(listing(), (std::vector<std::string>{"adir", "image.elf", "keep.json", "profile.txt"}));
}

// The memory cases sit at edges. 0x4 is in flash but belongs to the vector table, so it is in no
// function. Two words at 0x20007FFC end at 0x20008004, past the end of SRAM. Three words at
// 0xFFFFFFFC end at 8 in 32-bit arithmetic, so a check on the wrapped end address alone would be
// misled. /dev/zero never ends and reports no useful size, so the limit has to be applied while
// reading.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ImageRefusals,
    ::testing::Values(
        ImageRefusal{"ProfileUnknown", {"--profile", "NOSUCH"}, "--profile: no symbol 'NOSUCH' in the image"},
        ImageRefusal{"ProfileOutsideFlash", {"--profile", "0x20000000"}, "is outside the image's flash contents"},
        ImageRefusal{"ProfileData", {"--profile", "g_word"}, "is not in a function"},
        ImageRefusal{"ProfileVectorTable", {"--profile", "0x4"}, "0x4 is not in a function"},
        ImageRefusal{"BreakAtPeripheral", {"--break-at", "0x40000000"}, "--break-at 0x40000000: 0x40000000 is outside"},
        ImageRefusal{"DumpSramCountNotANumber", {"--dump-sram", "g_word:1abc"}, "bad word count"},
        ImageRefusal{"DumpSramCountZero", {"--dump-sram", "g_word:0"}, "word count must be 1..1024"},
        ImageRefusal{"DumpSramPeripheral", {"--dump-sram", "0x40000000"}, "is not all in SRAM"},
        ImageRefusal{"DumpSramWraps", {"--dump-sram", "0xFFFFFFFC:3"}, "is not all in SRAM"},
        ImageRefusal{"DumpSramPastTheEnd", {"--dump-sram", "0x20007FFC:2"}, "is not all in SRAM"},
        ImageRefusal{"ProfileIsADirectory", {"--adc-profile", "@/adir"}, "is a directory"},
        ImageRefusal{"ProfileEndless", {"--adc-profile", "/dev/zero"}, "--adc-profile /dev/zero: larger than 16 MiB"},
        ImageRefusal{"DiagramIsADirectory", {"--diagram", "@/adir"}, "/adir: is a directory"},
        ImageRefusal{"DiagramEndless", {"--diagram", "/dev/zero"}, "--diagram /dev/zero: larger than 1 MiB"},
        ImageRefusal{"DiagramNotJson", {"--diagram", "@/profile.txt"}, "profile.txt:1:3: not JSON: "},
        ImageRefusal{"DiagramMissing", {"--diagram", "@/none.json"}, "--diagram cannot read "},
        ImageRefusal{"ImageAsOutput", {"--vcd", "@/image.elf"}, "--vcd " },
        ImageRefusal{"ProfileAsOutput", {"--adc-profile", "@/profile.txt", "--console-out", "@/profile.txt"},
                     "is the --adc-profile input; refusing to overwrite it"},
        ImageRefusal{"TwoOutputsOneFile", {"--dump-regs", "@/keep.json"}, "same file as --stats"},
        ImageRefusal{"OutputIsADirectory", {"--log", "@/adir"}, "--log " }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BadInputTest, OutputNamedThroughAnotherPathIsStillTheInput) {
  const std::string elf = image(kProgram);
  const std::string before = read_file(elf);
  // `sub` has to exist, or the path through `sub/..` would not resolve.
  fs::create_directory(dir / "sub");
  fs::create_symlink(elf, dir / "link.elf");
  // None of these spellings equals the image path as text, so the check has to compare the files
  // behind the names.
  for (const std::string& alias : {file("sub/../image.elf"), file("link.elf"), file("./image.elf")}) {
    EXPECT_EQ(run({"--seconds", "0.001", "--stats", alias, elf}), 2) << alias;
    EXPECT_NE(err.str().find("is the image input"), std::string::npos) << err.str();
  }
  EXPECT_EQ(read_file(elf), before);
}

TEST_F(BadInputTest, DiagramIsAnInputNoOutputMayReplace) {
  const std::string elf = image(kProgram);
  std::ofstream(file("diagram.json")) << "{}\n";
  EXPECT_EQ(run({"--seconds", "0.001", "--diagram", file("diagram.json"), "--log", file("diagram.json"), elf}), 2);
  EXPECT_NE(err.str().find("is the --diagram input; refusing to overwrite it"), std::string::npos) << err.str();
  EXPECT_EQ(read_file(file("diagram.json")), "{}\n");
  // The same diagram is accepted when no output names it, so the refusal above was due to the
  // clash and not to its content.
  EXPECT_EQ(run({"--seconds", "0.001", "--diagram", file("diagram.json"), elf}), 0) << err.str();
}

TEST_F(BadInputTest, InjectionLeftByAnEarlyEndIsSaid) {
  const std::string elf = image(kProgram);
  // The program reaches `target` within its first few instructions, long before 0.5 s. The unused
  // injection brings a warning only; the status stays 0.
  EXPECT_EQ(run({"--seconds", "1", "--break-at", "target", "--inject", "nmi@0.5", elf}), 0);
  EXPECT_NE(err.str().find("boardsim: warning: 1 injection(s) not applied, from nmi@0.5 on: the run ended first "
                           "(breakpoint)"),
            std::string::npos)
      << err.str();
}

TEST_F(BadInputTest, ControlBytesInAPathKeepTheMessageOnOneLine) {
  EXPECT_EQ(run({file("bad\nname.elf")}), 2);
  const std::string message = err.str();
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  // The newline, byte 0x0a, is shown as the four characters \x0a. The file does not exist, so its
  // path has to appear in the message.
  EXPECT_NE(message.find("bad\\x0aname.elf: cannot open file"), std::string::npos) << message;
}

// -- outputs -------------------------------------------------------------------------------------


TEST_F(BadInputTest, FailedRunLeavesThePreviousOutputsAsTheyWere) {
  const std::string elf = image(kEveryOutput);
  // Leaves two earlier results: the failing run below names s.json again, while r.json is named by
  // no later run.
  ASSERT_EQ(run({"--seconds", "0.001", "--stats", file("s.json"), "--dump-regs", file("r.json"), elf}), 0);
  const std::string stats = read_file(file("s.json")), regs = read_file(file("r.json"));
  // The second output cannot be written (/dev/full): the first is not replaced either.
  EXPECT_EQ(run({"--seconds", "0.002", "--stats", file("s.json"), "--trace-mmio", "/dev/full", elf}), 2);
  // /dev/full can be opened but every write to it fails, so the error appears only when the
  // contents are written.
  EXPECT_NE(err.str().find("--trace-mmio: cannot write /dev/full: No space left on device"), std::string::npos)
      << err.str();
  // The failed run was longer than the first, so its statistics would have differed; the
  // successful run of the same length below confirms that.
  EXPECT_EQ(read_file(file("s.json")), stats);
  EXPECT_EQ(listing(), (std::vector<std::string>{"image.elf", "r.json", "s.json"}));
  ASSERT_EQ(run({"--seconds", "0.002", "--stats", file("s.json"), elf}), 0);
  EXPECT_NE(read_file(file("s.json")), stats);
  EXPECT_EQ(read_file(file("r.json")), regs);
}

TEST_F(BadInputTest, EveryOutputToAFullDiskIsExitTwo) {
  // This program gives every option something to write; an output without content might never meet
  // the full disk.
  const std::string elf = image(kEveryOutput);
  for (const char* option : {"--stats", "--vcd", "--console-out", "--trace-mmio", "--log", "--dump-regs"}) {
    EXPECT_EQ(run({"--seconds", "0.02", option, "/dev/full", elf}), 2) << option;
    EXPECT_NE(err.str().find(std::string(option) + ": cannot write /dev/full"), std::string::npos) << err.str();
  }
}

TEST_F(BadInputTest, OutputsTakeThePermissionsOfAPlainCreate) {
  const std::string elf = image(kProgram);
  // Fixes the mask, which belongs to the whole process, so that the result does not depend on the
  // caller's: 0666 without 022 is 0644. A file created as 0600 and renamed into place would fail
  // the check.
  const mode_t mask = ::umask(022);
  ASSERT_EQ(run({"--seconds", "0.001", "--stats", file("s.json"), elf}), 0);
  ::umask(mask);
  EXPECT_EQ(fs::status(file("s.json")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace
}  // namespace boardsim::testing
