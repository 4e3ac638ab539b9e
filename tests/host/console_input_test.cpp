// The console's input side on the host: scripted received bytes in, the stored line and the exact
// bytes on the wire out. The CR LF pairing flag lives for the whole process, so every test first
// brings it to a known state with input of its own (see ConsoleInput::start_with).
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "console/uartstdio.h"
#include "tests/fake/driver_fake.h"

namespace {

constexpr uint32_t kUart0 = 0x4000C000;
constexpr uint32_t kUart1 = 0x4000D000;
constexpr std::size_t kGuard = 8;
constexpr unsigned char kGuardByte = 0xA5;

enum class Flag { kClear, kSet };  // whether the last line ended at CR with its LF still due

std::deque<int32_t> bytes(const std::string& text) {
  std::deque<int32_t> out;
  for (const char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// A buffer of exactly the length handed to UARTgets, between guard bytes that must stay as they
// are.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(uint32_t ui32Len)
      : ui32Len_(ui32Len), store_(ui32Len + 2 * kGuard, kGuardByte) {}
  unsigned char* data() { return store_.data() + kGuard; }
  uint32_t size() const { return ui32Len_; }
  std::string line(int length) const {
    return std::string(store_.begin() + kGuard, store_.begin() + kGuard + length);
  }
  unsigned char at(std::size_t index) const { return store_[kGuard + index]; }
  bool guards_intact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (store_[i] != kGuardByte || store_[kGuard + ui32Len_ + i] != kGuardByte) return false;
    }
    return true;
  }

 private:
  uint32_t ui32Len_;
  std::vector<unsigned char> store_;
};

class ConsoleInput : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    UARTStdioConfig(0, 115200, 16000000);
    start_with(Flag::kClear);
  }

  // Whatever earlier tests left: with the flag set the first LF is swallowed and the second ends
  // a line, with it clear the first LF ends the line. Either way the flag ends clear. A CR line
  // then sets it.
  static void start_with(Flag flag) {
    unsigned char line[4];
    fake::drivers().received = bytes("\n\n");
    UARTgets(line, sizeof line);
    if (flag == Flag::kSet) {
      fake::drivers().received = bytes("\r");
      UARTgets(line, sizeof line);
    }
    forget();
  }

  static void forget() {
    fake::drivers().received.clear();
    fake::drivers().sent.clear();
    fake::drivers().calls.clear();
  }

  // Probes the flag and leaves it clear: "\n x \n" reads as "x" when the first LF is swallowed,
  // and as an empty line when it ends the line at once.
  static Flag flag_now() {
    const auto kept = fake::drivers().received;
    const auto sent = fake::drivers().sent;
    fake::drivers().received = bytes("\nx\n");
    unsigned char line[4];
    const int length = UARTgets(line, sizeof line);
    fake::drivers().received = kept;
    fake::drivers().sent = sent;
    return length == 1 ? Flag::kSet : Flag::kClear;
  }

  static std::string sent(uint32_t base = kUart0) { return fake::drivers().sent[base]; }
  static std::string left() {
    std::string out;
    for (const int32_t value : fake::drivers().received) out.push_back(static_cast<char>(value));
    return out;
  }
};

struct LineRead {
  uint32_t length;        // ui32Len
  std::string line;       // what is stored before the NUL
  std::string wire;       // what this call sends
};

