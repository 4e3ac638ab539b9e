// The UART's receiver fed from its RX pin's level (Uart::rx_pin_changed), against the datasheet's
// frame format and sampling rules: a start bit is a falling edge on an idle line, validated at its
// middle; each data bit (LSB first), the parity bit and the stop bit are sampled at their middle
// at the receiver's own baud rate; the character enters the FIFO at the middle of the stop bit;
// a 0 stop bit is a framing error; a line held low for a whole frame is one break character.
// The frames are built here as pin edges from the frame format (start 0, data LSB first, parity,
// stop 1s), at a bit period of the sender's own, not through our transmitter. The receiver runs
// at 1 bit per microsecond (PIOSC, IBRD=1, FBRD=0).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/uart.h"
#include "support/fakes.h"

namespace boardsim {
namespace {

using fakes::FakeClockTree;
using fakes::RecordingIrqSink;
using fakes::RecordingLog;
using fakes::RecordingSignalSink;

constexpr Picos kUs = 1'000'000;

enum : std::uint32_t {
  DR = 0x000, RSR = 0x004, FR = 0x018, IBRD = 0x024, FBRD = 0x028, LCRH = 0x02C, CTL = 0x030,
  RIS = 0x03C, ICR = 0x044, ADDR9 = 0x0A4, AMASK9 = 0x0A8, CC = 0xFC8,
};
enum : std::uint32_t { NINEBIT = 1u << 12, OE = 1u << 10, BE = 1u << 9, PE = 1u << 8, FE = 1u << 7, RX = 1u << 4 };
enum : std::uint32_t { FEN = 0x10, STP2 = 0x08, PEN = 0x02, EPS = 0x04, SPS = 0x80 };
constexpr std::uint32_t wlen(unsigned bits) { return (bits - 5) << 5; }
enum : std::uint32_t { UARTEN = 0x001, TXE = 0x100, RXE = 0x200, LBE = 0x080 };
constexpr std::uint32_t kOn = UARTEN | TXE | RXE;
constexpr std::uint32_t kRxfe = 1u << 4;
constexpr std::uint32_t kDrFe = 0x100, kDrPe = 0x200, kDrBe = 0x400, kDrOe = 0x800;

// A frame on the wire as the sender puts it there: the level of each bit slot, in order.
struct WireFrame {
  std::vector<bool> slots;
};
// parity: 'N' none, 'E' even, 'O' odd, 'M' always 1, 'S' always 0, '!' even's bit inverted.
WireFrame frame(std::uint32_t data, unsigned bits, char parity, unsigned stops) {
  WireFrame f;
  f.slots.push_back(false);
  for (unsigned i = 0; i < bits; ++i) f.slots.push_back((data >> i) & 1);
  const bool odd_ones = std::popcount(data & ((1u << bits) - 1)) & 1;
  switch (parity) {
    case 'E': f.slots.push_back(odd_ones); break;
    case '!': f.slots.push_back(!odd_ones); break;
    case 'O': f.slots.push_back(!odd_ones); break;
    case 'M': f.slots.push_back(true); break;
    case 'S': f.slots.push_back(false); break;
    default: break;
  }
  for (unsigned i = 0; i < stops; ++i) f.slots.push_back(true);
  return f;
}

class UartRxPin : public ::testing::Test {
 protected:
  UartRxPin() { uart.irq_output(0)->connect(&nvic, 5); }
  std::uint32_t rd(std::uint32_t offset) {
    std::uint32_t value = 0xDEAD'BEEF;
    EXPECT_TRUE(uart.read(offset, 4, now, value));
    return value;
  }
  void wr(std::uint32_t offset, std::uint32_t value) { EXPECT_TRUE(uart.write(offset, 4, value, now)); }
  void at(Picos t) {
    now = t;
    uart.advance_to(t);
  }
  void configure(std::uint32_t lcrh, std::uint32_t ctl = kOn) {
    wr(CTL, 0);
    wr(IBRD, 1);
    wr(FBRD, 0);
    wr(LCRH, lcrh);
    wr(CC, 5);
    wr(CTL, ctl);
  }
  // The pin's level from `t` on (only changes are edges).
  void pin(bool level, Picos t) { uart.rx_pin_changed(level, t); }
  // Puts the frame's slots on the pin from `start`, `bit` each; returns the end of its last slot.
  Picos send(const WireFrame& f, Picos start, Picos bit) {
    for (std::size_t k = 0; k < f.slots.size(); ++k) pin(f.slots[k], start + static_cast<Picos>(k) * bit);
    return start + static_cast<Picos>(f.slots.size()) * bit;
  }

