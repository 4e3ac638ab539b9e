// Example: the evaluation board's RGB LED (PF1 red, PF2 blue, PF3 green, each lit while its pin
// drives high) through its colours: red, green, blue, yellow, cyan, magenta, white, off, one every
// 500 ms. SysTick interrupts every 500 ms and the core sleeps (WFI) in between. Runs from the
// internal 16 MHz oscillator of reset, so SysTick counts 8,000,000 core clocks per step.
#include <stdint.h>

#include "examples/tm4c123.h"

using namespace tm4c;

// The step the LED is at, counted by the SysTick handler.
extern "C" {
volatile uint32_t g_ulStep;
}

namespace {

constexpr uint32_t kStepHz = 2;  // two colours a second
constexpr uint32_t kColours[] = {kRed,          kGreen,        kBlue,        kRed | kGreen,
                                 kGreen | kBlue, kRed | kBlue, kRgbLed,      0};
constexpr uint32_t kColourCount = sizeof kColours / sizeof kColours[0];

void show(uint32_t ulStep) {
  // The masked DATA address touches PF1-PF3 only; the other pins of the port keep their state.
  kGpioF.data(kRgbLed).write(kColours[ulStep % kColourCount]);
}

extern "C" void SysTickHandler() { g_ulStep = g_ulStep + 1; }

alignas(1024) constexpr example::VectorTable kVectors = example::make_vectors(example::ExampleUnusedHandler, SysTickHandler);

void init_led() {
  enable_clock(kRcgcGpio, kPrGpio, kPortF);  // port F's registers fault until its clock runs
  kGpioF.dir().set_bits(kRgbLed);            // PF1-PF3 are outputs
  kGpioF.den().set_bits(kRgbLed);            // and digital pins (every pin is off at reset)
}

void start_tick() {
  using namespace core_regs;
  kVtor.write(reinterpret_cast<uint32_t>(&kVectors));
  kStReload.write(kPioscHz / kStepHz - 1);  // the period is RELOAD + 1 clocks
  kStCurrent.write(0);
  kStCtrl.write(kStEnable | kStTickInt | kStCoreClock);
}

}  // namespace

int main(void) {
  init_led();
  show(0);
  start_tick();
  uint32_t ulShown = 0;
  for (;;) {
    __asm volatile("wfi");  // asleep until the next interrupt
    const uint32_t ulStep = g_ulStep;
    if (ulStep != ulShown) {
      ulShown = ulStep;
      show(ulStep);
    }
  }
}