struct LineCase {
  const char* name;
  Flag flag_before;
  std::deque<int32_t> received;
  std::vector<LineRead> reads;
  std::string left;       // received bytes no call took
  Flag flag_after;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const std::string kEnd = "\r\r\n";  // the echoed line end: UARTwrite("\r\n") turns LF into CR LF

const LineCase kLineCases[] = {
    {"CrLfTerminal", Flag::kClear, bytes("abc\r\ndef\r\n"),
     {{16, "abc", "abc" + kEnd}, {16, "def", "def" + kEnd}}, "\n", Flag::kSet},
    {"CrOnlyTerminal", Flag::kClear, bytes("ab\rcd\r"),
     {{16, "ab", "ab" + kEnd}, {16, "cd", "cd" + kEnd}}, "", Flag::kSet},
    {"LfOnlyTerminal", Flag::kClear, bytes("ab\ncd\n"),
     {{16, "ab", "ab" + kEnd}, {16, "cd", "cd" + kEnd}}, "", Flag::kClear},
    {"LfAfterCrSwallowedInTheNextCall", Flag::kSet, bytes("\nab\n"),
     {{16, "ab", "ab" + kEnd}}, "", Flag::kClear},
    {"LfAfterCrSwallowedAfterOtherInput", Flag::kClear, bytes("ab\rcd\nef\n"),
     {{16, "ab", "ab" + kEnd}, {16, "cdef", "cdef" + kEnd}}, "", Flag::kClear},
    {"BackspaceKeepsTheFlag", Flag::kSet, bytes("a\b\nb\n"),
     {{16, "b", "a\b \bb" + kEnd}}, "", Flag::kClear},
    {"EscKeepsTheFlag", Flag::kSet, bytes("x\x1b\ny\n"),
     {{16, "x", "x" + kEnd}, {16, "y", "y" + kEnd}}, "", Flag::kClear},
    {"OnlyOneLfPerCr", Flag::kClear, bytes("\r\n\n"),
     {{16, "", kEnd}, {16, "", kEnd}}, "", Flag::kClear},
    {"EmptyCrLines", Flag::kClear, bytes("\r\r"), {{16, "", kEnd}, {16, "", kEnd}}, "", Flag::kSet},
    {"EscEndsALineWithoutTheFlag", Flag::kClear, bytes("ab\x1b\n"),
     {{16, "ab", "ab" + kEnd}, {16, "", kEnd}}, "", Flag::kClear},
    {"BackspaceOnAnEmptyLineSendsNothing", Flag::kClear, bytes("\b\bab\r"),
     {{16, "ab", "ab" + kEnd}}, "", Flag::kSet},
    {"BackspaceErasesFromTheEnd", Flag::kClear, bytes("abc\b\bd\r"),
     {{16, "ad", "abc\b \b\b \bd" + kEnd}}, "", Flag::kSet},
    {"MoreBackspacesThanCharacters", Flag::kClear, bytes("a\b\b\bb\r"),
     {{16, "b", "a\b \bb" + kEnd}}, "", Flag::kSet},
    {"FullBufferDropsTheRestUnechoed", Flag::kClear, bytes("abcdef\r"),
     {{4, "abc", "abc" + kEnd}}, "", Flag::kSet},
    {"BackspaceOnAFullLineMakesRoomAgain", Flag::kClear, bytes("abcd\bX\r"),
     {{4, "abX", "abc\b \bX" + kEnd}}, "", Flag::kSet},
    {"LengthOneHoldsOnlyTheNul", Flag::kClear, bytes("ab\b\r"), {{1, "", kEnd}}, "", Flag::kSet},
    {"ExactlyFull", Flag::kClear, bytes("abc\n"), {{4, "abc", "abc" + kEnd}}, "", Flag::kClear},
    {"NulIsAnOrdinaryCharacter", Flag::kClear, {'a', 0x00, 'b', '\r'},
     {{16, std::string("a\0b", 3), std::string("a\0b", 3) + kEnd}}, "", Flag::kSet},
    {"DelIsNotBackspace", Flag::kClear, bytes("ab\x7f\r"),
     {{16, "ab\x7f", "ab\x7f" + kEnd}}, "", Flag::kSet},
    {"HighBytesAndControlsUnchanged", Flag::kClear, bytes("\x80\xe9\xff\x01\t\x0c\r"),
     {{16, "\x80\xe9\xff\x01\t\x0c", "\x80\xe9\xff\x01\t\x0c" + kEnd}}, "", Flag::kSet},
    {"ErrorFlagsDropped", Flag::kClear, {0x0F41, 0x0100 | 'b', 0x0808, 0x0443, 0x020D},
     {{16, "AC", "Ab\b \bC" + kEnd}}, "", Flag::kSet},
    {"ErrorFlagsOnTheLf", Flag::kSet, {0x0F0A, 'a', 0x010A},
     {{16, "a", "a" + kEnd}}, "", Flag::kClear},
    {"StopsAtTheLineEnd", Flag::kClear, bytes("ab\rcd"), {{16, "ab", "ab" + kEnd}}, "cd",
     Flag::kSet},
    // No room even for the NUL: the line is taken and thrown away, with the same pairing.
    {"LengthZeroSkipsALine", Flag::kClear, bytes("ab\bc\rd\r"),
     {{0, "", ""}, {16, "d", "d" + kEnd}}, "", Flag::kSet},
    {"LengthZeroKeepsThePairing", Flag::kSet, bytes("\nab\nc\r"), {{0, "", ""}}, "c\r",
     Flag::kClear},
    {"LengthZeroCrLfThenText", Flag::kClear, bytes("\r\nxy\r"),
     {{0, "", ""}, {8, "xy", "xy" + kEnd}}, "", Flag::kSet},
};

class ConsoleInputLines : public ConsoleInput, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConsoleInputLines, StoresEchoesAndPairsLineEnds) {
  const LineCase& c = GetParam();
  start_with(c.flag_before);
  fake::drivers().received = c.received;
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    const LineRead& read = c.reads[i];
    SCOPED_TRACE("read " + std::to_string(i));
    fake::drivers().sent.clear();
    GuardedBuffer buffer(read.length);
    const int length = UARTgets(buffer.data(), buffer.size());
    EXPECT_EQ(length, static_cast<int>(read.line.size()));
    EXPECT_TRUE(buffer.guards_intact());
    if (read.length > 0) {
      EXPECT_EQ(buffer.line(length), read.line);
      EXPECT_EQ(buffer.at(static_cast<std::size_t>(length)), 0);
    } else {
      EXPECT_EQ(buffer.at(0), kGuardByte);  // nowhere to write: the buffer is not touched at all
    }
    EXPECT_EQ(sent(), read.wire);
  }
  EXPECT_EQ(left(), c.left);
  for (const fake::Call& call : fake::drivers().calls) {
    EXPECT_EQ(call.args.at(0), kUart0) << call;
  }
  EXPECT_EQ(fake::drivers().sent.size(), 1u) << "sent to one UART only";
  EXPECT_EQ(flag_now(), c.flag_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleInputLines, ::testing::ValuesIn(kLineCases),
                         [](const auto& test) { return std::string(test.param.name); });

