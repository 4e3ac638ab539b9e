// Test image: the speed controller's own set-up and passes, until one pass executes an undefined
// instruction. The instruction is the firmware's, not an injection, so the fault follows exactly
// the path a corrupted code word would take on the chip: usage fault, escalated to hard fault
// (no configurable fault is enabled), FaultISR parks the core, the PWM keeps its last width.
//
// Where it happens comes from two words in .data, patched in the ELF by the test before each run:
// the pass (1 = the first after the set-up) and how many delay counts (3 cycles each) of that
// pass's delay run first. 0 counts: right after the status line went into the transmit FIFO,
// while it is still on the wire.

// The application's own clock word and set-up routines (InitConsole, enableADC, readADC,
// enablePWM), linked from its module, so this image cannot drift from it.
#include <stdint.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/pwm.h"
#include "drivers/sysctl.h"

using speed_control::kClockConfig;
using speed_control::kCyclesPerDelayCount;
using speed_control::kPassesPerSecond;
using speed_control::kTicksPerPercent;

extern "C" {
// Plain names, so the test finds them in the symbol table.
volatile uint32_t g_ui32FaultPass __asm__("g_ui32FaultPass") = 2;
volatile uint32_t g_ui32FaultDelayCounts __asm__("g_ui32FaultDelayCounts") = 1000;

// An architecturally undefined encoding: the core must not execute past it.
[[noreturn]] __attribute__((naked, noinline)) void ExecuteUndefined() { __asm volatile("udf #0"); }
}

int main(void) {
  SysCtlClockSet(kClockConfig);
  InitConsole();
  enableADC();
  enablePWM(readADC());

  for (uint32_t pass = 1;; pass++) {
    const uint32_t speed = readADC();
    PWMPulseWidthSet(PWM0_BASE, PWM_OUT_2, speed);
    UARTprintf("Speed = %3d%%\r", speed / kTicksPerPercent);
    const uint32_t counts = SysCtlClockGet() / (kPassesPerSecond * kCyclesPerDelayCount);
    if (pass == g_ui32FaultPass) {
      const uint32_t before = g_ui32FaultDelayCounts;
      SysCtlDelay(before < counts ? before : counts);
      ExecuteUndefined();
    }
    SysCtlDelay(counts);
  }
}
