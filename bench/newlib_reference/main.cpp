// Benchmark reference only, never part of the shipped firmware: the speed controller's status
// line formatted the usual library way, by newlib-nano's vsniprintf into a buffer, then sent with
// one UARTwrite of the console. scripts/bench builds it (with --specs=nano.specs) and measures it
// in the board simulator next to the console's own UARTprintf: cycles and instructions per line,
// and the bytes the library adds to the image.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "console/uartstdio.h"
#include "drivers/gpio.h"
#include "drivers/sysctl.h"
#include "drivers/uart.h"

namespace {

constexpr uint32_t kClockConfig = SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ |
                                  SYSCTL_OSC_MAIN;
constexpr uint32_t kConsoleBaud = 115200;
constexpr uint32_t kConsoleClockHz = 16000000;
constexpr uint32_t kPassesPerSecond = 4;
constexpr uint32_t kCyclesPerDelayCount = 3;
constexpr int kSpeedPercent = 50;

void InitConsole() {
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
  GPIOPinConfigure(GPIO_PA0_U0RX);
  GPIOPinConfigure(GPIO_PA1_U0TX);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
  UARTClockSourceSet(UART0_BASE, UART_CLOCK_PIOSC);
  GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
  UARTStdioConfig(0, kConsoleBaud, kConsoleClockHz);
}

}  // namespace

extern "C" {

// The library's string formatter needs a heap only to grow a buffer it allocated itself; with a
// caller's fixed buffer it never asks, so there is none to give.
void* _sbrk(ptrdiff_t) { return reinterpret_cast<void*>(-1); }

// What is measured: format into a buffer, then one write of the result.
__attribute__((noinline)) int ReferencePrintf(const char* pcFormat, ...) {
  char pcBuf[32];
  va_list vaArgP;
  va_start(vaArgP, pcFormat);
  const int iLength = vsniprintf(pcBuf, sizeof pcBuf, pcFormat, vaArgP);
  va_end(vaArgP);
  if (iLength > 0) UARTwrite(pcBuf, static_cast<uint32_t>(iLength));
  return iLength;
}
}

// The application's rhythm: one status line per quarter second, so each starts on an empty FIFO.
int main(void) {
  SysCtlClockSet(kClockConfig);
  InitConsole();
  for (;;) {
    ReferencePrintf("Speed = %3d%%\r", kSpeedPercent);
    SysCtlDelay(SysCtlClockGet() / (kPassesPerSecond * kCyclesPerDelayCount));
  }
}