struct ByteCase {
  int32_t received;
  unsigned char expected;
};

TEST_F(ConsoleInput, GetcReturnsEveryByteUnechoedAndWithoutItsErrorFlags) {
  const ByteCase cases[] = {{0x08, 0x08}, {0x0A, 0x0A}, {0x0D, 0x0D}, {0x1B, 0x1B},
                            {0x00, 0x00}, {0x7F, 0x7F}, {0x80, 0x80}, {0xFF, 0xFF},
                            {0x0F41, 0x41}, {0x080D, 0x0D}, {0x01FF, 0xFF}};
  for (const ByteCase& c : cases) {
    fake::drivers().received = {c.received};
    EXPECT_EQ(UARTgetc(), c.expected) << "received 0x" << std::hex << c.received;
  }
  EXPECT_TRUE(fake::drivers().sent.empty());
  EXPECT_EQ(fake::drivers().calls_except("UARTCharGet").size(), 0u);
}

// The flag belongs to UARTgets: bytes read with UARTgetc neither set nor clear it.
TEST_F(ConsoleInput, GetcLeavesTheFlagSet) {
  start_with(Flag::kSet);
  fake::drivers().received = bytes("\r\x1b\b");
  for (int i = 0; i < 3; ++i) UARTgetc();
  EXPECT_EQ(flag_now(), Flag::kSet);
}

TEST_F(ConsoleInput, GetcLeavesTheFlagClear) {
  fake::drivers().received = bytes("\r");
  EXPECT_EQ(UARTgetc(), '\r');
  EXPECT_EQ(flag_now(), Flag::kClear);
}

// A program that asks for a key after a CR LF line gets the LF; the line reader still owes the
// CR its LF and swallows the next one.
TEST_F(ConsoleInput, GetcTakesTheLfOfACrLineAndTheNextLfIsStillSwallowed) {
  fake::drivers().received = bytes("key\r\n\nab\n");
  unsigned char line[8];
  EXPECT_EQ(UARTgets(line, sizeof line), 3);
  EXPECT_EQ(UARTgetc(), '\n');
  EXPECT_EQ(UARTgets(line, sizeof line), 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(line), "ab");
  EXPECT_EQ(sent(), "key" + kEnd + "ab" + kEnd);
}

// A line longer than the buffer fills it, and the next call starts with the next line.
TEST_F(ConsoleInput, ALongLineIsCutAndTheNextLineStartsClean) {
  const std::string typed = std::string(40, 'z') + "\r\nok\r\n";
  fake::drivers().received = bytes(typed);
  unsigned char line[17];
  EXPECT_EQ(UARTgets(line, sizeof line), 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(line)), std::string(16, 'z'));
  EXPECT_EQ(UARTgets(line, sizeof line), 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(line), "ok");
  EXPECT_EQ(sent(), std::string(16, 'z') + kEnd + "ok" + kEnd);
}

TEST_F(ConsoleInput, ReadsAndEchoesOnTheConfiguredPort) {
  UARTStdioConfig(1, 115200, 16000000);
  forget();
  fake::drivers().received = bytes("hi\r");
  unsigned char line[8];
  EXPECT_EQ(UARTgets(line, sizeof line), 2);
  EXPECT_EQ(fake::drivers().calls.front(), (fake::Call{"UARTCharGet", {kUart1}}));
  EXPECT_EQ(sent(kUart1), "hi" + kEnd);
  EXPECT_EQ(fake::drivers().sent.count(kUart0), 0u);
  fake::drivers().received = {'k'};
  EXPECT_EQ(UARTgetc(), 'k');
  EXPECT_EQ(fake::drivers().calls.back(), (fake::Call{"UARTCharGet", {kUart1}}));
}

}  // namespace
