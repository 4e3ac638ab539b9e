// The speed controller's routines, for its main and for the test images that run its set-up and
// passes with a main of their own.
#pragma once

#include <stdint.h>

extern "C" {
void InitConsole(void);
void enableADC(void);
// One conversion of AIN0 as a pulse width in PWM ticks (0, or 70 to 2000).
uint32_t readADC(void);
void enablePWM(uint32_t speed);
}

namespace speed_control {

constexpr uint32_t kPwmPeriod = 2000;  // 80 MHz / 2000 = 40 kHz
constexpr uint32_t kTicksPerPercent = kPwmPeriod / 100;
constexpr uint32_t kPassesPerSecond = 4;
constexpr uint32_t kCyclesPerDelayCount = 3;

}  // namespace speed_control
