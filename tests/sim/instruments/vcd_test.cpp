// The VCD writer: exact text for small cases, and a round trip through sigrok-cli's decoders.
#include "instruments/vcd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "models/pwm.h"

namespace boardsim {
namespace {

constexpr Picos kNs = 1000;

std::string temp_path(const std::string& stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "vcd_" + info->name() + "_" + stem + ".vcd";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kHeader =
    "$version boardsim pin recorder $end\n"
    "$timescale 1 ns $end\n"
    "$scope module board $end\n"
    "$var wire 1 ! PB4 $end\n"
    "$var wire 1 \" PA1 $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n"
    "#0\n"
    "$dumpvars\n"
    "0!\n"
    "1\"\n"
    "$end\n";

std::vector<VcdPin> board_pins() { return {{'B', 4, "PB4", false}, {'A', 1, "PA1", true}}; }

// The text after the header, for the usual two board pins.
std::string body_of(const std::string& path) {
  const std::string text = read_file(path);
  EXPECT_EQ(text.substr(0, kHeader.size()), kHeader);
  return text.size() >= kHeader.size() ? text.substr(kHeader.size()) : text;
}

TEST(VcdWriterTest, HeaderDumpsInitialValuesAtZeroAndFinishWritesTheEnd) {
  const std::string path = temp_path("out");
  {
    VcdWriter vcd(path, board_pins());
    vcd.finish(2'600);  // 2.6 ns rounds to 3
  }
  EXPECT_EQ(read_file(path), kHeader + "#3\n");
}

TEST(VcdWriterTest, ChangesAreSortedAcrossPinsAndRoundedToTheNanosecond) {
  const std::string path = temp_path("out");
  VcdWriter vcd(path, board_pins());
  // All of PB4 first, then all of PA1: in order per pin, not across pins.
  vcd.pin_changed('B', 4, true, 1'499);   // -> 1 ns
  vcd.pin_changed('B', 4, false, 4'000);  // -> 4 ns
  vcd.pin_changed('A', 1, false, 500);    // -> 1 ns (half rounds up)
  vcd.pin_changed('A', 1, true, 2'500);   // -> 3 ns
  vcd.finish(10 * kNs);
  EXPECT_EQ(body_of(path), "#1\n1!\n0\"\n#3\n1\"\n#4\n0!\n#10\n");
}

TEST(VcdWriterTest, SameNanosecondKeepsTheLastLevelAndAGlitchWritesNothing) {
  const std::string path = temp_path("out");
  VcdWriter vcd(path, board_pins());
  vcd.pin_changed('B', 4, true, 5'000);
  vcd.pin_changed('B', 4, false, 5'200);  // PB4 back low within 5 ns: nothing to write
  vcd.pin_changed('A', 1, false, 6'000);
  vcd.pin_changed('A', 1, true, 6'100);
  vcd.pin_changed('A', 1, false, 6'400);  // PA1 ends low in 6 ns
  vcd.finish(7 * kNs);
  EXPECT_EQ(body_of(path), "#6\n0\"\n#7\n");
}

TEST(VcdWriterTest, FlushWritesOnlyUpToItsTime) {
  const std::string path = temp_path("out");
  VcdWriter vcd(path, board_pins());
  vcd.pin_changed('B', 4, true, 1 * kNs);
  vcd.pin_changed('B', 4, false, 5 * kNs);
  vcd.flush(3 * kNs);
  // Legal: later than the flush. Had the flush written 5 ns already, this would come after it.
  vcd.pin_changed('A', 1, false, 4 * kNs);
  vcd.finish(6 * kNs);
  EXPECT_EQ(body_of(path), "#1\n1!\n#4\n0\"\n#5\n0!\n#6\n");
}

TEST(VcdWriterTest, ALateChangeIsWrittenAtTheLastTimestampNotBackwards) {
  const std::string path = temp_path("out");
  VcdWriter vcd(path, board_pins());
  vcd.pin_changed('B', 4, true, 8 * kNs);
  vcd.flush(8 * kNs);
  vcd.pin_changed('A', 1, false, 2 * kNs);  // breaks the flush contract
  vcd.finish(9 * kNs);
  EXPECT_EQ(body_of(path), "#8\n1!\n0\"\n#9\n");
}

TEST(VcdWriterTest, UnknownPinsAreIgnoredAndNamesLoseWhitespace) {
  const std::string path = temp_path("out");
  VcdWriter vcd(path, {{'E', 3, "motor pwm", false}});
  vcd.pin_changed('B', 4, true, 1 * kNs);
  vcd.pin_changed('E', 3, true, 2 * kNs);
  vcd.finish(3 * kNs);
  const std::string text = read_file(path);
  EXPECT_NE(text.find("$var wire 1 ! motor_pwm $end"), std::string::npos);
  EXPECT_NE(text.find("$end\n#2\n1!\n#3\n"), std::string::npos) << text;
}

TEST(VcdWriterTest, DestructorWritesWhatIsStillBuffered) {
  const std::string path = temp_path("out");
  {
    VcdWriter vcd(path, board_pins());
    vcd.pin_changed('B', 4, true, 4 * kNs);
  }
  EXPECT_EQ(body_of(path), "#4\n1!\n");
}

// Pins declared only if they change: PF3 changes first and gets the next code, PF2 after it; PF1
// (no change) and PA6 (a "change" to its own level) are left out. The file, the destructor and the
// text target all put the header first; with no such change the text is the plain writer's.
TEST(VcdWriterTest, PinsThatMayNotChangeAreDeclaredWhenTheyDo) {
  std::vector<VcdPin> pins = board_pins();
  for (const auto& [pin, name] : {std::pair{1, "PF1"}, {2, "PF2"}, {3, "PF3"}})
    pins.push_back({'F', pin, name, false, false});
  pins.push_back({'A', 6, "PA6", false, false});
  const std::string expected =
      "$version boardsim pin recorder $end\n$timescale 1 ns $end\n$scope module board $end\n"
      "$var wire 1 ! PB4 $end\n$var wire 1 \" PA1 $end\n$var wire 1 $ PF2 $end\n$var wire 1 # PF3 $end\n"
      "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n0!\n1\"\n0$\n0#\n$end\n"
      "#2\n1#\n#3\n1!\n1$\n#5\n0#\n#9\n";
  const auto feed = [](VcdWriter& vcd) {
    vcd.pin_changed('F', 3, true, 2 * kNs);
    vcd.pin_changed('A', 6, false, 2 * kNs);
    vcd.flush(2 * kNs);
    vcd.pin_changed('B', 4, true, 3 * kNs);
    vcd.pin_changed('F', 2, true, 3 * kNs);
    vcd.pin_changed('F', 3, false, 5 * kNs);
  };
  const std::string path = temp_path("out");
  {
    VcdWriter vcd(path, pins);
    feed(vcd);
    vcd.flush(4 * kNs);
    EXPECT_EQ(read_file(path), "") << "nothing before the header is known";
    vcd.finish(9 * kNs);
  }
  EXPECT_EQ(read_file(path), expected);
  std::string text;
  {
    VcdWriter vcd(&text, pins);
    feed(vcd);
  }
  EXPECT_EQ(text, expected.substr(0, expected.size() - 3)) << "the destructor: no final timestamp";
  const std::string quiet = temp_path("quiet");
  {
    VcdWriter vcd(quiet, pins);
    vcd.pin_changed('B', 4, true, 4 * kNs);
  }
  EXPECT_EQ(read_file(quiet), kHeader + "#4\n1!\n");
}

TEST(VcdWriterTest, UnopenablePathThrows) {
  EXPECT_THROW(VcdWriter("/nonexistent-directory/x.vcd", board_pins()), std::runtime_error);
}

// ---- Round trip through sigrok-cli ------------------------------------------------------------

bool sigrok_available() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

struct CommandResult {
  std::string out;
  std::string err;
  int status;
};

CommandResult run(const std::string& command, const std::string& err_path) {
  CommandResult result{"", "", -1};
  std::FILE* pipe = popen((command + " 2>" + err_path).c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.out.append(buffer.data(), n);
  result.status = pclose(pipe);
  result.err = read_file(err_path);
  return result;
}

// Routes the PWM model's output A to PB4, as the GPIO port would with PCTL = 4.
class Pb4Route : public SignalSink {
 public:
  explicit Pb4Route(PinSink& pins) : pins_(pins) {}
  void signal_changed(SignalId signal, bool level, Picos when) override {
    if (signal == signal_id(Signal::M0Pwm2)) pins_.pin_changed('B', 4, level, when);
  }

 private:
  PinSink& pins_;
};

// 8N1 frames on PA1, idle high.
void send_uart(PinSink& pins, const std::string& bytes, Picos start, double baud) {
  const double bit = static_cast<double>(kPicosPerSecond) / baud;
  bool level = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const double frame = static_cast<double>(start) + static_cast<double>(i) * 12 * bit;
    for (int b = 0; b < 10; ++b) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      const bool next = b == 0 ? false : b == 9 ? true : ((byte >> (b - 1)) & 1u) != 0;
      if (next == level) continue;
      level = next;
      pins.pin_changed('A', 1, level, static_cast<Picos>(frame + b * bit + 0.5));
    }
  }
}

TEST(VcdWriterTest, SigrokDecodesThePwmDutyAndTheUartBytes) {
  if (!sigrok_available()) GTEST_SKIP() << "sigrok-cli is not on PATH";
  const std::string path = temp_path("roundtrip");
  const std::string uart_bytes("Hi!\x00\xFF\x55", 6);
  {
    VcdWriter vcd(path, board_pins());
    fakes::FakeClockTree clocks(80'000'000, 40'000'000);
    fakes::RecordingLog log;
    Pb4Route route(vcd);
    Pwm pwm(clocks, log, route);
    // 40 kHz, 25 %: LOAD 999, CMPA 749, load -> high, CMPA down -> low.
    ASSERT_TRUE(pwm.write(0xA0, 4, 0x8C, 0));
    ASSERT_TRUE(pwm.write(0x90, 4, 999, 0));
    ASSERT_TRUE(pwm.write(0x98, 4, 749, 0));
    ASSERT_TRUE(pwm.write(0x80, 4, 1, 0));
    ASSERT_TRUE(pwm.write(0x08, 4, 1u << 2, 0));
    const Picos end = 500 * 1'000'000;  // 20 periods
    pwm.advance_to(end / 2);
    vcd.flush(end / 2);
    // The UART line arrives after half the PWM has been written: sorted in the file anyway.
    send_uart(vcd, uart_bytes, 300 * 1'000'000, 115'200);
    pwm.advance_to(end);
    vcd.finish(end + 10 * 1'000'000);
  }
  const std::string err = temp_path("stderr");
  const auto duty =
      run("sigrok-cli -I vcd:skip=0 -i " + path + " -P pwm:data=PB4 -A pwm=duty-cycle", err);
  EXPECT_EQ(duty.status, 0) << duty.err;
  EXPECT_EQ(duty.err.find("No channel"), std::string::npos) << duty.err;
  std::istringstream lines(duty.out);
  std::string line;
  int periods = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, "pwm-1: 25.000000%");
    ++periods;
  }
  EXPECT_EQ(periods, 19) << "20 pulses give 19 periods";

  const auto uart = run(
      "sigrok-cli -I vcd:skip=0 -i " + path + " -P uart:baudrate=115200:rx=PA1 -B uart=rx", err);
  EXPECT_EQ(uart.status, 0) << uart.err;
  EXPECT_EQ(uart.err.find("No channel"), std::string::npos) << uart.err;
  EXPECT_EQ(uart.out, uart_bytes);
}

}  // namespace
}  // namespace boardsim
