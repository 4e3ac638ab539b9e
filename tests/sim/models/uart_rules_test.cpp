// The UART against the datasheet's rules: the register sheet's table for each of UART0-7, the
// FIFO-level interrupt thresholds (IFLS x FIFO level), the transmit interrupt's crossing and EOT
// meanings, the receive time-out's timing, the error bits, 9-bit address matching, loopback,
// break, the interrupt line and hostile register writes. The UART is driven alone, at 1 bit per
// microsecond (PIOSC, IBRD=1, FBRD=0): an 8N1 frame takes 10 us.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/uart.h"
#include "support/fakes.h"
#include "support/register_table.h"

namespace boardsim {
namespace {

using fakes::FakeClockTree;
using fakes::IrqChange;
using fakes::RecordingIrqSink;
using fakes::RecordingLog;
using fakes::RecordingSignalSink;

constexpr Picos kUs = 1'000'000;
constexpr Picos kFrame = 10 * kUs;  // 8N1 at 1 us per bit

enum : std::uint32_t {
  DR = 0x000, RSR = 0x004, FR = 0x018, IBRD = 0x024, FBRD = 0x028, LCRH = 0x02C, CTL = 0x030,
  IFLS = 0x034, IM = 0x038, RIS = 0x03C, MIS = 0x040, ICR = 0x044, ADDR9 = 0x0A4, AMASK9 = 0x0A8,
  CC = 0xFC8,
};
enum : std::uint32_t {
  NINEBIT = 1u << 12, OE = 1u << 10, BE = 1u << 9, PE = 1u << 8, FE = 1u << 7, RT = 1u << 6,
  TX = 1u << 5, RX = 1u << 4,
};
enum : std::uint32_t { LCRH_8N1 = 0x60, FEN = 0x10, PEN = 0x02, EPS = 0x04, SPS = 0x80, BRK = 0x01 };
enum : std::uint32_t { UARTEN = 0x001, TXE = 0x100, RXE = 0x200, LBE = 0x080, EOT = 0x010 };
constexpr std::uint32_t kOn = UARTEN | TXE | RXE;

class UartRules : public ::testing::Test {
 protected:
  UartRules() {
    uart.irq_output(0)->connect(&nvic, 5);
    uart.set_tx_listener([this](std::uint8_t byte, Picos) { sent.push_back(byte); });
  }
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
  // The documented order: disable, divisors, LCRH, clock source, enable.
  void configure(std::uint32_t lcrh = LCRH_8N1 | FEN, std::uint32_t ctl = kOn) {
    wr(CTL, ctl & ~UARTEN);
    wr(IBRD, 1);
    wr(FBRD, 0);
    wr(LCRH, lcrh);
    wr(CC, 5);
    wr(CTL, ctl);
  }
  bool ris(std::uint32_t bit) { return (rd(RIS) & bit) != 0; }
  // Host characters `count` x 'a'.., arriving back to back from `now`.
  void receive(unsigned count) {
    for (unsigned i = 0; i < count; ++i) uart.host_receive(static_cast<std::uint8_t>('a' + i), 0, now);
  }

