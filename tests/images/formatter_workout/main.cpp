// Benchmark image: the console set-up of the speed controller, then every directive the formatter
// knows (plain, with a width, zero-filled, at the extremes of its type) and an unknown one. The
// simulator's stack paint then shows the deepest stack any print can take; main returns and the
// core parks in the exit loop.
#include <stdint.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/sysctl.h"

// The clock and console set-up of the speed controller, from its own module.
int main(void) {
  SysCtlClockSet(speed_control::kClockConfig);
  InitConsole();
  UARTprintf("%c|%5c|\n", 'a', 'b');
  UARTprintf("%d|%i|%d|%d|%d\n", 0, 42, -42, INT32_MAX, INT32_MIN);
  UARTprintf("%8d|%08d|%3d|%015d|%16d\n", -1234, -1234, 12345, 99, 1);
  UARTprintf("%u|%10u|%010u\n", 0xFFFFFFFFu, 17u, 17u);
  UARTprintf("%x|%X|%08x|%4x\n", 0xDEADBEEFu, 0xABCDu, 0x1Fu, 0xFFFFFu);
  UARTprintf("%p|%12p\n", reinterpret_cast<void*>(0x20000200u), reinterpret_cast<void*>(0x4u));
  UARTprintf("%s|%8s|%2s|%s\n", "text", "pad", "longer", "");
  UARTprintf("100%%|%q|%\n");
  UARTprintf("cut short: %");
  return 0;
}
