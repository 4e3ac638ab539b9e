// The compute benchmark on QEMU's mps2-an386 (a Cortex-M4 board): the checksum is printed on its
// first UART, an ARM CMSDK APB UART at 0x40004000, and the run ends with the semihosting exit call
// (QEMU started with `-semihosting-config enable=on,target=native`).
#include "bench/compute/board.h"

namespace {

constexpr uint32_t kUartBase = 0x4000'4000u;
constexpr uint32_t kData = 0x000, kState = 0x004, kCtrl = 0x008, kBaudDiv = 0x010;
constexpr uint32_t kStateTxFull = 1u << 0;
constexpr uint32_t kCtrlTxEnable = 1u << 0;

volatile uint32_t& uart(uint32_t offset) { return *reinterpret_cast<volatile uint32_t*>(kUartBase + offset); }

void put(char c) {
  while (uart(kState) & kStateTxFull) {
  }
  uart(kData) = static_cast<uint8_t>(c);
}

void put(const char* s) {
  while (*s) put(*s++);
}

void put_hex(uint32_t v) {
  for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 0xF]);
}

void put_decimal(uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) put(digits[--n]);
}

}  // namespace

namespace compute_board {

void report(uint32_t rounds, uint32_t checksum) {
  uart(kBaudDiv) = 16;  // the smallest divisor the UART takes
  uart(kCtrl) = kCtrlTxEnable;
  put("compute: rounds ");
  put_decimal(rounds);
  put(" checksum 0x");
  put_hex(checksum);
  put("\n");
}

// SYS_EXIT (0x18) with ADP_Stopped_ApplicationExit: QEMU ends with status 0.
void finish() {
  register uint32_t operation __asm("r0") = 0x18;
  register uint32_t reason __asm("r1") = 0x20026;
  __asm volatile("bkpt 0xab" : : "r"(operation), "r"(reason) : "memory");
  for (;;) {
  }
}

}  // namespace compute_board
