// The board's bring-up, one copy for every image (the application, the examples, the test and
// benchmark images): the system clock and the console port.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 80 MHz from the PLL on the board's 16 MHz crystal. Without a crystal the clock stays as it was
// (the 16 MHz internal oscillator after reset); without a PLL lock it is the undivided crystal.
void BoardClockInit(void);

// The console on UART0 at 115200 baud, 8-N-1: PA0 (RX) and PA1 (TX) routed to the UART, which
// counts from the 16 MHz internal oscillator, so the baud rate holds at any system clock.
void BoardConsoleInit(void);

#ifdef __cplusplus
}
#endif
