// The console over the real drivers, against the recording register file: what reaches the UART's
// registers when the console is set up, and when its set-up cannot take effect.
#include <gtest/gtest.h>

#include "console/uartstdio.h"
#include "tests/host/register_file.h"

namespace {

using fake::registers;

constexpr uint32_t kUart0 = 0x4000C000;
constexpr uint32_t kUart0Dr = kUart0 + 0x000;
constexpr uint32_t kUart0Ctl = kUart0 + 0x030;
constexpr uint32_t kPpUart = 0x400FE318;
constexpr uint32_t kUartEnable = 1u << 0;

bool in_uart0(uint32_t address) { return address >= kUart0 && address < kUart0 + 0x1000; }

class ConsoleOnRegisters : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_registers();
    registers().values[kPpUart] = 0xFF;
    registers().values[kUart0Ctl] = 0x300;  // reset: TXE and RXE set, UART stopped
  }
  static std::size_t uart0_writes() {
    std::size_t n = 0;
    for (const fake::Access& a : registers().log) n += a.write && in_uart0(a.address) ? 1 : 0;
    return n;
  }
};

TEST_F(ConsoleOnRegisters, ABaudRateOfZeroLeavesTheUartAloneAndPrintsNothing) {
  UARTStdioConfig(0, 0, 16000000);
  EXPECT_EQ(uart0_writes(), 0u);
  EXPECT_EQ(registers().writes_to(0x400FE618).size(), 0u) << "UART clock gate untouched";
  UARTprintf("ADC ->\n");
  EXPECT_TRUE(registers().writes_to(kUart0Dr).empty()) << "bytes queued on a UART that never runs";
  EXPECT_EQ(registers().value(kUart0Ctl) & kUartEnable, 0u);
}

TEST_F(ConsoleOnRegisters, AWorkingBaudRateEnablesTheUartThenPrints) {
  UARTStdioConfig(0, 115200, 16000000);
  EXPECT_EQ(registers().value(kUart0 + 0x024), 8u);  // IBRD
  EXPECT_EQ(registers().value(kUart0 + 0x028), 44u);  // FBRD
  EXPECT_NE(registers().value(kUart0Ctl) & kUartEnable, 0u);
  UARTprintf("A\n");
  const auto dr = registers().writes_to(kUart0Dr);
  ASSERT_EQ(dr.size(), 3u);
  EXPECT_EQ(dr[0].value, uint32_t{'A'});
  EXPECT_EQ(dr[1].value, uint32_t{'\r'});
  EXPECT_EQ(dr[2].value, uint32_t{'\n'});
}

}  // namespace
