// Benchmark reference only, never part of the shipped firmware: the speed controller's status
// line formatted the usual library way, by newlib-nano's vsniprintf into a buffer, then sent with
// one UARTwrite of the console. scripts/bench builds it (with --specs=nano.specs) and measures it
// in the board simulator next to the console's own UARTprintf: cycles and instructions per line,
// and the bytes the library adds to the image.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/sysctl.h"

// The speed controller's clock word and pass rate; its console set-up (InitConsole) below.
namespace {

using speed_control::kClockConfig;
using speed_control::kCyclesPerDelayCount;
using speed_control::kPassesPerSecond;

constexpr int kSpeedPercent = 50;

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
