// UART model driven alone: register writes, time steps, host-side bytes.
#include "models/uart.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace {

using boardsim::Picos;
using boardsim::Signal;
using boardsim::Uart;

// One microsecond in picoseconds, and one bit time at the rate configure() sets by default, so an
// 8N1 frame is 10 * kUs. Whole picoseconds let a test check both sides of an instant, as in 10 *
// kUs - 1 and then 10 * kUs.
constexpr Picos kUs = 1'000'000;

enum : std::uint32_t {
  DR = 0x000,
  RSR = 0x004,
  FR = 0x018,
  ILPR = 0x020,
  IBRD = 0x024,
  FBRD = 0x028,
  LCRH = 0x02C,
  CTL = 0x030,
  IFLS = 0x034,
  IM = 0x038,
  RIS = 0x03C,
  MIS = 0x040,
  ICR = 0x044,
  DMACTL = 0x048,
  NINEBITADDR = 0x0A4,
  NINEBITAMASK = 0x0A8,
  PP = 0xFC0,
  CC = 0xFC8,
};
enum : std::uint32_t { TXFE = 0x80, RXFF = 0x40, TXFF = 0x20, RXFE = 0x10, BUSY = 0x08 };
// Bits of RIS. The tests use the same positions in IM, MIS and ICR, so RXRIS both reads the raw
// flag and unmasks it.
enum : std::uint32_t {
  OERIS = 1u << 10,
  BERIS = 1u << 9,
  PERIS = 1u << 8,
  FERIS = 1u << 7,
  RTRIS = 1u << 6,
  TXRIS = 1u << 5,
  RXRIS = 1u << 4
};
enum : std::uint32_t { LCRH_8N1 = 0x60, FEN = 0x10, BRK = 0x01 };
// CTL_OFF clears only UARTEN and keeps TXE and RXE set, so going from CTL_OFF to CTL_ON changes
// the enable bit alone.
enum : std::uint32_t { CTL_ON = 0x301, CTL_OFF = 0x300, HSE = 0x20, LBE = 0x80 };

using boardsim::fakes::FakeClockTree;
using boardsim::fakes::RecordingLog;
using boardsim::fakes::RecordingSignalSink;
using boardsim::fakes::SignalChange;
using Edge = SignalChange;

// UART0's TX line at `t` (idle high before its first edge).
bool tx_level_at(const RecordingSignalSink& signals, Picos t) { return signals.level_at(Signal::U0Tx, t, true); }

// A character reported by the transmit listener. `when` is the end of its last stop bit, not the
// time of the write to DR: 'a' written at 0 in 8N1 gives {'a', 10 us}. The defaulted comparison
// lets a test check the bytes, times, order and count of a whole vector at once.
struct Sent {
  std::uint8_t byte;
  Picos when;
  bool operator==(const Sent&) const = default;
};

// Drives one UART by hand. Register accesses are stamped with `now`, and time moves only when a
// test calls at(), which lets the model work through the events due by then. Results come back by
// three routes: register reads, the recorded TX edges in `signals`, and finished characters in
// `sent`. Complaints about the guest's accesses go to `log`.
class UartTest : public ::testing::Test {
 protected:
  UartTest() {
    // The listener captures `this` and appends to `sent`, which is declared after `uart`. That
    // works because the constructor body runs once all the members exist.
    uart.set_tx_listener([this](std::uint8_t byte, Picos when) { sent.push_back({byte, when}); });
  }

  std::uint32_t rd(std::uint32_t offset) {
    // The preset value makes a read that reports success without storing anything show up as a
    // mismatch instead of a plausible 0.
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(uart.read(offset, 4, now, value));
    return value;
  }
  // Success here means only that the access was accepted. Writes that break a rule succeed as well
  // and are reported through `log`, so a test of bad input has to look there.
  void wr(std::uint32_t offset, std::uint32_t value) {
    EXPECT_TRUE(uart.write(offset, 4, value, now));
  }
  void at(Picos t) {
    // `now` moves together with the model, so that the next rd() or wr() is stamped with the time
    // the model has reached.
    now = t;
    uart.advance_to(t);
  }
  void expect_guest_line(const std::string& part) { boardsim::fakes::expect_one_guest_error(log, part); }
  // Documented set-up order; the defaults give 1,000,000 baud from PIOSC: one bit = 1 us.
  void configure(std::uint32_t lcrh = LCRH_8N1, std::uint32_t ibrd = 1, std::uint32_t fbrd = 0,
                 std::uint32_t cc = 5, std::uint32_t ctl = CTL_ON) {
    // UARTEN goes off first because changing the format or the control bits of an enabled UART is
    // logged as a guest error. This lets a test call configure() in any state and still start with
    // an empty log.
    wr(CTL, CTL_OFF);
    wr(IBRD, ibrd);
    wr(FBRD, fbrd);
    // This write latches IBRD and FBRD, so it has to follow them. Written earlier, it would leave
    // the previous divisors in force.
    wr(LCRH, lcrh);
    wr(CC, cc);
    wr(CTL, ctl);
  }
  // Levels at the middle of each bit slot of a 1-us-per-bit frame that started at `start`.
  std::string slots(Picos start, unsigned count) const {
    std::string levels;
    // Slot k is sampled at start + k + 0.5 us, so a frame started at 3 us is read at 3.5, 4.5 us
    // and so on. Only edges already recorded count: advance past the last slot with at() first, or
    // the later slots repeat the last known level.
    for (unsigned k = 0; k < count; ++k)
      levels += tx_level_at(signals, start + k * kUs + kUs / 2) ? '1' : '0';
    return levels;
  }