  FakeClockTree clocks{80'000'000};
  RecordingLog log;
  RecordingSignalSink signals;
  RecordingIrqSink nvic;
  Uart uart{0, clocks, log, signals};
  std::vector<std::uint8_t> sent;
  Picos now = 0;
};

// ---------------------------------------------------------------------------------------------
// Registers

// ECR is RSR's write alias at the same offset (RsrIsClearedByAnyWriteToEcr below).
TEST(UartRegisters, EveryUartHasTheSheetsRegistersWithTheirResetValues) {
  for (int index = 0; index < 8; ++index) {
    FakeClockTree clocks;
    RecordingLog log;
    RecordingSignalSink signals;
    Uart uart(index, clocks, log, signals);
    SCOPED_TRACE("UART" + std::to_string(index));
    testing::expect_registers_as_in_sheet(uart, uart.registers(), sheet::kUart0, {"ECR"});
    EXPECT_TRUE(log.guest_errors.empty());
    EXPECT_TRUE(log.unimplemented_features.empty());
  }
}

TEST_F(UartRules, ReadOnlyRegistersIgnoreWritesWithAGuestError) {
  for (const std::uint32_t offset : {std::uint32_t{FR}, std::uint32_t{RIS}, std::uint32_t{MIS}, 0xFC0u /* PP */, 0xFE0u /* PeriphID0 */}) {
    const std::uint32_t before = rd(offset);
    log.guest_errors.clear();
    wr(offset, 0xFFFF'FFFF);
    EXPECT_EQ(rd(offset), before) << offset;
    EXPECT_EQ(log.guest_errors.size(), 1u) << offset;
  }
}

TEST_F(UartRules, IcrIsWriteOnlyAndClearsTheRawBitsItNames) {
  configure();
  uart.host_receive('x', Uart::kFraming | Uart::kParity, 0);
  at(kFrame);
  ASSERT_EQ(rd(RIS) & (FE | PE), FE | PE);
  wr(ICR, FE);
  EXPECT_EQ(rd(RIS) & (FE | PE), PE);
  EXPECT_EQ(rd(ICR), 0u);
  EXPECT_TRUE(log.guest_errors.empty());
}

// ---------------------------------------------------------------------------------------------
// FIFO-level interrupts: the IFLS codes 0-4 give 2, 4, 8, 12, 14 of 16 entries.

struct LevelCase {
  std::uint32_t code;
  unsigned level;
};
constexpr LevelCase kLevels[] = {{0, 2}, {1, 4}, {2, 8}, {3, 12}, {4, 14}};

TEST_F(UartRules, RxInterruptIsSetAtOrAboveTheRxLevelForEveryCode) {
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE("RXIFLSEL " + std::to_string(c.code));
    configure();
    wr(IFLS, c.code << 3);
    while (!(rd(FR) & 0x10)) rd(DR);
    wr(ICR, 0x7F0);
    receive(c.level);
    at(now + (c.level - 1) * kFrame);
    EXPECT_FALSE(ris(RX)) << "one entry below the level";
    at(now + kFrame);
    EXPECT_TRUE(ris(RX)) << "at the level";
    rd(DR);
    EXPECT_FALSE(ris(RX)) << "a read takes the FIFO below the level";
  }
}

// With the transmitter off the FIFO fills to 16; once on, one entry leaves per frame (the first at
// once): the level after pop k is 15 - k. TXRIS is set by the pop that brings it to the level.
TEST_F(UartRules, TxInterruptIsSetWhenTheFifoDrainsThroughTheTxLevelForEveryCode) {
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE("TXIFLSEL " + std::to_string(c.code));
    configure(LCRH_8N1 | FEN, UARTEN | RXE);  // transmitter off
    wr(IFLS, c.code);
    wr(ICR, TX);
    for (int i = 0; i < 16; ++i) wr(DR, 'A' + i);
    EXPECT_FALSE(ris(TX)) << "a full FIFO";
    const Picos start = now;
    wr(CTL, kOn);
    const Picos crossing = start + (15 - c.level) * kFrame;
    if (crossing > start) {
      at(crossing - 1);
      EXPECT_FALSE(ris(TX)) << "still above the level";
    }
    at(crossing);
    EXPECT_TRUE(ris(TX)) << "drained to " << c.level;
    wr(DR, 'z');
    wr(DR, 'z');
    EXPECT_FALSE(ris(TX)) << "writes lift the FIFO above the level";
    at(now + 17 * kFrame);  // drain
  }
}

TEST_F(UartRules, EnablingTheTxInterruptOnAnEmptyFifoDoesNotSetIt) {
  configure();
  wr(IM, TX);
  EXPECT_FALSE(ris(TX));
  EXPECT_TRUE(nvic.changes.empty());
}

TEST_F(UartRules, ReservedLevelCodesAreAGuestErrorAndActAs7Eighths) {
  configure();
  wr(IFLS, (5u << 3) | 6u);
  EXPECT_EQ(log.guest_errors.size(), 1u);
  receive(14);
  at(13 * kFrame);
  EXPECT_FALSE(ris(RX));
  at(14 * kFrame);
  EXPECT_TRUE(ris(RX));
}

TEST_F(UartRules, WithoutFifosOneCharacterRaisesRxAndAnEmptyHoldingRegisterRaisesTx) {
  configure(LCRH_8N1);
  receive(1);
  at(kFrame);
  EXPECT_TRUE(ris(RX));
  wr(DR, 'a');  // the shifter takes it at once: the holding register is empty again
  EXPECT_TRUE(ris(TX));
  wr(DR, 'b');  // waits in the holding register
  EXPECT_FALSE(ris(TX));
  at(2 * kFrame);
  EXPECT_TRUE(ris(TX)) << "'b' moved to the shifter";
}

TEST_F(UartRules, EndOfTransmissionRaisesTxOnlyWhenTheLastStopBitIsSent) {
  configure(LCRH_8N1 | FEN, kOn | EOT);
  const Picos start = now;
  wr(DR, 'a');
  wr(DR, 'b');
  at(start + kFrame);
  EXPECT_FALSE(ris(TX)) << "'b' is still on the line";
  at(start + 2 * kFrame - 1);
  EXPECT_FALSE(ris(TX));
  at(start + 2 * kFrame);
  EXPECT_TRUE(ris(TX));
  wr(DR, 'c');
  EXPECT_FALSE(ris(TX)) << "a write makes the transmitter busy again";
}

// ---------------------------------------------------------------------------------------------
// Receive time-out: 32 bit periods (32 us here) without a new character, data in the FIFO.

TEST_F(UartRules, ReceiveTimeoutComes32BitPeriodsAfterTheLastCharacter) {
  configure();
  receive(3);  // below the RX level: only the time-out tells the guest
  const Picos landed = now + 3 * kFrame;
  at(landed + 32 * kUs - 1);
  EXPECT_FALSE(ris(RT));
  at(landed + 32 * kUs);
  EXPECT_TRUE(ris(RT));
  EXPECT_FALSE(ris(RX));
}

TEST_F(UartRules, AReadThatLeavesDataRestartsTheTimeoutAndAReadToEmptyClearsIt) {
  configure();
  receive(2);
  at(2 * kFrame + 10 * kUs);
  rd(DR);
  const Picos read_at = now;
  at(read_at + 32 * kUs - 1);
  EXPECT_FALSE(ris(RT)) << "the count restarted at the read";
  at(read_at + 32 * kUs);
  EXPECT_TRUE(ris(RT));
  rd(DR);
  EXPECT_FALSE(ris(RT)) << "read empty";
  at(now + 100 * kUs);
  EXPECT_FALSE(ris(RT)) << "no time-out with an empty FIFO";
}

TEST_F(UartRules, AnEmptyFifoNeverTimesOut) {
  configure();
  at(1000 * kUs);
  EXPECT_FALSE(ris(RT));
  EXPECT_EQ(uart.next_event(), kNever);
}

// ---------------------------------------------------------------------------------------------
// Error bits: per character in DR 11:8, sticky in RSR until ECR, raw flags in RIS.

struct ErrorCase {
  std::uint8_t flags;
  std::uint32_t dr_bits, rsr_bits, ris_bits;
};

TEST_F(UartRules, ErrorBitsTravelWithTheCharacterIntoDrRsrAndRis) {
  const ErrorCase cases[] = {{Uart::kFraming, 0x100, 0x1, FE},
                             {Uart::kParity, 0x200, 0x2, PE},
                             {Uart::kBreak, 0x400, 0x4, BE},
                             {Uart::kOverrun, 0x800, 0x8, OE},
                             {Uart::kFraming | Uart::kParity, 0x300, 0x3, FE | PE}};
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    configure();
    wr(RSR, 0);
    wr(ICR, 0x7F0);
    uart.host_receive('q', c.flags, now);
    at(now + kFrame);
    EXPECT_EQ(rd(RIS) & (FE | PE | BE | OE), c.ris_bits) << "raised as the character enters the FIFO";
    // RSR takes a character's flags as it is read; OE at once (the lost character is not read).
    EXPECT_EQ(rd(RSR), c.rsr_bits & 0x8u);
    EXPECT_EQ(rd(DR), c.dr_bits | 'q');
    EXPECT_EQ(rd(RSR), c.rsr_bits);
  }
}

