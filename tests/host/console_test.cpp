// The console's output side on the host, against the recording driver fake.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "console/uartstdio.h"
#include "tests/fake/driver_fake.h"

namespace {

constexpr uint32_t kUart0 = 0x4000C000;
constexpr uint32_t kUart1 = 0x4000D000;

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    UARTStdioConfig(0, 115200, 16000000);
    fake::drivers().calls.clear();
  }

  static std::string sent(uint32_t base = kUart0) { return fake::drivers().sent[base]; }

  static std::string print(const char* format, ...) {
    fake::drivers().sent.clear();
    va_list args;
    va_start(args, format);
    UARTvprintf(format, args);
    va_end(args);
    return sent();
  }
};

struct FormatCase {
  const char* format;
  int32_t argument;
  std::string expected;
};

// Worked examples and the edge cases of widths, fill and signs.
const FormatCase kNumberCases[] = {
    {"%3d", 5, "  5"},
    {"%3d", 100, "100"},
    {"%3d", 1000, "1000"},
    {"%03d", -5, "-05"},
    {"%3d", -5, " -5"},
    {"%2d", -5, "-5"},
    {"%1d", -5, "-5"},
    {"%010d", -42, "-000000042"},
    {"%10d", -42, "       -42"},
    {"%d", INT32_MIN, "-2147483648"},
    {"%u", -1, "4294967295"},
    {"%x", 255, "ff"},
    {"%X", 255, "ff"},
    {"%08x", 0xAB, "000000ab"},
    {"%x", -1, "ffffffff"},
    {"%d", 0, "0"},
    {"%x", 0, "0"},
    {"%15d", 1, std::string(14, ' ') + "1"},
    {"%16d", 1, "1"},
    {"%16d", 12, std::string(14, ' ') + "12"},
    {"%005d", 42, "00042"},
    {"%010u", 123, "0000000123"},
    {"%50d", 42, "42"},
    {"%c", 0x141, "A"},
    {"%i", -7, "-7"},
    {"Speed = %3d%%\r", 50, "Speed =  50%\r"},
    {"Speed = %3d%%\r", 0, "Speed =   0%\r"},
    {"Speed = %3d%%\r", 100, "Speed = 100%\r"},
};

TEST_F(Console, FormatsNumbersByTheNetFillRule) {
  for (const FormatCase& c : kNumberCases) {
    EXPECT_EQ(print(c.format, c.argument), c.expected) << "format " << c.format;
  }
}

// Fields wider than the 16-character conversion buffer still come out exactly W characters wide.
TEST_F(Console, FillsFieldsWiderThanTheConversionBuffer) {
  const FormatCase cases[] = {
      {"%17d", 123, std::string(14, ' ') + "123"},
      {"%25d", -1234567890, std::string(14, ' ') + "-1234567890"},
      {"%025d", -1234567890, "-" + std::string(14, '0') + "1234567890"},
      {"%24u", static_cast<int32_t>(4000000000u), std::string(14, ' ') + "4000000000"},
      {"%26d", -1234567890, "-1234567890"},  // F = 15: no fill
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(print(c.format, c.argument), c.expected) << "format " << c.format;
  }
}

TEST_F(Console, PrintsAPointerAsBareLowerCaseHex) {
  EXPECT_EQ(print("%p", reinterpret_cast<void*>(0x20000200)), "20000200");
}

TEST_F(Console, PadsStringsOnTheRightWithSpacesAndNeverCutsThem) {
  EXPECT_EQ(print("%5s|", "ab"), "ab   |");
  EXPECT_EQ(print("%05s|", "ab"), "ab   |");
  EXPECT_EQ(print("%3s", "abcd"), "abcd");
  EXPECT_EQ(print("[%s]", ""), "[]");
  EXPECT_EQ(print("%s", "x\ny"), "x\r\ny");
}

TEST_F(Console, PercentAndUnknownDirectives) {
  EXPECT_EQ(print("%%"), "%");
  EXPECT_EQ(print("%5%"), "%");
  EXPECT_EQ(print("%ld%d", 7, 8), "ERRORd7");
  EXPECT_EQ(print("%-5d", 5), "ERROR5d");
  EXPECT_EQ(print("abc%"), "abcERROR");
  EXPECT_EQ(print("abc%12"), "abcERROR");
}

// The terminator ends the call even right after a '%': nothing past it is read.
TEST_F(Console, StopsAtTheTerminatorAfterAPercent) {
  const char format[] = {'a', '%', '\0', '%', 'd', '\0'};
  EXPECT_EQ(print(format, 1), "aERROR");
}

TEST_F(Console, TranslatesLineFeedsEverywhere) {
  EXPECT_EQ(print("A\nB"), "A\r\nB");
  EXPECT_EQ(print("%c", '\n'), "\r\n");
  EXPECT_EQ(print("a\rb"), "a\rb");
  EXPECT_EQ(print("\r\n"), "\r\r\n");
  EXPECT_EQ(print(""), "");
}

TEST_F(Console, WriteSendsExactlyTheLengthGiven) {
  const char buffer[] = {'a', '\0', '\n', 'b'};
  fake::drivers().sent.clear();
  EXPECT_EQ(UARTwrite(buffer, 4), 4);
  EXPECT_EQ(sent(), std::string("a\0\r\nb", 5));
  EXPECT_EQ(UARTwrite(buffer, 0), 0);
  EXPECT_EQ(sent(), std::string("a\0\r\nb", 5));
}

TEST_F(Console, ConfiguresAPresentPortAndSendsToIt) {
  fake::reset();
  UARTStdioConfig(1, 9600, 50000000);
  const std::vector<fake::Call> expected = {
      {"SysCtlPeripheralPresent", {0xF0001801}},
      {"SysCtlPeripheralEnable", {0xF0001801}},
      {"UARTConfigSetExpClk", {kUart1, 50000000, 9600, 0x60}},
      {"UARTEnable", {kUart1}},
  };
  EXPECT_EQ(fake::drivers().calls, expected);
  UARTprintf("hi");
  EXPECT_EQ(sent(kUart1), "hi");
  EXPECT_EQ(sent(kUart0), "");
}

// An absent UART or a port number beyond the tables leaves the console on the port it had.
TEST_F(Console, IgnoresAnAbsentOrOutOfRangePort) {
  fake::drivers().present.erase(0xF0001802);
  UARTStdioConfig(2, 115200, 16000000);
  UARTStdioConfig(3, 115200, 16000000);
  UARTStdioConfig(0xFFFFFFFF, 115200, 16000000);
  const std::vector<fake::Call> expected = {{"SysCtlPeripheralPresent", {0xF0001802}}};
  EXPECT_EQ(fake::drivers().calls_except("UARTCharPut"), expected);
  UARTprintf("still 0");
  EXPECT_EQ(sent(kUart0), "still 0");
}

// A baud rate of 0 has no divisor: the UART is not touched and the console keeps the port it had,
// instead of taking a UART that never runs (where the next print would wait for ever).
TEST_F(Console, IgnoresABaudRateOfZero) {
  UARTStdioConfig(1, 0, 16000000);
  EXPECT_EQ(fake::drivers().calls, (std::vector<fake::Call>{{"SysCtlPeripheralPresent", {0xF0001801}}}));
  UARTprintf("on 0");
  EXPECT_EQ(sent(kUart0), "on 0");
  EXPECT_EQ(sent(kUart1), "");
}

}  // namespace
