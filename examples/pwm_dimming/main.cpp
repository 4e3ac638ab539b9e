// Example: the RGB LED dimmed by PWM module 1, each colour breathing up and down over 2 s, the
// three a third of a cycle apart, so the LED drifts through the colour wheel.
//
// The LED's pins are outputs of PWM1 (pin mux code 5): PF1 red = M1PWM5 (generator 2, output B),
// PF2 blue = M1PWM6 (generator 3, output A), PF3 green = M1PWM7 (generator 3, output B). The
// generators count down from LOAD at the system clock (16 MHz, the internal oscillator of reset;
// no PWM clock divider), LOAD = 15999 gives a 1 kHz period, far above what an eye sees flicker.
// Each output goes high when the counter loads and low when it passes its compare value on the
// way down, so it is high for LOAD - CMP clocks of each period of LOAD + 1.
//
// Every 10 ms SysTick sets the next brightness. The compare registers are double-buffered: a new
// value takes effect when the counter next reaches zero, so a period is never cut short.
#include <stdint.h>

#include "examples/tm4c123.h"

using namespace tm4c;

// The breathing step, one per 10 ms, counted by the SysTick handler.
extern "C" {
volatile uint32_t g_ulStep;
}

namespace {

constexpr uint32_t kPwmHz = 1000;
constexpr uint32_t kLoad = kPioscHz / kPwmHz - 1;  // 15999
constexpr uint32_t kStepHz = 100;
constexpr uint32_t kHalfCycle = 100;  // steps from dark to full and back: 2 s a breath
constexpr PwmGenerator kRedGen = pwm1_generator(2), kBlueGreenGen = pwm1_generator(3);
constexpr uint32_t kPwm5 = bit<5>, kPwm6 = bit<6>, kPwm7 = bit<7>;
constexpr uint32_t kPctlPwm1 = 5;

// The high time for a brightness of 0 to kHalfCycle. The eye's response is far from linear, so
// the width grows with the square of the brightness. It stays between 1 and LOAD - 1 clocks:
// a compare value of LOAD would coincide with the load event, whose action wins (always high),
// and one of 0 with the zero event.
uint32_t width_for(uint32_t ulLevel) {
  return 1 + (kLoad - 2) * ulLevel * ulLevel / (kHalfCycle * kHalfCycle);
}

// Up for kHalfCycle steps, then down.
uint32_t level_at(uint32_t ulStep) {
  const uint32_t ulPhase = ulStep % (2 * kHalfCycle);
  return ulPhase < kHalfCycle ? ulPhase : 2 * kHalfCycle - ulPhase;
}

void set_brightness(uint32_t ulStep) {
  kRedGen.cmpb().write(kLoad - width_for(level_at(ulStep)));
  kBlueGreenGen.cmpa().write(kLoad - width_for(level_at(ulStep + 2 * kHalfCycle / 3)));
  kBlueGreenGen.cmpb().write(kLoad - width_for(level_at(ulStep + 4 * kHalfCycle / 3)));
}

extern "C" void SysTickHandler() {
  const uint32_t ulStep = g_ulStep + 1;
  g_ulStep = ulStep;
  set_brightness(ulStep);
}

alignas(1024) constexpr example::VectorTable kVectors = example::make_vectors(example::ExampleUnusedHandler, SysTickHandler);

void route_pins_to_pwm1() {
  enable_clock(kRcgcGpio, kPrGpio, kPortF);
  kGpioF.afsel().set_bits(kRgbLed);  // a peripheral drives PF1-PF3 ...
  kGpioF.pctl().modify(0xFFF0, kPctlPwm1 << 4 | kPctlPwm1 << 8 | kPctlPwm1 << 12);  // ... PWM1
  kGpioF.den().set_bits(kRgbLed);
}

void start_pwm1() {
  enable_clock(kRcgcPwm, kPrPwm, bit<1>);
  kRcc.clear_bits(kRccUsePwmDiv);  // the PWM clock is the system clock
  constexpr PwmGenerator kGenerators[] = {kRedGen, kBlueGreenGen};
  for (const PwmGenerator& g : kGenerators) {
    g.ctl().write(0);  // stopped, counting down, updates at the counter's zero
    g.gena().write(kActLoadHigh | kActCmpADownLow);
    g.genb().write(kActLoadHigh | kActCmpBDownLow);
    g.load().write(kLoad);
  }
  set_brightness(0);
  kRedGen.ctl().write(kPwmGenEnable);
  kBlueGreenGen.ctl().write(kPwmGenEnable);
  kPwm1Enable.set_bits(kPwm5 | kPwm6 | kPwm7);  // the outputs reach the pins
}

void start_tick() {
  using namespace core_regs;
  kVtor.write(reinterpret_cast<uint32_t>(&kVectors));
  kStReload.write(kPioscHz / kStepHz - 1);
  kStCurrent.write(0);
  kStCtrl.write(kStEnable | kStTickInt | kStCoreClock);
}

}  // namespace

int main(void) {
  route_pins_to_pwm1();
  start_pwm1();
  start_tick();
  for (;;) __asm volatile("wfi");
}