  // The fakes come before `uart`, which is built from them, so they are constructed earlier and
  // destroyed later. The system clock starts at 16 MHz here, which gives the same baud rate as
  // PIOSC until a test calls set_sysclk_hz().
  FakeClockTree clocks;
  RecordingLog log;
  RecordingSignalSink signals;
  Uart uart{0, clocks, log, signals};
  std::vector<Sent> sent;
  Picos now = 0;
};

// ---------------------------------------------------------------------------------------------
// Registers

TEST_F(UartTest, ResetValues) {
  // FR 0x90 is TXFE | RXFE, both directions empty. CTL 0x300 has TXE and RXE set but UARTEN clear.
  // IFLS 0x12 is code 2 in both fields (2 << 3 | 2), the half-full level that the level interrupt
  // tests below rely on.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {DR, 0},       {RSR, 0},      {FR, 0x90},    {ILPR, 0},        {IBRD, 0},
      {FBRD, 0},     {LCRH, 0},     {CTL, 0x300},  {IFLS, 0x12},     {IM, 0},
      {RIS, 0},      {MIS, 0},      {DMACTL, 0},   {NINEBITADDR, 0}, {NINEBITAMASK, 0xFF},
      {PP, 0x3},     {CC, 0},       {0xFE0, 0x60}, {0xFE8, 0x18},    {0xFF0, 0x0D},
      {0xFF4, 0xF0}, {0xFF8, 0x05}, {0xFFC, 0xB1},
  };
  for (const auto& [offset, value] : expected) EXPECT_EQ(rd(offset), value) << "offset " << offset;
  EXPECT_TRUE(log.guest_errors.empty());
  EXPECT_TRUE(log.unimplemented_features.empty());
  EXPECT_EQ(uart.baud(), 0.0);
}

TEST_F(UartTest, RegistersOfADisabledUartReadBackWhatWasWritten) {
  // The values fill their fields without touching reserved bits or codes: IBRD has 16 bits, LCRH
  // 0xFE is everything except break, and IFLS 0x24 is code 4, the highest valid one, in both
  // fields. A larger value would log a guest error and fail the last check.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> values = {
      {ILPR, 0x5A}, {IBRD, 0xFFFF}, {FBRD, 0x3F}, {LCRH, 0xFE}, {IFLS, 0x24}, {NINEBITAMASK, 0x0F}};
  for (const auto& [offset, value] : values) {
    wr(offset, value);
    EXPECT_EQ(rd(offset), value) << "offset " << offset;
  }
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(UartTest, SubWordAccessesHitTheRightByteLanes) {
  configure();
  std::uint32_t value = 0;
  // CTL holds 0x301, so the byte at offset 1 is bits 15:8, 0x03, and the halfword at offset 0 is
  // the whole 0x301.
  ASSERT_TRUE(uart.read(CTL + 1, 1, now, value));
  EXPECT_EQ(value, 0x03u);
  ASSERT_TRUE(uart.read(CTL, 2, now, value));
  EXPECT_EQ(value, 0x301u);
  ASSERT_TRUE(uart.write(DR, 1, 'A', now));  // strb to DR sends the byte
  at(10 * kUs);
  EXPECT_EQ(sent, (std::vector<Sent>{{'A', 10 * kUs}}));
  ASSERT_TRUE(uart.write(IFLS, 1, 0x09, now));
  EXPECT_EQ(rd(IFLS), 0x09u);
  EXPECT_TRUE(log.guest_errors.empty());
}

// A single access that must log exactly one guest error. `value` is ignored when is_read is set.
struct GuestErrorCase {
  const char* what;
  bool is_read;
  std::uint32_t offset, value;
};

std::ostream& operator<<(std::ostream& out, const GuestErrorCase& c) { return out << c.what; }

class UartGuestErrorTest : public UartTest, public ::testing::WithParamInterface<GuestErrorCase> {};

TEST_P(UartGuestErrorTest, IsLoggedAndNotFatal) {
  const GuestErrorCase& c = GetParam();
  wr(IBRD, 1);
  wr(LCRH, 0);  // latch a valid divisor so that only the access under test complains
  ASSERT_TRUE(log.guest_errors.empty());
  std::uint32_t value = 0;
  const bool ok =
      c.is_read ? uart.read(c.offset, 4, now, value) : uart.write(c.offset, 4, c.value, now);
  EXPECT_TRUE(ok);
  EXPECT_EQ(log.guest_errors.size(), 1u);
  EXPECT_TRUE(log.unimplemented_features.empty());
  // The access must also leave no trace. Had the write of 0x7F0 to RIS gone through, interrupt
  // flags would show here; FR still reports an idle, empty UART.
  EXPECT_EQ(rd(FR), 0x90u);
  EXPECT_EQ(rd(RIS), 0u);
}

