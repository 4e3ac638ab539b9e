// Every UART's receiver on its RX pin through the pin mux (AFSEL, DEN, PCTL), on the board: frames
// put on the pin from outside the chip (the host driving the pin bit by bit, as a part or another
// chip would) and a diagram's wire from one UART's TX pin to an RX pin (another UART's or its own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parts/diagram.h"
#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kRcgcGpio = 0x400F'E608, kRcgcUart = 0x400F'E618;
constexpr std::uint32_t kAfsel = 0x420, kDen = 0x51C, kPctl = 0x52C;
constexpr std::uint32_t kDr = 0x000, kFr = 0x018, kIbrd = 0x024, kFbrd = 0x028, kLcrh = 0x02C, kCtl = 0x030,
                        kCc = 0xFC8;
constexpr std::uint32_t kRxfe = 1u << 4;

struct RxPin {
  int uart;
  std::uint32_t base;
  char port;
  std::uint32_t port_base;
  int pin;
  std::uint32_t code;
};

// The register sheet's pin mux for the receive inputs.
constexpr RxPin kRxPins[] = {
    {0, 0x4000'C000, 'A', 0x4000'4000, 0, 1}, {1, 0x4000'D000, 'B', 0x4000'5000, 0, 1},
    {1, 0x4000'D000, 'C', 0x4000'6000, 4, 2}, {2, 0x4000'E000, 'D', 0x4000'7000, 6, 1},
    {3, 0x4000'F000, 'C', 0x4000'6000, 6, 1}, {4, 0x4001'0000, 'C', 0x4000'6000, 4, 1},
    {5, 0x4001'1000, 'E', 0x4002'4000, 4, 1}, {6, 0x4001'2000, 'D', 0x4000'7000, 4, 1},
    {7, 0x4001'3000, 'E', 0x4002'4000, 0, 1},
};

void write(BoardHarness& h, std::uint32_t address, std::uint32_t value) {
  ASSERT_TRUE(h.write(address, value)) << std::hex << address;
}

void set_bits(BoardHarness& h, std::uint32_t address, std::uint32_t bits) {
  write(h, address, h.read(address).value_or(0) | bits);
}

// 1 Mbit/s from PIOSC (one bit per microsecond), 8N1 with FIFOs.
void bring_up_uart(BoardHarness& h, int uart, std::uint32_t base) {
  set_bits(h, kRcgcUart, 1u << uart);
  h.step(kUs);
  write(h, base + kIbrd, 1);
  write(h, base + kFbrd, 0);
  write(h, base + kLcrh, 0x70);
  write(h, base + kCc, 5);
  write(h, base + kCtl, 0x301);
}

// The pin takes the function `code` (AFSEL, DEN, PCTL).
void route(BoardHarness& h, char port, std::uint32_t port_base, int pin, std::uint32_t code) {
  set_bits(h, kRcgcGpio, 1u << (port - 'A'));
  h.step(kUs);
  const std::uint32_t pctl = h.read(port_base + kPctl).value_or(0) & ~(0xFu << (4 * pin));
  write(h, port_base + kPctl, pctl | (code << (4 * pin)));
  set_bits(h, port_base + kAfsel, 1u << pin);
  set_bits(h, port_base + kDen, 1u << pin);
}

std::string received(BoardHarness& h, std::uint32_t base) {
  std::string got;
  for (int n = 0; n < 64 && !(h.read(base + kFr).value_or(kRxfe) & kRxfe); ++n)
    got += static_cast<char>(h.read(base + kDr).value_or(0) & 0xFF);
  return got;
}

// An 8N1 frame driven on the pin from outside, one bit per microsecond: start, data LSB first, stop.
void drive_frame(BoardHarness& h, char port, int pin, std::uint8_t byte) {
  std::vector<bool> slots{false};
  for (int i = 0; i < 8; ++i) slots.push_back((byte >> i) & 1);
  slots.push_back(true);
  for (const bool level : slots) {
    h.board().drive_pin(port, pin, level, "the test");
    h.step(kUs);
  }
}

TEST(UartRxPinOnTheBoard, EachUartReceivesFromItsRxPinThroughTheMux) {
  for (const RxPin& r : kRxPins) {
    SCOPED_TRACE("UART" + std::to_string(r.uart) + " on P" + r.port + std::to_string(r.pin));
    BoardHarness h;
    bring_up_uart(h, r.uart, r.base);
    h.board().drive_pin(r.port, r.pin, true, "the test");
    route(h, r.port, r.port_base, r.pin, r.code);
    h.step(5 * kUs);
    for (const char ch : std::string("Ok")) drive_frame(h, r.port, r.pin, static_cast<std::uint8_t>(ch));
    h.step(5 * kUs);
    EXPECT_EQ(received(h, r.base), "Ok");
    EXPECT_TRUE(h.board().pin_level(r.port, r.pin)) << "the port does not drive its RX pin";
    // Another PCTL code takes the pin away from the receiver: frames on it reach nothing.
    write(h, r.port_base + kPctl, h.read(r.port_base + kPctl).value_or(0) & ~(0xFu << (4 * r.pin)));
    drive_frame(h, r.port, r.pin, 'x');
    h.step(5 * kUs);
    EXPECT_EQ(received(h, r.base), "");
    EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
  }
}

