// Example: an echo on UART0 (the console, 115200 8N1) driven by its receive interrupts. The
// handler empties the RX FIFO into a ring buffer whenever the FIFO holds two characters (IFLS
// 1/8) or a character has waited 32 bit times (the receive time-out); the main loop sleeps in WFI
// and sends back what the ring holds, CR as CR LF. A ring that is full drops the newest
// characters and counts them (g_ulDropped); a character received with an error flag is counted in
// g_ulRxErrors and echoed as '?'.
#include <stdint.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/sysctl.h"
#include "examples/uart_echo/uart_regs.h"

extern "C" {
volatile uint32_t g_ulDropped;   // characters the full ring could not take
volatile uint32_t g_ulRxErrors;  // characters that arrived with FE, PE, BE or OE
volatile uint32_t g_ulRxInterrupts;
}

namespace {

// Single producer (the handler), single consumer (the main loop): each index is written by one
// side only, so no lock is needed.
constexpr uint32_t kRingSize = 64;  // a power of two
volatile uint8_t g_pucRing[kRingSize];
volatile uint32_t g_ulHead;  // written by the handler
volatile uint32_t g_ulTail;  // written by the main loop

extern "C" void Uart0Handler() {
  using namespace uart_regs;
  g_ulRxInterrupts = g_ulRxInterrupts + 1;
  kIcr.write(kMis.read());  // the flags seen now; characters that come later raise them again
  while (!(kFr.read() & kRxfe)) {
    const uint32_t ulEntry = kDr.read();
    uint8_t ucByte = static_cast<uint8_t>(ulEntry & kDrData);
    if (ulEntry & ~kDrData) {
      g_ulRxErrors = g_ulRxErrors + 1;
      ucByte = '?';
    }
    const uint32_t ulHead = g_ulHead;
    if (ulHead - g_ulTail == kRingSize) {
      g_ulDropped = g_ulDropped + 1;
      continue;
    }
    g_pucRing[ulHead % kRingSize] = ucByte;
    g_ulHead = ulHead + 1;
  }
}

extern "C" [[noreturn]] __attribute__((naked)) void UnusedHandler() { __asm volatile("1: b 1b"); }

using Handler = void (*)();
constexpr uint32_t kVectors = 16 + 139;
struct VectorTable {
  Handler entries[kVectors];
};
constexpr VectorTable make_vectors() {
  VectorTable t{};
  for (uint32_t i = 2; i < kVectors; ++i) t.entries[i] = UnusedHandler;
  t.entries[16 + uart_regs::kUart0Irq] = Uart0Handler;
  return t;
}
alignas(1024) constexpr VectorTable kVectorTable = make_vectors();

void put(uint8_t ucByte) {
  using namespace uart_regs;
  while (kFr.read() & kTxff) {
  }
  kDr.write(ucByte);
}

void start_receive_interrupts() {
  using namespace uart_regs;
  kVtor.write(reinterpret_cast<uint32_t>(&kVectorTable));
  kIfls.write(kIflsRxEighth | kIflsTxHalf);
  kIcr.write(kRxInt | kRtInt | kErrorInts);
  kIm.write(kRxInt | kRtInt);
  kNvicEn0.write(1u << kUart0Irq);
}

}  // namespace

int main(void) {
  SysCtlClockSet(speed_control::kClockConfig);  // 80 MHz, and the speed controller's console
  InitConsole();
  UARTprintf("UART echo: receive interrupts, a %u-byte ring.\n", kRingSize);
  start_receive_interrupts();
  for (;;) {
    // Sleep unless the handler left something: the check and the WFI with interrupts masked, so a
    // character that lands between them still wakes the core.
    __asm volatile("cpsid i" ::: "memory");
    if (g_ulHead == g_ulTail) __asm volatile("wfi");
    __asm volatile("cpsie i" ::: "memory");
    while (g_ulTail != g_ulHead) {
      const uint8_t ucByte = g_pucRing[g_ulTail % kRingSize];
      g_ulTail = g_ulTail + 1;
      put(ucByte);
      if (ucByte == '\r') put('\n');
    }
  }
}