  FakeClockTree clocks{80'000'000};
  RecordingLog log;
  RecordingSignalSink signals;
  RecordingIrqSink nvic;
  Uart uart{1, clocks, log, signals};
  Picos now = 0;
};

struct FrameCase {
  const char* name;
  std::uint32_t lcrh;
  std::uint32_t data;
  unsigned bits;
  char parity;
  unsigned stops;
  Picos sender_bit;  // the sender's bit period
  std::uint32_t dr;  // DR as read: data and error bits
  std::uint32_t ris;
};

TEST_F(UartRxPin, FramesFromThePinAreSampledAtEachBitsMiddle) {
  const FrameCase cases[] = {
      {"8N1", wlen(8), 0x55, 8, 'N', 1, kUs, 0x55, RX},
      {"8N1 all ones", wlen(8), 0xFF, 8, 'N', 1, kUs, 0xFF, RX},
      {"8N1 all zeros with its stop bit: no break", wlen(8), 0x00, 8, 'N', 1, kUs, 0x00, RX},
      {"7E1", wlen(7) | PEN | EPS, 0x41, 7, 'E', 1, kUs, 0x41, RX},
      {"7O1", wlen(7) | PEN, 0x41, 7, 'O', 1, kUs, 0x41, RX},
      {"8O1", wlen(8) | PEN, 0xA7, 8, 'O', 1, kUs, 0xA7, RX},
      {"5N1", wlen(5), 0x15, 5, 'N', 1, kUs, 0x15, RX},
      {"6E1", wlen(6) | PEN | EPS, 0x2B, 6, 'E', 1, kUs, 0x2B, RX},
      {"stick 1 (SPS, EPS=0) received as 1", wlen(8) | PEN | SPS, 0x12, 8, 'M', 1, kUs, 0x12, RX},
      {"stick 0 (SPS, EPS=1) received as 0", wlen(8) | PEN | SPS | EPS, 0x12, 8, 'S', 1, kUs, 0x12, RX},
      {"stick 1 expected, 0 sent: parity error", wlen(8) | PEN | SPS, 0x12, 8, 'S', 1, kUs, 0x12 | kDrPe, RX | PE},
      {"stick 0 expected, 1 sent: parity error", wlen(8) | PEN | SPS | EPS, 0x12, 8, 'M', 1, kUs, 0x12 | kDrPe, RX | PE},
      {"even expected, wrong bit: parity error", wlen(8) | PEN | EPS, 0x34, 8, '!', 1, kUs, 0x34 | kDrPe, RX | PE},
      {"odd expected, even sent: parity error", wlen(7) | PEN, 0x41, 7, 'E', 1, kUs, 0x41 | kDrPe, RX | PE},
      {"8N2 (the receiver checks the first stop bit)", wlen(8) | STP2, 0xC3, 8, 'N', 2, kUs, 0xC3, RX},
      {"8N1 sender into an 8N2 receiver", wlen(8) | STP2, 0x3C, 8, 'N', 1, kUs, 0x3C, RX},
      {"sender 3% slow: still inside each bit", wlen(8), 0x96, 8, 'N', 1, kUs * 103 / 100, 0x96, RX},
      {"sender 3% fast", wlen(8), 0x69, 8, 'N', 1, kUs * 97 / 100, 0x69, RX},
      // 1.25 us bits (a 20% slower sender) of 0x3F: the samples at 1.5 .. 8.5 us fall in the
      // sender's slots 1, 2, 2, 3, 4, 5, 6 (at its start), 6: d0..d5, all 1; the stop sample at
      // 9.5 us in slot 7, the sender's d6 = 0.
      {"mismatched baud: framing error", wlen(8), 0x3F, 8, 'N', 1, kUs * 5 / 4, 0xFF | kDrFe, RX | FE},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    now += 100 * kUs;
    configure(c.lcrh);
    wr(ICR, 0x17F0);
    wr(RSR, 0);
    const Picos end = send(frame(c.data, c.bits, c.parity, c.stops), now + 3 * kUs, c.sender_bit);
    at(end + 20 * kUs);
    EXPECT_EQ(rd(RIS) & (RX | PE | FE | BE | OE), c.ris);
    EXPECT_EQ(rd(DR), c.dr);
    EXPECT_EQ(rd(FR) & kRxfe, kRxfe) << "one character per frame";
    EXPECT_TRUE(log.guest_errors.empty()) << log.guest_errors.front();
  }
}

// The character enters the FIFO (and RXRIS rises, the line with it) at the stop bit's middle:
// 1 + data + parity slots and half a bit after the start edge.
TEST_F(UartRxPin, TheCharacterArrivesAtTheStopBitsMiddle) {
  const struct {
    const char* name;
    std::uint32_t lcrh;
    unsigned slots_before_stop;
    char parity;
  } cases[] = {{"8N1", wlen(8), 9, 'N'}, {"8E1", wlen(8) | PEN | EPS, 10, 'E'}, {"5N2", wlen(5) | STP2, 6, 'N'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now += 100 * kUs;
    configure(c.lcrh);
    wr(0x038, RX);  // IM
    nvic.changes.clear();
    const Picos start = now + kUs;
    // 0x55/0x15: a change at every bit, so the last edge (the stop bit's) comes before its middle.
    send(frame(c.slots_before_stop == 6 ? 0x15 : 0x55, c.slots_before_stop == 6 ? 5 : 8, c.parity, 1), start, kUs);
    const Picos middle = start + c.slots_before_stop * kUs + kUs / 2;
    at(middle - 1);
    EXPECT_EQ(rd(FR) & kRxfe, kRxfe) << "nothing before the stop bit's middle";
    at(middle + 5 * kUs);
    ASSERT_EQ(nvic.changes.size(), 1u);
    EXPECT_EQ(nvic.changes[0], (fakes::IrqChange{5, true, middle}));
    rd(DR);
    wr(CTL, 0);
  }
}

TEST_F(UartRxPin, BackToBackFramesAreEachResynchronisedOnTheirStartEdge) {
  configure(wlen(8) | FEN);
  const std::string text = "Hello";
  Picos t = 2 * kUs;
  for (const char ch : text) t = send(frame(static_cast<std::uint8_t>(ch), 8, 'N', 1), t, kUs * 102 / 100);
  at(t + 5 * kUs);
  std::string got;
  while (!(rd(FR) & kRxfe)) got += static_cast<char>(rd(DR) & 0xFF);
  EXPECT_EQ(got, text);
}

TEST_F(UartRxPin, ALineHeldLowForAWholeFrameIsOneBreakCharacter) {
  configure(wlen(8) | FEN);
  pin(false, 10 * kUs);
  at(60 * kUs);  // low for 50 frames' worth
  EXPECT_EQ(rd(RIS) & (BE | FE), BE | FE);
  EXPECT_EQ(rd(DR), std::uint32_t{kDrBe | kDrFe});
  EXPECT_EQ(rd(FR) & kRxfe, kRxfe) << "one NUL however long the break lasts";
  EXPECT_EQ(rd(RSR) & 0x5u, 0x5u) << "BE and FE in RSR too";
  // After the line returns high, the next start edge is a character again.
  pin(true, 61 * kUs);
  send(frame('k', 8, 'N', 1), 70 * kUs, kUs);
  at(90 * kUs);
  EXPECT_EQ(rd(DR), std::uint32_t{'k'});
}

// Low through the stop bit's middle but high again before the frame's end: a framing error, not a
// break (the break needs the line low for the whole frame, start to stop).
TEST_F(UartRxPin, LowThroughTheStopBitButNotTheWholeFrameIsAFramingError) {
  configure(wlen(8) | FEN);
  pin(false, 10 * kUs);
  pin(true, 10 * kUs + 9 * kUs + kUs * 3 / 4);  // after the stop sample at 9.5 us, before 10 us
  at(40 * kUs);
  EXPECT_EQ(rd(RIS) & (BE | FE), FE);
  EXPECT_EQ(rd(DR), std::uint32_t{kDrFe});
  EXPECT_EQ(rd(FR) & kRxfe, kRxfe);
}

TEST_F(UartRxPin, AGlitchShorterThanHalfABitIsNoStartBit) {
  configure(wlen(8) | FEN);
  pin(false, 10 * kUs);
  pin(true, 10 * kUs + 300'000);  // 0.3 us low
  at(30 * kUs);
  EXPECT_EQ(rd(FR) & kRxfe, kRxfe);
  EXPECT_EQ(rd(RIS) & (RX | FE | BE), 0u);
  send(frame('g', 8, 'N', 1), 31 * kUs, kUs);
  at(50 * kUs);
  EXPECT_EQ(rd(DR), std::uint32_t{'g'}) << "the receiver is idle again after the glitch";
}

TEST_F(UartRxPin, AFrameArrivingWithTheFifoFullIsAnOverrun) {
  const struct {
    const char* name;
    std::uint32_t lcrh;
    unsigned depth;
  } cases[] = {{"FIFO, 16 deep", wlen(8) | FEN, 16}, {"holding register", wlen(8), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now += 100 * kUs;
    configure(c.lcrh);
    wr(ICR, 0x17F0);
    wr(RSR, 0);
    Picos t = now + 2 * kUs;
    for (unsigned i = 0; i <= c.depth; ++i) t = send(frame('A' + i, 8, 'N', 1), t, kUs);
    at(t + kUs);
    EXPECT_EQ(rd(RIS) & OE, OE);
    EXPECT_EQ(rd(RSR) & 0x8u, 0x8u);
    for (unsigned i = 0; i < c.depth; ++i) EXPECT_EQ(rd(DR), 'A' + i) << "the stored ones stay valid";
    EXPECT_EQ(rd(FR) & kRxfe, kRxfe) << "the one that found the FIFO full is lost";
    send(frame('z', 8, 'N', 1), t + 2 * kUs, kUs);
    at(t + 20 * kUs);
    EXPECT_EQ(rd(DR), std::uint32_t{kDrOe | 'z'}) << "the next stored character carries OE";
  }
}

TEST_F(UartRxPin, NineBitModeTakesTheNinthBitAsTheAddressMark) {
  configure(wlen(8) | FEN);
  wr(CTL, 0);
  wr(ADDR9, 0x8000 | 0x42);
  wr(AMASK9, 0xFF);
  wr(CTL, kOn);
  Picos t = 2 * kUs;
  t = send(frame(0x17, 8, 'S', 1), t, kUs);  // data for nobody yet: dropped
  t = send(frame(0x42, 8, 'M', 1), t, kUs);  // our address
  t = send(frame(0x99, 8, 'S', 1), t, kUs);  // data for us
  at(t + kUs);
  EXPECT_EQ(rd(RIS) & NINEBIT, NINEBIT);
  EXPECT_EQ(rd(DR), 0x42u);
  EXPECT_EQ(rd(DR), 0x99u) << "no parity check in 9-bit mode";
  EXPECT_EQ(rd(FR) & kRxfe, kRxfe);
}

// Where the pin does not feed the receiver: disabled (UARTEN or RXE clear), loopback (the
// receiver hears its own TX), or no baud clock.
TEST_F(UartRxPin, ThePinIsIgnoredWhileTheReceiverCannotHearIt) {
  const struct {
    const char* name;
    std::uint32_t ctl;
    std::uint32_t ibrd;
  } cases[] = {{"UARTEN clear", TXE | RXE, 1}, {"RXE clear", UARTEN | TXE, 1}, {"loopback", kOn | LBE, 1},
               {"IBRD 0", kOn, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now += 100 * kUs;
    wr(CTL, 0);
    wr(IBRD, c.ibrd);
    wr(LCRH, wlen(8) | FEN);
    wr(CTL, c.ctl);
    send(frame('x', 8, 'N', 1), now + kUs, kUs);
    at(now + 40 * kUs);
    EXPECT_EQ(rd(FR) & kRxfe, kRxfe);
    wr(CTL, 0);
  }
}

// One line, two sources: a host character on the line makes the pin wait (its start edge then is
// not heard), and a host character queued while a pin frame runs follows it.
TEST_F(UartRxPin, HostCharactersAndPinFramesShareTheLineWithoutMixing) {
  configure(wlen(8) | FEN);
  uart.host_receive('h', 0, 2 * kUs);            // on the line 2 .. 12 us
  send(frame('p', 8, 'N', 1), 3 * kUs, kUs);     // starts under the host frame: not heard
  send(frame('q', 8, 'N', 1), 20 * kUs, kUs);    // a free line: heard
  uart.host_receive('i', 0, 21 * kUs);           // waits for the pin frame
  at(60 * kUs);
  std::string got;
  while (!(rd(FR) & kRxfe)) got += static_cast<char>(rd(DR) & 0xFF);
  EXPECT_EQ(got, "hqi");
}

}  // namespace
}  // namespace boardsim