// Each case breaks one rule only, since the test counts exactly one error. IFLS 0x2A, for example,
// is RX code 5, which is reserved, with TX code 2, which is valid; IBRD 0x10000 needs a 17th bit.
INSTANTIATE_TEST_SUITE_P(Registers, UartGuestErrorTest,
                         ::testing::Values(GuestErrorCase{"write FR", false, FR, 0xFF},
                                           GuestErrorCase{"write RIS", false, RIS, 0x7F0},
                                           GuestErrorCase{"write PP", false, PP, 0},
                                           GuestErrorCase{"write PeriphID0", false, 0xFE0, 0},
                                           GuestErrorCase{"reserved clock source", false, CC, 3},
                                           GuestErrorCase{"LCRH reserved bit", false, LCRH, 0x100},
                                           GuestErrorCase{"IBRD above 16 bits", false, IBRD,
                                                          0x10000},
                                           GuestErrorCase{"reserved RX level", false, IFLS, 0x2A},
                                           GuestErrorCase{"unknown offset", true, 0x100, 0},
                                           GuestErrorCase{"misaligned word", true, CTL + 2, 0}),
                         [](const auto& param_info) {
                           std::string name = param_info.param.what;
                           // Test names may hold only letters, digits and underscores, so "write
                           // FR" becomes "write_FR". The cast matters because isalnum is undefined
                           // for negative char values.
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST_F(UartTest, ChangingConfigurationOfAnEnabledUartIsAGuestError) {
  configure();
  wr(LCRH, LCRH_8N1 | BRK);  // toggling break is what an enabled UART is for
  wr(LCRH, LCRH_8N1);
  wr(CTL, CTL_OFF);  // disabling is fine too
  wr(CTL, CTL_ON);
  EXPECT_TRUE(log.guest_errors.empty());
  // Turning the FIFOs on while UARTEN is set changes the format of a running UART. The message
  // quotes the old and new values, 0x60 and 0x70. The break toggles above differ only in bit 0 and
  // stay silent.
  wr(LCRH, LCRH_8N1 | FEN);
  expect_guest_line("LCRH changed from 0x60 to 0x70");
  wr(CTL, CTL_ON | HSE);
  expect_guest_line("CTL changed from 0x301 to 0x321");
}

struct UnimplementedCase {
  std::uint32_t offset, value;
};

std::ostream& operator<<(std::ostream& out, const UnimplementedCase& c) {
  return out << "offset " << c.offset << " value " << c.value;
}

class UartUnimplementedTest : public UartTest,
                              public ::testing::WithParamInterface<UnimplementedCase> {};

TEST_P(UartUnimplementedTest, IsLoggedOnceWhenSet) {
  wr(GetParam().offset, GetParam().value);
  // The second, identical write must not add a log entry, so a guest that sets the bit repeatedly
  // does not flood the log. The value still reads back as written even though the feature has no
  // effect.
  wr(GetParam().offset, GetParam().value);
  EXPECT_EQ(log.unimplemented_features.size(), 1u);
  EXPECT_TRUE(log.guest_errors.empty());
  EXPECT_EQ(rd(GetParam().offset), GetParam().value);
}

// The CTL values add one feature bit each to 0x300 and leave UARTEN clear, so the error for
// reconfiguring an enabled UART cannot get in the way.
INSTANTIATE_TEST_SUITE_P(Features, UartUnimplementedTest,
                         ::testing::Values(UnimplementedCase{CTL, 0x302},   // SIREN
                                           UnimplementedCase{CTL, 0x304},   // SIRLP
                                           UnimplementedCase{CTL, 0x308},   // SMART
                                           UnimplementedCase{CTL, 0x8300},  // CTSEN
                                           UnimplementedCase{CTL, 0x4300},  // RTSEN
                                           UnimplementedCase{CTL, 0xB00},   // RTS
                                           UnimplementedCase{ILPR, 0x10},
                                           UnimplementedCase{DMACTL, 0x1}));

TEST(UartInstances, NameAndTxSignalFollowTheIndex) {
  FakeClockTree clocks;
  RecordingLog log;
  RecordingSignalSink signals;
  const std::vector<std::pair<std::string, Signal>> expected = {
      {"uart0", Signal::U0Tx}, {"uart1", Signal::U1Tx}, {"uart2", Signal::U2Tx}, {"uart3", Signal::U3Tx},
      {"uart4", Signal::U4Tx}, {"uart5", Signal::U5Tx}, {"uart6", Signal::U6Tx}, {"uart7", Signal::U7Tx}};
  for (int i = 0; i < 8; ++i) {
    Uart uart(i, clocks, log, signals);
    EXPECT_EQ(uart.name(), expected[i].first);
    uart.write(CTL, 4, CTL_OFF, 0);
    uart.write(IBRD, 4, 1, 0);
    uart.write(LCRH, 4, LCRH_8N1, 0);
    uart.write(CC, 4, 5, 0);
    uart.write(CTL, 4, CTL_ON, 0);
    // Drops whatever the set-up recorded, so that front() is the start bit of the 0x00 frame. That
    // edge appears at the write itself, with no step in time.
    signals.changes.clear();
    uart.write(DR, 4, 0x00, 0);
    ASSERT_FALSE(signals.changes.empty());
    EXPECT_EQ(signals.changes.front().signal, expected[i].second);
  }
}

// ---------------------------------------------------------------------------------------------
// Baud rate and frame format

struct BaudCase {
  // The rate is clock / (16 * (IBRD + FBRD / 64)), with 8 in place of 16 when HSE is set. For
  // 43/26 at 80 MHz the divisor is 43.40625, and 80,000,000 / 694.5 gives about 115,190.8.
  std::uint32_t sysclk, cc, ctl, ibrd, fbrd;
  double expected;
};

std::ostream& operator<<(std::ostream& out, const BaudCase& c) {
  return out << c.sysclk << " Hz, CC " << c.cc << ", CTL " << c.ctl << ", " << c.ibrd << "/"
             << c.fbrd;
}

class UartBaudTest : public UartTest, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(UartBaudTest, ComesFromLatchedDivisorsClockSourceAndHse) {
  const BaudCase& c = GetParam();
  clocks.set_sysclk_hz(c.sysclk);
  configure(LCRH_8N1, c.ibrd, c.fbrd, c.cc, c.ctl);
  // The tolerance is relative, so for the cases that expect 0.0 it shrinks to nothing and the rate
  // must be exactly zero, the model's way of saying there is no baud clock.
  EXPECT_NEAR(uart.baud(), c.expected, c.expected * 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UartBaudTest,
    ::testing::Values(BaudCase{80'000'000, 0, CTL_ON, 43, 26, 115190.78473722102},
                      BaudCase{80'000'000, 5, CTL_ON, 8, 44, 115107.91366906474},
                      BaudCase{50'000'000, 0, CTL_ON, 27, 8, 115207.3732718894},
                      BaudCase{16'000'000, 5, CTL_ON | HSE, 17, 23, 115211.52115211521},
                      BaudCase{80'000'000, 3, CTL_ON, 43, 26, 0.0},   // reserved clock source
                      BaudCase{80'000'000, 0, CTL_ON, 0, 26, 0.0}));  // IBRD 0

TEST_F(UartTest, DivisorsTakeEffectOnlyWhenLcrhIsWritten) {
  wr(CC, 5);
  wr(IBRD, 8);
  wr(FBRD, 44);
  EXPECT_EQ(uart.baud(), 0.0);
  wr(LCRH, LCRH_8N1);
  EXPECT_NEAR(uart.baud(), 115107.91366906474, 1e-6);
  // New divisors alone leave the old rate running. Only the next LCRH write switches from about
  // 115,108 to 1,000,000 baud, even though LCRH itself does not change.
  wr(IBRD, 1);
  wr(FBRD, 0);
  EXPECT_NEAR(uart.baud(), 115107.91366906474, 1e-6);
  wr(LCRH, LCRH_8N1);
  EXPECT_NEAR(uart.baud(), 1'000'000.0, 1e-6);
}

TEST_F(UartTest, FrameFormatAccessors) {
  struct Case {
    std::uint32_t lcrh;
    unsigned data_bits;
    char parity;
    unsigned stop_bits;
  };
  // Bits 6:5 hold the word length minus 5, 0x08 adds a stop bit, 0x02 enables parity and 0x04
  // selects even. So 0x46 is 7E1 and 0x2A is 6O2. With 0x80 the parity bit is fixed, and 0x04 then
  // means a constant 0 ('S') rather than 1 ('M').
  for (const Case& c : {Case{0x60, 8, 'N', 1}, Case{0x00, 5, 'N', 1}, Case{0x46, 7, 'E', 1},
                        Case{0x2A, 6, 'O', 2}, Case{0xE6, 8, 'S', 1}, Case{0xE2, 8, 'M', 1}}) {
    wr(LCRH, c.lcrh);
    EXPECT_EQ(uart.data_bits(), c.data_bits) << c.lcrh;
    EXPECT_EQ(uart.parity(), c.parity) << c.lcrh;
    EXPECT_EQ(uart.stop_bits(), c.stop_bits) << c.lcrh;
  }
}

// ---------------------------------------------------------------------------------------------
// Transmit

struct WaveformCase {
  std::uint32_t lcrh;
  std::uint8_t byte;
  const char* slots;  // start, data LSB first, parity, stop
  // What the listener reports, which differs from `byte` when the word is shorter than 8 bits:
  // 0xFF in 5N1 arrives as 0x1F.
  std::uint8_t sent;
};

std::ostream& operator<<(std::ostream& out, const WaveformCase& c) {
  return out << "LCRH " << c.lcrh << " byte " << int{c.byte} << " -> " << c.slots;
}

class UartWaveformTest : public UartTest, public ::testing::WithParamInterface<WaveformCase> {};

TEST_P(UartWaveformTest, FrameBitsOnTheTxLine) {
  const WaveformCase& c = GetParam();
  configure(c.lcrh);
  // Starting at 3 us instead of 0 shows that the frame is timed from the write. An 11-slot frame
  // such as 7E2 must then finish at 14 us.
  at(3 * kUs);
  wr(DR, c.byte);
  const unsigned bits = static_cast<unsigned>(std::string(c.slots).size());
  at(3 * kUs + bits * kUs + 5 * kUs);
  EXPECT_EQ(slots(3 * kUs, bits), c.slots);
  EXPECT_TRUE(tx_level_at(signals, now));
  EXPECT_EQ(sent, (std::vector<Sent>{{c.sent, 3 * kUs + bits * kUs}}));
  for (std::size_t i = 1; i < signals.changes.size(); ++i) {
    EXPECT_NE(signals.changes[i].level, signals.changes[i - 1].level) << "only changes are emitted";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, UartWaveformTest,
    ::testing::Values(WaveformCase{0x60, 0x55, "0101010101", 0x55},
                      WaveformCase{0x60, 0x0F, "0111100001", 0x0F},
                      WaveformCase{0x46, 0x41, "0100000101", 0x41},     // 7E1, two ones: parity 0
                      WaveformCase{0x4E, 0x43, "01100001111", 0x43},    // 7E2, three ones: parity 1
                      WaveformCase{0x7A, 0x03, "011000000111", 0x03},   // 8O2, two ones: parity 1
                      WaveformCase{0x00, 0xFF, "0111111", 0x1F},        // 5N1 sends the low 5 bits
                      WaveformCase{0xE2, 0x00, "00000000011", 0x00},    // stick parity 1
                      WaveformCase{0xE6, 0xFF, "01111111101", 0xFF}));  // stick parity 0

TEST_F(UartTest, EdgesLieAtExactFractionalBitTimesWithoutDrift) {
  clocks.set_sysclk_hz(80'000'000);
  configure(LCRH_8N1, 86, 51, 0, CTL_ON | HSE);  // 8,679,687.5 ps per bit
  wr(DR, 0x00);
  wr(DR, 0x01);
  // One picosecond before the second frame ends. A bit time rounded to 8,679,688 ps would put the
  // end of the first frame at 86,796,880 instead of 86,796,875 and fail here.
  at(173'593'749);
  EXPECT_EQ(sent, (std::vector<Sent>{{0x00, 86'796'875}}));
  at(173'593'750);
  EXPECT_EQ(sent, (std::vector<Sent>{{0x00, 86'796'875}, {0x01, 173'593'750}}));
  // Edges on a half picosecond are rounded up: the stop bit of 0x00 begins 9 bits in, at
  // 78,117,187.5, and is recorded at 78,117,188. The second frame still starts at exactly
  // 86,796,875, so the rounding does not carry over.
  const std::vector<Edge> expected = {
      {Signal::U0Tx, false, 0},           {Signal::U0Tx, true, 78'117'188},    // 0x00: stop bit
      {Signal::U0Tx, false, 86'796'875},  {Signal::U0Tx, true, 95'476'563},    // 0x01: start, bit 0
      {Signal::U0Tx, false, 104'156'250}, {Signal::U0Tx, true, 164'914'063}};  // bit 1, stop bit
  EXPECT_EQ(signals.changes, expected);
}

// TXFE describes only the FIFO or holding register, while BUSY also covers the shifter. From 10 to
// 20 us both are set: nothing is waiting, yet 'b' is still on the line. Only BUSY going low tells
// the guest that the last stop bit is out.
TEST_F(UartTest, BusyAndTxfeAroundTwoFrames) {
  configure();
  wr(DR, 'a');
  wr(DR, 'b');
  EXPECT_EQ(rd(FR) & (TXFE | BUSY), BUSY);  // 'a' on the line, 'b' waiting
  at(10 * kUs - 1);
  EXPECT_EQ(rd(FR) & (TXFE | BUSY), BUSY);
  at(10 * kUs);
  EXPECT_EQ(rd(FR) & (TXFE | BUSY), TXFE | BUSY);  // 'b' moved to the shifter
  at(20 * kUs - 1);
  EXPECT_EQ(rd(FR) & BUSY, BUSY);
  at(20 * kUs);
  EXPECT_EQ(rd(FR), 0x90u);
  EXPECT_EQ(sent, (std::vector<Sent>{{'a', 10 * kUs}, {'b', 20 * kUs}}));
}

// Where a core taking interrupts stops for the UART: never later than a change of its interrupt
// output (checked by walking every event up to there), and not at bit edges nobody can see.
struct InterruptEventCase {
  const char* name;
  std::uint32_t ctl, im;
  bool watched;      // a GPIO pin interrupt is unmasked somewhere
  bool transmit;     // 'a' written to DR at 0; else 'x' received from the host at 0
  Picos expected;    // next_interrupt_event() at 0
};

class UartInterruptEventTest : public UartTest, public ::testing::WithParamInterface<InterruptEventCase> {};

TEST_P(UartInterruptEventTest, StopsOnlyWhereTheInterruptCanChange) {
  const InterruptEventCase& c = GetParam();
  configure(LCRH_8N1, 1, 0, 5, c.ctl);
  wr(IM, c.im);
  signals.edges_may_interrupt = c.watched;
  if (c.transmit) wr(DR, 'a');
  else uart.host_receive('x', 0, 0);
  const Picos stop = uart.next_interrupt_event();
  EXPECT_EQ(stop, c.expected);
  EXPECT_LE(uart.next_event(), stop);
  const boardsim::IrqLine& line = *uart.irq_output(0);
  const bool before = line.level();
  // Steps through each event before the promised stop and checks that the interrupt line has not
  // moved. The 100 us bound ends the walk in the cases whose stop is kNever.
  for (Picos t = uart.next_event(); t < stop && t < 100 * kUs; t = uart.next_event()) {
    at(t);
    EXPECT_EQ(line.level(), before) << "at " << t;
  }
}

constexpr std::uint32_t kTxIm = 0x20, kRxIm = 0x10, kRtIm = 0x40;
// A stop may come earlier than needed but never later than a change. That is why the loopback and
// masked receive cases expect 10 us although IM is 0 and the line stays low.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartInterruptEventTest,
    ::testing::Values(
        // 'a' = 0x61: the start bit falls at 0, bit 0 rises at 1 us; the frame ends at 10 us.
        InterruptEventCase{"TxEdgesUnseen", CTL_ON, 0, false, true, boardsim::kNever},
        InterruptEventCase{"TxEdgesUnseenTxImAtFrameEnd", CTL_ON, kTxIm, false, true, 10 * kUs},
        InterruptEventCase{"TxEdgesSeenByAGpioInterrupt", CTL_ON, 0, true, true, 1 * kUs},
        InterruptEventCase{"LoopbackAtFrameEnd", CTL_ON | LBE, 0, false, true, 10 * kUs},
        // A received frame starts at 0 and lands in the FIFO at 10 us, not at its start.
        InterruptEventCase{"RxAtFrameEndNotStart", CTL_ON, kRxIm | kRtIm, false, false, 10 * kUs},
        InterruptEventCase{"RxMaskedStillAtFrameEnd", CTL_ON, 0, false, false, 10 * kUs}),
    [](const ::testing::TestParamInfo<InterruptEventCase>& i) { return std::string(i.param.name); });

struct DepthCase {
  std::uint32_t lcrh;
  unsigned depth;
};

std::ostream& operator<<(std::ostream& out, const DepthCase& c) {
  return out << "LCRH " << c.lcrh << " depth " << c.depth;
}

class UartDepthTest : public UartTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(UartDepthTest, TxAcceptsTheShifterPlusTheFifoOrHoldingRegister) {
  configure(GetParam().lcrh);
  // The shifter takes the first character at once, so one more than the depth fits: 17 with FIFOs,
  // 2 without. TXFF must stay clear before each of these writes and be set after the last.
  const unsigned accepted = GetParam().depth + 1;
  for (unsigned i = 0; i < accepted; ++i) {
    EXPECT_EQ(rd(FR) & TXFF, 0u) << "char " << i;
    wr(DR, 'A' + i);
  }
  EXPECT_EQ(rd(FR) & TXFF, TXFF);
  EXPECT_TRUE(log.guest_errors.empty());
  wr(DR, '!');  // discarded
  EXPECT_EQ(log.guest_errors.size(), 1u);
  at(1000 * kUs);
  ASSERT_EQ(sent.size(), accepted);
  // With FIFOs the last character out is 'Q', the 17th from 'A'. Together with the count this
  // shows that the extra '!' was dropped and did not replace a stored character.
  EXPECT_EQ(sent.back().byte, 'A' + accepted - 1);
}

TEST_P(UartDepthTest, RxOverrunLosesTheNewCharacterAndFlagsTheNextOne) {
  configure(GetParam().lcrh);
  const unsigned depth = GetParam().depth;
  // Queues one character more than fits. They land 10 us apart, so with 16 entries the FIFO is
  // full at 160 us and the 17th is lost at 170 us.
  for (unsigned i = 0; i <= depth; ++i) uart.host_receive('a' + i, 0, 0);
  const Picos full = depth * 10 * kUs;
  at(full);
  EXPECT_EQ(rd(FR) & RXFF, RXFF);
  at(full + 10 * kUs - 1);
  EXPECT_EQ(rd(RIS) & OERIS, 0u);
  at(full + 10 * kUs);
  EXPECT_EQ(rd(RIS) & OERIS, OERIS);
  // The overrun shows in RSR at once, with no read of DR, because the lost character will never be
  // read.
  EXPECT_EQ(rd(RSR), 0x8u);
  EXPECT_EQ(rd(DR), 'a') << "the FIFO contents stay valid";
  uart.host_receive('z', 0, now);
  at(full + 30 * kUs);
  std::uint32_t last = 0;
  // The read of 'a' freed one place, so the remaining old characters and 'z' make exactly `depth`
  // reads. The last is 'z' with bit 11 set, marking the loss just before it.
  for (unsigned i = 0; i < depth; ++i) last = rd(DR);
  EXPECT_EQ(last, 0x800u | 'z');
  EXPECT_EQ(rd(FR) & RXFE, RXFE);
}

INSTANTIATE_TEST_SUITE_P(FenOnAndOff, UartDepthTest,
                         ::testing::Values(DepthCase{LCRH_8N1 | FEN, 16}, DepthCase{LCRH_8N1, 1}));

class UartBlockedTest : public UartTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(UartBlockedTest, TransmitsOnlyWhileUartenAndTxeAreSet) {
  configure(LCRH_8N1, 1, 0, 5, GetParam());
  wr(DR, 'x');
  EXPECT_EQ(rd(FR) & (TXFE | BUSY), BUSY) << "the FIFO holds data";
  at(50 * kUs);
  EXPECT_TRUE(signals.changes.empty());
  EXPECT_TRUE(sent.empty());
  // Goes through CTL_OFF because one of the cases already has UARTEN set, and adding TXE directly
  // would change an enabled UART. The waiting 'x' survives and its start bit falls at the moment
  // of enabling, 50 us.
  wr(CTL, CTL_OFF);
  wr(CTL, CTL_ON);
  at(60 * kUs);
  ASSERT_FALSE(signals.changes.empty());
  EXPECT_EQ(signals.changes.front(), (Edge{Signal::U0Tx, false, 50 * kUs}));
  EXPECT_EQ(sent, (std::vector<Sent>{{'x', 60 * kUs}}));
}

INSTANTIATE_TEST_SUITE_P(UartenOrTxeClear, UartBlockedTest, ::testing::Values(CTL_OFF, 0x201u));

TEST_F(UartTest, ClearingUartenFinishesTheCurrentCharacterOnly) {
  configure();
  wr(DR, '1');
  wr(DR, '2');
  at(5 * kUs);
  wr(CTL, CTL_OFF);
  // '1' is in the shifter and runs to its end at 10 us, while '2' stays in the holding register
  // and keeps BUSY set. Enabling again at 30 us sends it, ending at 40 us.
  at(30 * kUs);
  EXPECT_EQ(sent, (std::vector<Sent>{{'1', 10 * kUs}}));
  EXPECT_EQ(rd(FR) & (TXFE | BUSY), BUSY);
  wr(CTL, CTL_ON);
  at(40 * kUs);
  EXPECT_EQ(sent, (std::vector<Sent>{{'1', 10 * kUs}, {'2', 40 * kUs}}));
}

struct ClockChangeCase {
  std::uint32_t cc;
  Picos second_end;
};

std::ostream& operator<<(std::ostream& out, const ClockChangeCase& c) {
  return out << "CC " << c.cc;
}

class UartClockChangeTest : public UartTest,
                            public ::testing::WithParamInterface<ClockChangeCase> {};

TEST_P(UartClockChangeTest, SystemClockBaudFollowsFromTheNextFrame) {
  configure(LCRH_8N1, 1, 0, GetParam().cc);  // 16 MHz: 1 us per bit from either source
  wr(DR, 'p');
  wr(DR, 'q');
  at(5 * kUs);
  // 'p' is half sent and keeps its 1 us bits until 10 us. 'q' takes the new rate: from an 8 MHz
  // system clock its bits last 2 us, so it ends at 30 us, whereas with PIOSC it ends at 20 us.
  clocks.set_sysclk_hz(8'000'000);
  uart.clock_changed(now);
  at(100 * kUs);
  EXPECT_EQ(sent, (std::vector<Sent>{{'p', 10 * kUs}, {'q', GetParam().second_end}}));
}

INSTANTIATE_TEST_SUITE_P(ClockSources, UartClockChangeTest,
                         ::testing::Values(ClockChangeCase{0, 30 * kUs},    // sysclk halves
                                           ClockChangeCase{5, 20 * kUs}));  // PIOSC stays

TEST_F(UartTest, ZeroIbrdIsAGuestErrorAndNothingIsSent) {
  configure(LCRH_8N1, 0, 5);
  EXPECT_TRUE(log.guest_errors.empty());  // latched while stopped: a normal first step
  // The zero divisor is tolerated through the set-up and reported only now, when there is a
  // character to send and no clock to send it with.
  wr(DR, 'z');
  at(100 * kUs);
  EXPECT_TRUE(signals.changes.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(uart.baud(), 0.0);
  expect_guest_line("IBRD");  // the transmitter needs the clock
  wr(LCRH, LCRH_8N1);  // the same format latched again, now on the running UART
  EXPECT_TRUE(RecordingLog::mentions(log.guest_errors, "latched IBRD=0"));
}

TEST_F(UartTest, BreakHoldsTheLineLowAfterTheCurrentCharacter) {
  configure();
  wr(DR, 0xFF);
  at(2 * kUs);
  wr(LCRH, LCRH_8N1 | BRK);
  wr(DR, 'n');  // waits for the end of the break
  at(10 * kUs - 1);
  EXPECT_TRUE(tx_level_at(signals, now));  // stop bit still high
  at(30 * kUs);
  EXPECT_FALSE(tx_level_at(signals, 10 * kUs));
  EXPECT_FALSE(tx_level_at(signals, 30 * kUs));
  // The break began at 10 us, once the stop bit of 0xFF was out. Clearing it at 30 us releases
  // 'n', whose frame starts right then and ends at 40 us.
  wr(LCRH, LCRH_8N1);
  at(45 * kUs);
  EXPECT_EQ(sent, (std::vector<Sent>{{0xFF, 10 * kUs}, {'n', 40 * kUs}}));
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(UartTest, ClearingFenFlushesTheTxFifo) {
  // The UART is disabled, so all three characters wait in the FIFO and the later LCRH change is
  // legal. Clearing FEN discards them, and BUSY drops along with them.
  configure(LCRH_8N1 | FEN, 1, 0, 5, CTL_OFF);
  for (char ch : std::string("abc")) wr(DR, ch);
  EXPECT_EQ(rd(FR) & (TXFE | BUSY), BUSY);
  wr(LCRH, LCRH_8N1);
  EXPECT_EQ(rd(FR), 0x90u);
}

TEST_F(UartTest, TxLevelInterruptFiresWhenTheFifoDrainsThroughTheLevel) {
  configure(LCRH_8N1 | FEN);  // IFLS reset: TX level 1/2 = 8 entries
  EXPECT_EQ(rd(RIS) & TXRIS, 0u);
  for (int i = 0; i < 17; ++i) wr(DR, 'a' + i);  // one on the line, 16 in the FIFO
  at(80 * kUs - 1);                              // seven frames done: 9 entries left
  EXPECT_EQ(rd(RIS) & TXRIS, 0u);
  at(80 * kUs);  // the eighth pop leaves 8
  EXPECT_EQ(rd(RIS) & TXRIS, TXRIS);
  // Clearing the flag does not rearm it while the FIFO keeps draining. By 200 us all 17 characters
  // are out, and the levels from 7 down to 0 raise nothing new.
  wr(ICR, TXRIS);
  EXPECT_EQ(rd(RIS) & TXRIS, 0u);
  at(200 * kUs);
  EXPECT_EQ(rd(RIS) & TXRIS, 0u) << "it fires on the crossing, not on the level";
}

// ---------------------------------------------------------------------------------------------
// Receive

TEST_F(UartTest, HostCharactersLandOneFrameApartNoEarlierThanWhen) {
  configure(LCRH_8N1 | FEN);
  uart.host_receive('a', 0, 3 * kUs);
  uart.host_receive('b', 0, 3 * kUs);
  // Both were given 3 us, which is only the earliest start: 'a' occupies the line from 3 to 13 us
  // and 'b' follows until 23 us. A character counts as pending until its frame has landed.
  EXPECT_EQ(uart.host_rx_pending(), 2u);
  at(13 * kUs - 1);
  EXPECT_EQ(rd(FR) & RXFE, RXFE);
  at(13 * kUs);
  EXPECT_EQ(rd(FR) & RXFE, 0u);
  EXPECT_EQ(uart.host_rx_pending(), 1u);
  at(23 * kUs);
  EXPECT_EQ(uart.host_rx_pending(), 0u);
  EXPECT_EQ(rd(DR), 'a');
  EXPECT_EQ(rd(DR), 'b');
  EXPECT_EQ(rd(FR) & RXFE, RXFE);
}

TEST_F(UartTest, HostCharactersWaitForTheReceiver) {
  configure(LCRH_8N1, 1, 0, 5, 0x101);  // UARTEN, TXE, no RXE
  uart.host_receive('r', 0, 0);
  at(100 * kUs);
  EXPECT_EQ(uart.host_rx_pending(), 1u);
  EXPECT_EQ(rd(FR) & RXFE, RXFE);
  // The character is kept while RXE is clear and starts when the receiver is enabled at 100 us, so
  // it lands a full frame later, at 110 us.
  wr(CTL, CTL_OFF);
  wr(CTL, CTL_ON);
  at(110 * kUs - 1);
  EXPECT_EQ(rd(FR) & RXFE, RXFE);
  at(110 * kUs);
  EXPECT_EQ(rd(DR), 'r');
}

TEST_F(UartTest, ReceivedDataIsMaskedToTheWordLength) {
  configure(0x40);  // 7N1: 9-bit frames
  uart.host_receive(0xFF, 0, 0);
  at(9 * kUs);
  EXPECT_EQ(rd(DR), 0x7Fu);
}

TEST_F(UartTest, ErrorFlagsTravelWithTheCharacter) {
  configure(LCRH_8N1 | FEN);
  uart.host_receive('E', 0x3, 0);  // FE | PE
  uart.host_receive('B', 0x4, 0);  // BE
  at(20 * kUs);
  // RIS gathers the flags of both characters as they land, whereas RSR changes only when DR is
  // read. The flags 0x3 given by the host appear in DR bits 9:8 as 0x300.
  EXPECT_EQ(rd(RIS) & (FERIS | PERIS | BERIS), FERIS | PERIS | BERIS);
  EXPECT_EQ(rd(RSR), 0u) << "RSR shows the status of the character last read";
  EXPECT_EQ(rd(DR), 0x300u | 'E');
  EXPECT_EQ(rd(RSR), 0x3u);
  wr(RSR, 0);  // ECR
  EXPECT_EQ(rd(RSR), 0u);
  EXPECT_EQ(rd(DR), 0x400u | 'B');
  wr(ICR, FERIS | PERIS | BERIS);
  EXPECT_EQ(rd(RIS), 0u);
}

TEST_F(UartTest, RxLevelInterruptFollowsTheFifoLevel) {
  configure(LCRH_8N1 | FEN);  // IFLS reset: RX level 1/2 = 8 entries
  for (int i = 0; i < 8; ++i) uart.host_receive('0' + i, 0, 0);
  at(80 * kUs - 1);
  EXPECT_EQ(rd(RIS) & RXRIS, 0u);
  at(80 * kUs);
  EXPECT_EQ(rd(RIS) & RXRIS, RXRIS);
  EXPECT_EQ(rd(MIS), 0u);
  wr(IM, RXRIS);
  EXPECT_EQ(rd(MIS), RXRIS);
  // One read leaves 7 entries, below the level of 8, and the flag drops without a write to ICR.
  rd(DR);
  EXPECT_EQ(rd(RIS) & RXRIS, 0u);
}

TEST_F(UartTest, HoldingRegisterRaisesRxOnEveryCharacter) {
  configure(LCRH_8N1);
  uart.host_receive('h', 0, 0);
  at(10 * kUs);
  EXPECT_EQ(rd(RIS) & RXRIS, RXRIS);
  // Without FIFOs the depth is 1, so a single character both fills the receiver and raises the
  // interrupt.
  EXPECT_EQ(rd(FR) & (RXFF | RXFE), RXFF);
  rd(DR);
  EXPECT_EQ(rd(RIS) & RXRIS, 0u);
}

TEST_F(UartTest, ReceiveTimeoutAfter32IdleBitPeriods) {
  configure(LCRH_8N1 | FEN);
  uart.host_receive('t', 0, 0);
  // The count starts when the character lands at 10 us, so the time-out is due at 10 + 32 = 42 us.
  // Reading DR then empties the FIFO, which clears the flag and keeps it from returning.
  at(42 * kUs - 1);
  EXPECT_EQ(rd(RIS) & RTRIS, 0u);
  at(42 * kUs);
  EXPECT_EQ(rd(RIS) & RTRIS, RTRIS);
  rd(DR);
  EXPECT_EQ(rd(RIS) & RTRIS, 0u);
  at(200 * kUs);
  EXPECT_EQ(rd(RIS) & RTRIS, 0u);
}

TEST_F(UartTest, LoopbackFeedsTransmittedCharactersToTheReceiver) {
  configure(LCRH_8N1 | FEN, 1, 0, 5, CTL_ON | LBE);
  uart.host_receive('h', 0, 0);
  wr(DR, 'L');
  at(10 * kUs - 1);
  EXPECT_EQ(rd(FR) & RXFE, RXFE);
  at(10 * kUs);
  EXPECT_EQ(rd(DR), 'L');
  // Loopback does not silence the TX line: the frame still produces edges there while the receiver
  // takes 'L' internally.
  EXPECT_FALSE(signals.changes.empty());
  at(100 * kUs);
  EXPECT_EQ(uart.host_rx_pending(), 1u) << "the RX pin is not connected in loopback";
}

}  // namespace