TEST_F(UartRules, RsrIsClearedByAnyWriteToEcr) {
  configure();
  uart.host_receive('q', Uart::kFraming | Uart::kBreak, now);
  at(kFrame);
  rd(DR);
  ASSERT_EQ(rd(RSR), 0x5u);
  wr(RSR, 0x00);  // ECR: the value does not matter
  EXPECT_EQ(rd(RSR), 0u);
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(UartRules, OverrunLosesTheNewCharacterRaisesOeAndMarksTheNextStoredOne) {
  configure();
  receive(17);
  at(17 * kFrame);
  EXPECT_TRUE(ris(OE));
  EXPECT_EQ(rd(DR), std::uint32_t{'a'}) << "the FIFO's contents stay valid";
  uart.host_receive('!', 0, now);
  at(now + kFrame);
  for (int i = 0; i < 15; ++i) rd(DR);
  EXPECT_EQ(rd(DR), 0x800u | '!');
}

// ---------------------------------------------------------------------------------------------
// 9-bit address mode

struct AddressCase {
  std::uint32_t own, mask;
  std::uint8_t received;
  bool matches;
};

TEST_F(UartRules, AddressMatchesUnderTheMaskAndLetsTheFollowingDataIn) {
  const AddressCase cases[] = {{0x42, 0xFF, 0x42, true},  {0x42, 0xFF, 0x43, false},
                               {0x40, 0xF0, 0x4C, true},  {0x40, 0xF0, 0x50, false},
                               {0x00, 0x00, 0xA5, true},  {0x81, 0x81, 0xFF, true}};
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.own) + "/" + std::to_string(c.mask) + " <- " + std::to_string(c.received));
    configure();
    wr(ADDR9, 0);
    wr(ADDR9, 0x8000 | c.own);
    wr(AMASK9, c.mask);
    wr(ICR, NINEBIT);
    uart.host_receive_9bit(0x100 | c.received, now);
    uart.host_receive_9bit(0x055, now);  // data for the addressed node
    at(now + 2 * 11 * kUs);              // 1 + 8 + ninth bit + 1
    EXPECT_EQ(ris(NINEBIT), c.matches);
    if (c.matches) {
      EXPECT_EQ(rd(DR), c.received) << "the address is stored";
      EXPECT_EQ(rd(DR), 0x55u);
    }
    EXPECT_TRUE(rd(FR) & 0x10) << "nothing else stored";
  }
}

