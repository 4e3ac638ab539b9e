// Example: a 16x2 character LCD with an HD44780 controller (a "1602" module) on port B, in 4-bit
// mode, write-only: RS on PB0, E on PB1, D4-D7 on PB4-PB7, RW to GND (the module's D0-D3 stay
// unconnected). The wiring is in diagram.json beside this file. It shows two lines of text and a
// character of its own, a heart, defined in the controller's CGRAM as code 0.
//
// With RW on GND the busy flag cannot be read, so every instruction is followed by a wait longer
// than the controller's execution time (37 us, 1.52 ms for clear and home, at its nominal
// 270 kHz clock), and the power-on initialisation follows the datasheet's "initialisation by
// instruction", which works whatever state the controller woke up in.
//
// On the evaluation board PB6 and PB7 are joined to PD0 and PD1 by 0-ohm resistors (R9, R10):
// leave PD0/PD1 as inputs (their reset state), or remove the resistors. The module runs on 5 V
// (VBUS); it only reads the 3.3 V levels of our pins, which it takes as high (RW is on GND, so it
// never drives the data lines against the chip). Runs from the internal 16 MHz oscillator.
#include <stdint.h>

#include "examples/tm4c123.h"

using namespace tm4c;

namespace {

constexpr uint32_t kRs = bit<0>;                            // PB0: 0 instruction, 1 data
constexpr uint32_t kE = bit<1>;                             // PB1: a transfer is taken when E falls
constexpr uint32_t kData = bit<4> | bit<5> | bit<6> | bit<7>;  // PB4-PB7 = D4-D7
constexpr uint32_t kLcdPins = kRs | kE | kData;

// Instructions (HD44780 instruction table).
constexpr uint8_t kClear = 0x01;
constexpr uint8_t kEntryIncrement = 0x06;            // cursor moves right, display does not shift
constexpr uint8_t kDisplayOn = 0x0C, kDisplayOff = 0x08;  // cursor and blink off
constexpr uint8_t kFunction4Bit2Lines = 0x28;       // DL=0 (4-bit), N=1 (2 lines), F=0 (5x8 dots)
constexpr uint8_t kSetCgram = 0x40, kSetDdram = 0x80;
constexpr uint8_t kLine2 = 0x40;                     // DDRAM address of the second line

constexpr uint32_t kInstructionUs = 50;  // 37 us, with a margin for a slow controller
constexpr uint32_t kClearUs = 2000;      // 1.52 ms

// The heart: eight rows of five dots, top to bottom (bit 4 is the leftmost dot).
constexpr uint8_t kHeart[8] = {0b00000, 0b01010, 0b11111, 0b11111, 0b11111, 0b01110, 0b00100, 0b00000};
constexpr uint8_t kHeartCode = 0;

// One transfer of four bits: D7-D4 and RS set up before E rises, E high for at least 450 ns
// (1 us here), the data held while E falls.
void write_nibble(uint8_t ucNibble, uint32_t ulRs) {
  kGpioB.data(kRs | kData).write(ulRs | (static_cast<uint32_t>(ucNibble) << 4));
  kGpioB.data(kE).write(kE);
  delay_us(1);
  kGpioB.data(kE).write(0);
  delay_us(1);
}

// A byte in 4-bit mode is two transfers, the high nibble first.
void write_byte(uint8_t ucByte, uint32_t ulRs, uint32_t ulWaitUs = kInstructionUs) {
  write_nibble(ucByte >> 4, ulRs);
  write_nibble(ucByte & 0x0F, ulRs);
  delay_us(ulWaitUs);
}

void command(uint8_t ucInstruction) {
  write_byte(ucInstruction, 0, ucInstruction <= 0x03 ? kClearUs : kInstructionUs);
}
void put_char(uint8_t ucCode) { write_byte(ucCode, kRs); }
void put_string(const char* pcText) {
  while (*pcText) put_char(static_cast<uint8_t>(*pcText++));
}

void init_port_b() {
  enable_clock(kRcgcGpio, kPrGpio, kPortB);
  kGpioB.afsel().clear_bits(kLcdPins);  // plain GPIO
  kGpioB.data(kLcdPins).write(0);       // E low before the pins drive: no stray transfer
  kGpioB.dir().set_bits(kLcdPins);
  kGpioB.den().set_bits(kLcdPins);
}

// The datasheet's initialisation for 4-bit mode. The first three transfers are 8-bit function
// sets (only D7-D4 wired, so each is one transfer); whichever mode the controller is in, after
// them it is in 8-bit mode, and the fourth switches it to 4 bits.
void init_lcd() {
  delay_us(50'000);  // more than 40 ms after VDD reaches 2.7 V (15 ms at 4.5 V)
  write_nibble(0x3, 0);
  delay_us(4'500);  // more than 4.1 ms
  write_nibble(0x3, 0);
  delay_us(150);    // more than 100 us
  write_nibble(0x3, 0);
  delay_us(kInstructionUs);
  write_nibble(0x2, 0);  // 4-bit mode from here: every byte is two transfers
  delay_us(kInstructionUs);
  command(kFunction4Bit2Lines);  // the lines and font can only be set now, before anything else
  command(kDisplayOff);
  command(kClear);
  command(kEntryIncrement);
}

void define_heart() {
  command(kSetCgram | (kHeartCode * 8));  // CGRAM: 8 bytes per character
  for (uint8_t ucRow : kHeart) put_char(ucRow);
}

}  // namespace

int main(void) {
  init_port_b();
  init_lcd();
  define_heart();  // leaves the address counter in CGRAM: set a DDRAM address next
  command(kSetDdram | 0x00);
  put_string("Hello, TM4C123!");
  command(kSetDdram | kLine2);
  put_string("4-bit mode ");
  put_char(kHeartCode);
  command(kDisplayOn);
  for (;;) __asm volatile("wfi");  // nothing more to do; no interrupt is enabled
}
