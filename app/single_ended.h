// The speed controller's routines: main calls them in this order (InitConsole, enableADC, then
// enablePWM with a first readADC), and so may an image with a main of its own (the examples and
// test images link this module with its main renamed; cmake/firmware.cmake).
#pragma once

#include <stdint.h>

#include "drivers/sysctl.h"

extern "C" {
// UART0 on PA0/PA1 at 115200 baud, 8-N-1, counting from the 16 MHz internal oscillator, so the
// baud rate holds at any system clock; then the console on it.
void InitConsole(void);
// ADC module 0, sample sequencer 3: one conversion of AIN0 (PE3) per processor trigger.
void enableADC(void);
// One conversion of AIN0 as a pulse width in PWM ticks (0, or 70 to 2000).
uint32_t readADC(void);
// PWM module 0, generator 1, output 2 on PB4: 40 kHz, starting at `speed` ticks high.
void enablePWM(uint32_t speed);
}

namespace speed_control {

// SysCtlClockSet's word: 80 MHz from the PLL (400 MHz / 5) on the board's 16 MHz crystal.
// Without a crystal the clock stays as it was; without a PLL lock it is the undivided crystal.
constexpr uint32_t kClockConfig =
    SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN;
constexpr uint32_t kPwmPeriod = 2000;  // 80 MHz / 2000 = 40 kHz
constexpr uint32_t kTicksPerPercent = kPwmPeriod / 100;
constexpr uint32_t kPassesPerSecond = 4;
constexpr uint32_t kCyclesPerDelayCount = 3;

}  // namespace speed_control
