// Test image: the PWM output of the speed controller (output 2 on PB4, 2000 ticks at 80 MHz) at a
// width of 1000, then, once per phase step, the width goes to 0 and back to 1000, each change made
// a chosen number of clocks after a counter zero. The steps are 3 clocks apart (one delay count)
// and cover more than a whole period; the sweep runs three times, 0, 1 and 2 clocks later, so the
// changes fall at every clock of the period, and some land with the counter's zero between the
// driver's compare and reload-action writes: the moment at which a wrongly ordered pair gives a
// period at 100 %. The test reads every period from the pin.
// Then main returns and the core parks in the exit loop, the PWM still running at 1000.
#include <stdint.h>

#include "app/single_ended.h"
#include "drivers/pwm.h"
#include "drivers/reg.h"
#include "drivers/sysctl.h"

namespace {

using speed_control::kCyclesPerDelayCount;
constexpr uint32_t kPeriod = speed_control::kPwmPeriod;
constexpr uint32_t kWidth = 1000;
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

}  // namespace

int main(void) {
  SysCtlClockSet(speed_control::kClockConfig);  // 80 MHz: one PWM tick per clock
  enablePWM(kWidth);  // the application's own PWM set-up
  SysCtlDelay(kSettleCounts);
  sweep<0>();
  sweep<1>();
  sweep<2>();
  return 0;
}