TEST_F(UartRules, DataForAnotherNodeIsDroppedUntilOurAddressComes) {
  configure();
  wr(ADDR9, 0x8000 | 0x10);
  uart.host_receive_9bit(0x111, now);  // another node
  uart.host_receive_9bit(0x0AA, now);
  uart.host_receive_9bit(0x110, now);  // us
  uart.host_receive_9bit(0x0BB, now);
  at(4 * 11 * kUs);
  EXPECT_EQ(rd(DR), 0x10u);
  EXPECT_EQ(rd(DR), 0xBBu);
  EXPECT_TRUE(rd(FR) & 0x10);
}

// The ninth bit is sent where the parity bit goes: stick parity with EPS=0 marks an address.
TEST_F(UartRules, LoopbackCarriesTheNinthBitAsAnAddressMark) {
  configure(LCRH_8N1 | FEN | PEN | SPS, kOn | LBE);
  wr(ADDR9, 0x8000 | 0x33);
  wr(DR, 0x33);                      // address
  at(11 * kUs);
  wr(CTL, kOn & ~UARTEN);
  wr(LCRH, LCRH_8N1 | FEN | PEN | SPS | EPS);
  wr(CTL, kOn | LBE);
  wr(DR, 0x44);                      // data
  at(now + 11 * kUs);
  EXPECT_TRUE(ris(NINEBIT));
  EXPECT_EQ(rd(DR), 0x33u);
  EXPECT_EQ(rd(DR), 0x44u);
}

// ---------------------------------------------------------------------------------------------
// Loopback and break

TEST_F(UartRules, LoopbackReceivesWhatIsSentAndHostCharactersWait) {
  configure(LCRH_8N1 | FEN, kOn | LBE);
  uart.host_receive('h', 0, now);
  wr(DR, 'L');
  at(kFrame);
  EXPECT_EQ(rd(DR), std::uint32_t{'L'});
  EXPECT_EQ(uart.host_rx_pending(), 1u);
  EXPECT_EQ(sent, std::vector<std::uint8_t>{'L'});
}

