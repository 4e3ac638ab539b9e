// UART driver: baud divisors, line control and polled FIFO access.
#include "drivers/uart.h"

#include "drivers/reg.h"

namespace {

using hw::at;

// Register offsets inside a UART's block.
constexpr std::uint32_t DR = 0x000;
constexpr std::uint32_t FR = 0x018;
constexpr std::uint32_t IBRD = 0x024;
constexpr std::uint32_t FBRD = 0x028;
constexpr std::uint32_t LCRH = 0x02C;
constexpr std::uint32_t CTL = 0x030;
constexpr std::uint32_t CC = 0xFC8;

constexpr std::uint32_t FR_TXFF = hw::bit<5>;
constexpr std::uint32_t FR_RXFE = hw::bit<4>;
constexpr std::uint32_t FR_BUSY = hw::bit<3>;
constexpr std::uint32_t LCRH_FEN = hw::bit<4>;
constexpr std::uint32_t CTL_RXE = hw::bit<9>;
constexpr std::uint32_t CTL_TXE = hw::bit<8>;
constexpr std::uint32_t CTL_HSE = hw::bit<5>;
constexpr std::uint32_t CTL_UARTEN = hw::bit<0>;
constexpr std::uint32_t DR_DATA_AND_ERRORS = 0xFFF;

// The documented way to change a live UART: stop it, let the last character go out, and turn
// the FIFOs off (which empties the transmit FIFO).
void disable(std::uint32_t base) {
  while (at(base, FR).any(FR_BUSY)) {
  }
  at(base, LCRH).clear_bits(LCRH_FEN);
  at(base, CTL).clear_bits(CTL_UARTEN | CTL_TXE | CTL_RXE);
}

}  // namespace

extern "C" {

void UARTClockSourceSet(std::uint32_t ui32Base, std::uint32_t ui32Source) {
  at(ui32Base, CC).write(ui32Source);
}

void UARTConfigSetExpClk(std::uint32_t ui32Base, std::uint32_t ui32UARTClk, std::uint32_t ui32Baud,
                         std::uint32_t ui32Config) {
  // Beyond clock/16 the UART must sample at 8x: the divisor is then that of half the baud rate.
  const bool high_speed = ui32Baud > ui32UARTClk / 16;
  const std::uint32_t baud = high_speed ? ui32Baud / 2 : ui32Baud;
  if (baud == 0) return;  // no divisor exists for it

  disable(ui32Base);
  if (high_speed) {
    at(ui32Base, CTL).set_bits(CTL_HSE);
  } else {
    at(ui32Base, CTL).clear_bits(CTL_HSE);
  }

  // Divisor in 1/64ths, rounded: (8 * clock / baud + 1) / 2; 8 * 80 MHz still fits in 32 bits.
  const std::uint32_t divisor = ((8 * ui32UARTClk) / baud + 1) / 2;
  at(ui32Base, IBRD).write(divisor >> 6);
  at(ui32Base, FBRD).write(divisor & 63);
  at(ui32Base, LCRH).write(ui32Config);  // latches the divisors too
  UARTEnable(ui32Base);
}

void UARTEnable(std::uint32_t ui32Base) {
  at(ui32Base, LCRH).set_bits(LCRH_FEN);
  at(ui32Base, CTL).set_bits(CTL_UARTEN | CTL_TXE | CTL_RXE);
}

void UARTCharPut(std::uint32_t ui32Base, unsigned char ucData) {
  while (at(ui32Base, FR).any(FR_TXFF)) {
  }
  at(ui32Base, DR).write(ucData);
}

std::int32_t UARTCharGet(std::uint32_t ui32Base) {
  while (at(ui32Base, FR).any(FR_RXFE)) {
  }
  return static_cast<std::int32_t>(at(ui32Base, DR).read() & DR_DATA_AND_ERRORS);
}

}  // extern "C"
