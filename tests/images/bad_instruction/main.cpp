// Test image: the speed controller's own set-up and passes, until one pass executes an undefined
// instruction. The instruction is the firmware's, not an injection, so the fault follows exactly
// the path a corrupted code word would take on the chip: usage fault, escalated to hard fault
// (no configurable fault is enabled), FaultISR parks the core, the PWM keeps its last width.
//
// Where it happens comes from two words in .data, patched in the ELF by the test before each run:
// the pass (1 = the first after the set-up) and how many delay counts (3 cycles each) of that
// pass's delay run first. 0 counts: right after the status line went into the transmit FIFO,
// while it is still on the wire.

// The application's set-up functions (InitConsole, enableADC, readADC, enablePWM) and constants,
// compiled from its own source so this image cannot drift from it; its main is renamed away.
#define main speed_control_main
#include "app/single_ended.cpp"
#undef main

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
      if (before != 0) SysCtlDelay(before < counts ? before : counts);  // 0 counts would mean 2^32
      ExecuteUndefined();
    }
    SysCtlDelay(counts);
  }
}