// An RX pin with nothing on it, no pull: the receiver sees an idle line (no break from the
// floating 0), and a pin pulled low by a part is a break once.
TEST(UartRxPinOnTheBoard, AnUnconnectedRxPinIsIdleAndOneHeldLowIsABreak) {
  BoardHarness h;
  bring_up_uart(h, 1, 0x4000'D000);
  route(h, 'B', 0x4000'5000, 0, 1);
  h.step(100 * kUs);
  EXPECT_EQ(h.read(0x4000'D000 + kFr).value_or(0) & kRxfe, kRxfe);
  h.board().drive_pin('B', 0, false, "the test");
  h.step(100 * kUs);
  EXPECT_EQ(h.read(0x4000'D000 + kDr).value_or(0), 0x500u) << "NUL with BE and FE";
  EXPECT_EQ(h.read(0x4000'D000 + kFr).value_or(0) & kRxfe, kRxfe) << "one per break";
}

BoardOptions with_diagram(const std::string& json) {
  BoardOptions o;
  o.diagram = parse_diagram(json, "test.json");
  return o;
}

// A wire on the board's nets from a UART's TX pin to an RX pin: UART1's PB1 to UART2's PD6 or to
// UART1's own PB0, UART3's PC7 to UART1's PB0 (a receiver the bus advances before the sender).
// What the sender sends arrives whole at the other end.
TEST(UartRxPinOnTheBoard, ADiagramWireCarriesOneUartsTxToAnRxPin) {
  struct End {
    int uart;
    std::uint32_t base;
    char port;
    std::uint32_t port_base;
    int pin;
  };
  constexpr End kUart1Tx{1, 0x4000'D000, 'B', 0x4000'5000, 1}, kUart1Rx{1, 0x4000'D000, 'B', 0x4000'5000, 0},
      kUart2Rx{2, 0x4000'E000, 'D', 0x4000'7000, 6}, kUart3Tx{3, 0x4000'F000, 'C', 0x4000'6000, 7};
  const struct {
    const char* name;
    const char* wire;
    End tx, rx;
  } cases[] = {{"UART1 to UART2", R"(["board:PB1", "board:PD6"])", kUart1Tx, kUart2Rx},
               {"UART1 to itself", R"(["board:PB1", "board:PB0"])", kUart1Tx, kUart1Rx},
               {"UART3 to UART1", R"(["board:PC7", "board:PB0"])", kUart3Tx, kUart1Rx}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardHarness h(with_diagram(std::string(R"({"parts": [], "connections": [)") + c.wire + "]}"));
    bring_up_uart(h, c.tx.uart, c.tx.base);
    if (c.rx.uart != c.tx.uart) bring_up_uart(h, c.rx.uart, c.rx.base);
    route(h, c.tx.port, c.tx.port_base, c.tx.pin, 1);
    route(h, c.rx.port, c.rx.port_base, c.rx.pin, 1);
    h.step(5 * kUs);
    const std::string text("Hi!\0\xFF", 5);
    for (const char ch : text) write(h, c.tx.base + kDr, static_cast<std::uint8_t>(ch));
    h.step(static_cast<Picos>(text.size() + 2) * 10 * kUs);
    EXPECT_EQ(received(h, c.rx.base), text);
    EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
  }
}

// A part on a UART's TX pin sees every bit edge at its time: an LED on PA1 (UART0's TX) follows
// each frame UART0 sends, edge by edge, one bit period (1 us) apart, with or without a further
// access between the frames (the frames go out back to back from the FIFO).
TEST(UartRxPinOnTheBoard, ALedOnTheTxPinSeesEveryEdgeAtItsTime) {
  BoardHarness h(with_diagram(R"({"parts": [{"type": "wokwi-led", "id": "led1", "attrs": {"color": "red"}}],
                                   "connections": [["board:PA1", "led1:A"], ["led1:C", "board:GND"]]})"));
  const PinQuery* led = h.board().watch_led("led1");
  ASSERT_NE(led, nullptr);
  bring_up_uart(h, 0, 0x4000'C000);
  route(h, 'A', 0x4000'4000, 1, 1);
  h.step(5 * kUs);
  const Picos start = h.board().now();
  // 'U' (0x55) toggles at every bit; 0x0F has one edge in the data and one at the stop bit.
  write(h, 0x4000'C000 + kDr, 'U');
  write(h, 0x4000'C000 + kDr, 0x0F);
  const Picos sent = h.board().now();
  h.step(25 * kUs);
  std::vector<Picos> expected;
  for (int bit = 0; bit <= 9; ++bit) expected.push_back(start + bit * kUs);  // start bit .. stop bit
  const Picos second = start + 10 * kUs;  // the next frame follows the stop bit
  for (const int bit : {0, 1, 5, 9}) expected.push_back(second + bit * kUs);  // low, high at D0, low at D4, stop
  std::vector<Picos> seen;
  for (auto t = led->next_change_after(start > 0 ? start - 1 : 0); t && *t <= h.board().now(); t = led->next_change_after(*t))
    seen.push_back(*t);
  ASSERT_LT(sent - start, kUs) << "both characters written within the first bit";
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(led->level_at(h.board().now())) << "the line idles high: the LED is lit";
}

}  // namespace
}  // namespace boardsim::testing
