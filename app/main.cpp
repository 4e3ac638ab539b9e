// The speed controller's main: clock, console, banner, ADC and PWM set-up, then one pass per
// quarter second: sample, scale, apply, report.
#include "app/single_ended.h"
#include "board/board.h"
#include "console/uartstdio.h"
#include "drivers/pwm.h"
#include "drivers/sysctl.h"

using speed_control::kCyclesPerDelayCount;
using speed_control::kPassesPerSecond;
using speed_control::kTicksPerPercent;

int main(void) {
  BoardClockInit();
  InitConsole();

  UARTprintf("ADC ->\n");
  UARTprintf("  Type: Single Ended\n");
  UARTprintf("  Samples: One\n");
  UARTprintf("  Update Rate: 250ms\n");
  UARTprintf("  Input Pin: AIN0/PE3\n\n");
  UARTprintf("PWM ->\n");
  UARTprintf("  Frequency: 40KHz\n");
  UARTprintf("  Output Pin: PB4\n");

  enableADC();
  enablePWM(readADC());

  for (;;) {
    const uint32_t speed = readADC();
    PWMPulseWidthSet(PWM0_BASE, PWM_OUT_2, speed);
    UARTprintf("Speed = %3d%%\r", speed / kTicksPerPercent);
    // A quarter second at any clock: the rate is asked anew on every pass.
    SysCtlDelay(SysCtlClockGet() / (kPassesPerSecond * kCyclesPerDelayCount));
  }
}
