// Example: watchdog 0 rescuing a program that hangs. The program prints why the chip last reset
// (RESC), starts the watchdog with a 0.5 s time-out and reset enabled, feeds it three times, then
// "hangs" in a loop that no longer feeds it. The watchdog's first time-out raises its interrupt
// (not enabled here), its second, 0.5 s later with the first still unserviced, resets the chip;
// the program starts again and reports the watchdog as the cause. Runs at 80 MHz with the speed
// controller's console (UART0, 115200 baud): watchdog 0 counts the system clock.
#include <stdint.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/sysctl.h"
#include "examples/tm4c123.h"

using namespace tm4c;

namespace {

constexpr uint32_t kSystemHz = 80'000'000;
constexpr uint32_t kTimeoutTicks = kSystemHz / 2;  // 0.5 s to the first time-out, 1 s to the reset
constexpr uint32_t kFeeds = 3;

struct Cause {
  uint32_t ulBit;
  const char* pcName;
};
constexpr Cause kCauses[] = {{kRescPor, "power-on"},  {kRescExt, "reset pin"},  {kRescBor, "brown-out"},
                             {kRescWdt0, "watchdog 0"}, {kRescWdt1, "watchdog 1"}, {kRescSw, "software"},
                             {kRescMoscFail, "main oscillator failure"}};

// RESC's bits add up over resets until software clears them: read them once, then clear them, so
// that the next report shows only what happens from now on.
uint32_t take_reset_cause() {
  const uint32_t ulCause = kResc.read();
  kResc.write(0);
  return ulCause;
}

void print_reset_cause(uint32_t ulCause) {
  UARTprintf("Reset cause:");
  const char* pcSeparator = " ";
  for (const Cause& c : kCauses) {
    if (ulCause & c.ulBit) {
      UARTprintf("%s%s", pcSeparator, c.pcName);
      pcSeparator = ", ";
    }
  }
  if (ulCause == 0) UARTprintf(" none recorded");
  UARTprintf(" (RESC 0x%08x)\n", ulCause);
}

void start_watchdog() {
  enable_clock(kRcgcWd, kPrWd, bit<0>);
  kWdt0Load.write(kTimeoutTicks - 1);  // a write reloads the counter at once
  kWdt0Test.set_bits(kWdtStall);        // a debugger's halt also halts the count
  // INTEN starts the counter (and cannot be cleared again but by a reset); RESEN makes the
  // second time-out a chip reset.
  kWdt0Ctl.write(kWdtResEn | kWdtIntEn);
  kWdt0Lock.write(0);  // any value but the key locks the registers against stray writes
}

// Any write to ICR clears the time-out and reloads the counter; the registers are locked, so
// unlock them around it.
void feed_watchdog() {
  kWdt0Lock.write(kWdtUnlockKey);
  kWdt0Icr.write(0);
  kWdt0Lock.write(0);
}

void wait_ms(uint32_t ulMs) {
  for (uint32_t i = 0; i < ulMs; ++i) delay_us(1000, kSystemHz);
}

}  // namespace

int main(void) {
  const uint32_t ulCause = take_reset_cause();  // first, before anything else can reset the chip
  SysCtlClockSet(speed_control::kClockConfig);  // 80 MHz, and the speed controller's console
  InitConsole();
  UARTprintf("Watchdog example: a 0.5 s time-out, reset on the second.\n");
  print_reset_cause(ulCause);
  start_watchdog();
  for (uint32_t i = 1; i <= kFeeds; ++i) {
    wait_ms(250);
    feed_watchdog();
    UARTprintf("fed %u\n", i);
  }
  UARTprintf("Stuck in a loop, no more feeding: the watchdog resets the chip in 1 s.\n");
  for (;;) {
  }
}