TEST_F(UartRules, BreakHoldsTxLowAndInLoopbackArrivesAsABreakCharacterOnce) {
  configure(LCRH_8N1 | FEN, kOn | LBE);
  wr(LCRH, LCRH_8N1 | FEN | BRK);
  ASSERT_FALSE(signals.changes.empty());
  EXPECT_FALSE(signals.changes.back().level) << "TX held low";
  at(kFrame - 1);
  EXPECT_FALSE(ris(BE));
  at(kFrame);
  EXPECT_TRUE(ris(BE)) << "low for a whole frame";
  at(5 * kFrame);
  wr(LCRH, LCRH_8N1 | FEN);
  EXPECT_TRUE(signals.changes.back().level);
  EXPECT_EQ(rd(DR), 0x400u);
  EXPECT_TRUE(rd(FR) & 0x10) << "one break character";
}

TEST_F(UartRules, BreakWaitsForTheCharacterOnTheLine) {
  configure();
  wr(DR, 0xFF);
  at(3 * kUs);
  wr(LCRH, LCRH_8N1 | FEN | BRK);
  EXPECT_TRUE(signals.changes.back().level) << "data bits of 0xFF still on the line";
  at(kFrame);
  EXPECT_FALSE(signals.changes.back().level);
  EXPECT_EQ(signals.changes.back().when, kFrame);
}

// ---------------------------------------------------------------------------------------------
// The interrupt line

TEST_F(UartRules, TheLineFollowsRisAndImAtTheEventsTime) {
  configure();
  wr(IFLS, 0);  // RX at 2
  wr(IM, RX | RT);
  receive(2);
  at(100 * kUs);
  ASSERT_EQ(nvic.changes.size(), 1u);
  EXPECT_EQ(nvic.changes[0], (IrqChange{5, true, 2 * kFrame})) << "raised when the second character landed";
  EXPECT_EQ(rd(MIS), RX | RT) << "the time-out came 32 us after the second character";
  rd(DR);
  rd(DR);
  EXPECT_EQ(nvic.changes.back(), (IrqChange{5, false, 100 * kUs}));
  wr(IM, 0);
  uart.host_receive('x', Uart::kFraming, now);
  at(now + kFrame);
  EXPECT_FALSE(nvic.changes.back().level) << "FE is masked";
  wr(IM, FE);
  EXPECT_TRUE(nvic.changes.back().level) << "unmasking a raised flag";
  wr(ICR, FE);
  EXPECT_FALSE(nvic.changes.back().level);
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST_F(UartRules, ZeroDivisorOnAnEnabledUartIsAGuestErrorAndNothingHangs) {
  configure();
  wr(CTL, kOn & ~UARTEN);
  wr(IBRD, 0);
  wr(LCRH, LCRH_8N1 | FEN);
  wr(CTL, kOn);
  wr(LCRH, LCRH_8N1 | FEN);  // latched again on the enabled UART
  for (int i = 0; i < 100; ++i) wr(DR, 'x');
  uart.host_receive('y', 0, now);
  at(kPicosPerSecond);
  EXPECT_FALSE(log.guest_errors.empty());
  EXPECT_EQ(uart.next_event(), kNever) << "no baud clock: no events";
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(rd(FR) & 0x20) << "TX FIFO full, the rest discarded";
}

// Every offset, value and width the bus can carry: bounded, never fatal.
TEST_F(UartRules, AnyWriteToAnyOffsetIsHandled) {
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1'103'515'245u + 12'345u; };
  for (int i = 0; i < 20'000; ++i) {
    const unsigned size = 1u << (next() % 3);
    const std::uint32_t offset = (next() % 0x1000) & ~(size - 1);
    std::uint32_t value = next();
    if (next() % 4 == 0) {
      EXPECT_TRUE(uart.read(offset, size, now, value));
    } else {
      EXPECT_TRUE(uart.write(offset, size, value, now));
    }
    if (i % 64 == 0) uart.host_receive(static_cast<std::uint8_t>(value), 0, now);
    at(now + (next() % 50) * kUs);
  }
  EXPECT_LE(uart.host_rx_pending(), 20'000u / 64 + 1);
}

}  // namespace
}  // namespace boardsim
