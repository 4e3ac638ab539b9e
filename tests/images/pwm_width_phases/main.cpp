// Test image: the PWM output of the speed controller (output 2 on PB4, 2000 ticks at 80 MHz) at a
// width of 1000, then, once per phase step, the width goes to 0 and back to 1000, each change made
// a chosen number of clocks after a counter zero. The steps are 3 clocks apart (one delay count)
// and cover more than a whole period; the sweep runs three times, 0, 1 and 2 clocks later, so the
// changes fall at every clock of the period, and some land with the counter's zero between the
// driver's compare and reload-action writes: the moment at which a wrongly ordered pair gives a
// period at 100 %. The test reads every period from the pin.
// Then main returns and the core parks in the exit loop, the PWM still running at 1000.
#include <stdint.h>

#include "board/board.h"
#include "drivers/gpio.h"
#include "drivers/pwm.h"
#include "drivers/reg.h"
#include "drivers/sysctl.h"

namespace {

constexpr uint32_t kPeriod = 2000;
constexpr uint32_t kWidth = 1000;
constexpr uint32_t kCyclesPerDelayCount = 3;
constexpr uint32_t kPhaseSteps = kPeriod / kCyclesPerDelayCount + 16;  // a little over a period
constexpr uint32_t kSettleCounts = 3 * kPeriod / kCyclesPerDelayCount;  // three periods

constexpr hw::Reg PWM0_1_COUNT{PWM0_BASE + 0x094};

// Returns just after the counter reloads (its count goes up), a fixed number of clocks after the
// zero for a given code path.
void wait_for_reload() {
  uint32_t previous = PWM0_1_COUNT.read();
  for (;;) {
    const uint32_t count = PWM0_1_COUNT.read();
    if (count > previous) return;
    previous = count;
  }
}

// kSkew extra clocks (one nop each) after the reload, then ui32PhaseCounts delay counts.
template <int kSkew>
void change_width_at_phase(uint32_t ui32Width, uint32_t ui32PhaseCounts) {
  wait_for_reload();
  if constexpr (kSkew >= 1) __asm volatile("nop");
  if constexpr (kSkew >= 2) __asm volatile("nop");
  SysCtlDelay(ui32PhaseCounts);  // 0 counts included: that returns at once
  PWMPulseWidthSet(PWM0_BASE, PWM_OUT_2, ui32Width);
  SysCtlDelay(kSettleCounts);
}

template <int kSkew>
void sweep() {
  for (uint32_t phase = 0; phase < kPhaseSteps; phase++) {
    change_width_at_phase<kSkew>(0, phase);
    change_width_at_phase<kSkew>(kWidth, phase);
  }
}

void start_pwm() {
  SysCtlPeripheralEnable(SYSCTL_PERIPH_PWM0);
  while (!SysCtlPeripheralReady(SYSCTL_PERIPH_PWM0)) {
  }
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
  GPIOPinConfigure(GPIO_PB4_M0PWM2);
  GPIOPinTypePWM(GPIO_PORTB_BASE, GPIO_PIN_4);
  PWMGenConfigure(PWM0_BASE, PWM_GEN_1, PWM_GEN_MODE_DOWN);
  PWMGenPeriodSet(PWM0_BASE, PWM_GEN_1, kPeriod);
  PWMPulseWidthSet(PWM0_BASE, PWM_OUT_2, kWidth);
  PWMGenEnable(PWM0_BASE, PWM_GEN_1);
  PWMOutputState(PWM0_BASE, PWM_OUT_2_BIT, true);
}

}  // namespace

int main(void) {
  BoardClockInit();  // 80 MHz: one PWM tick per clock
  start_pwm();
  SysCtlDelay(kSettleCounts);
  sweep<0>();
  sweep<1>();
  sweep<2>();
  return 0;
}
