// UART3-7 and UART1's second pin pair on the board, driven from the host (no guest code): the
// clock gate, the pin mux (AFSEL, DEN, PCTL) putting the TX line on its pin, the host side of the
// receiver, and the interrupt reaching the UART's NVIC input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kRcgcGpio = 0x400F'E608, kRcgcUart = 0x400F'E618;
constexpr std::uint32_t kAfsel = 0x420, kDen = 0x51C, kPctl = 0x52C;
constexpr std::uint32_t kDr = 0x000, kFr = 0x018, kIbrd = 0x024, kFbrd = 0x028, kLcrh = 0x02C, kCtl = 0x030,
                        kIm = 0x038, kMis = 0x040, kCc = 0xFC8;

struct UartPin {
  int uart;
  std::uint32_t base;
  char port;
  std::uint32_t port_base;
  int tx_pin;
  std::uint32_t code;
  unsigned irq;
};

// The register sheet's table of UARTs: base, TX pin with its PCTL code, NVIC input.
constexpr UartPin kUartPins[] = {
    {1, 0x4000'D000, 'C', 0x4000'6000, 5, 2, 6},  {2, 0x4000'E000, 'D', 0x4000'7000, 7, 1, 33},
    {3, 0x4000'F000, 'C', 0x4000'6000, 7, 1, 59}, {4, 0x4001'0000, 'C', 0x4000'6000, 5, 1, 60},
    {5, 0x4001'1000, 'E', 0x4002'4000, 5, 1, 61}, {6, 0x4001'2000, 'D', 0x4000'7000, 5, 1, 62},
    {7, 0x4001'3000, 'E', 0x4002'4000, 1, 1, 63},
};

// 1 Mbit/s from PIOSC: one bit per microsecond.
void bring_up(BoardHarness& h, const UartPin& u) {
  ASSERT_TRUE(h.write(kRcgcUart, *h.read(kRcgcUart) | 1u << u.uart));
  ASSERT_TRUE(h.write(kRcgcGpio, *h.read(kRcgcGpio) | 1u << (u.port - 'A')));
  h.step(kUs);
  const std::uint32_t bit = 1u << u.tx_pin;
  ASSERT_TRUE(h.write(u.port_base + kAfsel, *h.read(u.port_base + kAfsel) | bit));
  ASSERT_TRUE(h.write(u.port_base + kDen, *h.read(u.port_base + kDen) | bit));
  const std::uint32_t pctl = *h.read(u.port_base + kPctl) & ~(0xFu << (4 * u.tx_pin));
  ASSERT_TRUE(h.write(u.port_base + kPctl, pctl | (u.code << (4 * u.tx_pin))));
  ASSERT_TRUE(h.write(u.base + kIbrd, 1));
  ASSERT_TRUE(h.write(u.base + kFbrd, 0));
  ASSERT_TRUE(h.write(u.base + kLcrh, 0x70));  // 8N1, FIFOs
  ASSERT_TRUE(h.write(u.base + kCc, 5));
  ASSERT_TRUE(h.write(u.base + kCtl, 0x301));
}

TEST(UartOnTheBoard, EachUartDrivesItsTxPinThroughTheMux) {
  for (const UartPin& u : kUartPins) {
    SCOPED_TRACE("UART" + std::to_string(u.uart));
    BoardHarness h;
    EXPECT_FALSE(h.read(u.base)) << "gated at reset";
    bring_up(h, u);
    // PD7 is locked: its AFSEL and DEN need the unlock sequence; the other pins follow at once.
    if (u.port == 'D' && u.tx_pin == 7) continue;
    const GpioPort& port = h.board().gpio(u.port);
    EXPECT_TRUE(port.pin_level(u.tx_pin)) << "idle high";
    std::vector<std::uint8_t> sent;
    h.board().set_uart_listener(u.uart, [&sent](std::uint8_t byte, Picos) { sent.push_back(byte); });
    ASSERT_TRUE(h.write(u.base + kDr, 0xF0));  // start bit, four 0 bits, four 1 bits, stop
    h.step(kUs / 2);
    EXPECT_FALSE(port.pin_level(u.tx_pin)) << "start bit";
    h.step(4 * kUs);
    EXPECT_FALSE(port.pin_level(u.tx_pin)) << "bit 3";
    h.step(kUs);
    EXPECT_TRUE(port.pin_level(u.tx_pin)) << "bit 4";
    h.step(5 * kUs);
    EXPECT_EQ(sent, std::vector<std::uint8_t>{0xF0});
    EXPECT_EQ(*h.read(u.base + kFr) & 0x88u, 0x80u) << "TXFE, not BUSY";
  }
}

TEST(UartOnTheBoard, HostCharactersRaiseTheUartsInterruptLine) {
  for (const UartPin& u : kUartPins) {
    SCOPED_TRACE("UART" + std::to_string(u.uart));
    BoardHarness h;
    bring_up(h, u);
    ASSERT_TRUE(h.write(u.base + kIm, 1u << 6));  // RTIM: one character is below the RX level
    h.board().uart_receive(u.uart, 'k');
    h.step(10 * kUs + 31 * kUs);
    EXPECT_FALSE(h.irq(u.irq));
    h.step(2 * kUs);
    EXPECT_TRUE(h.irq(u.irq)) << "receive time-out, 32 bit periods after the character";
    EXPECT_EQ(*h.read(u.base + kMis), 1u << 6);
    EXPECT_EQ(*h.read(u.base + kDr), std::uint32_t{'k'});
    EXPECT_FALSE(h.irq(u.irq)) << "read empty";
    for (const std::string& line : h.log.guest)  // PD7's locked bits are GPIOD's
      EXPECT_NE(line.rfind("uart", 0), 0u) << line;
  }
}

// PC5 carries U1Tx with code 2 and U4Tx with code 1: only the selected UART reaches the pin.
TEST(UartOnTheBoard, OnePinTwoUartsThePctlCodeChooses) {
  BoardHarness h;
  bring_up(h, kUartPins[0]);  // UART1 on PC5 (code 2)
  bring_up(h, kUartPins[3]);  // UART4 on PC5 (code 1): selected last
  const GpioPort& portc = h.board().gpio('C');
  ASSERT_TRUE(h.write(0x4000'D000 + kDr, 0x00));  // UART1: low for 9 bits
  h.step(3 * kUs);
  EXPECT_TRUE(portc.pin_level(5)) << "UART1 is not on the pin";
  ASSERT_TRUE(h.write(0x4001'0000 + kDr, 0x00));
  h.step(kUs);
  EXPECT_FALSE(portc.pin_level(5)) << "UART4 is";
}

}  // namespace
}  // namespace boardsim::testing
