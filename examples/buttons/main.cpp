// Example: the evaluation board's two buttons by interrupt. SW1 (PF4) steps the RGB LED to its
// next colour, SW2 (PF0) back to the previous one. The colour is three bits, red (PF1), blue (PF2)
// and green (PF3), so the steps go off, red, blue, magenta, green, yellow, cyan, white and round.
//
// The buttons join their pins to ground while pressed and the board has no pull-ups for them: the
// pins' own pull-ups make a released button read 1, and a press is a falling edge. PF0 is one of
// the chip's locked pins (it can be the NMI input): its pull-up and digital enable take effect
// only after the commit register is unlocked.
//
// Buttons bounce: one press gives a burst of edges over a few milliseconds, on the way down and on
// the way up. So a press masks its pin's interrupt, and SysTick (every 5 ms) unmasks it once the
// pin has read released for 10 ms. The core sleeps (WFI) in between. Runs from the internal
// 16 MHz oscillator of reset; no console.
#include <stdint.h>

#include "examples/tm4c123.h"

using namespace tm4c;

// The LED's colour, 0 (off) to 7 (white): bit 0 red, bit 1 blue, bit 2 green, as on PF3-PF1.
extern "C" {
volatile uint32_t g_ulColour;
}

namespace {

constexpr uint32_t kButtons = kSw1 | kSw2;
constexpr uint32_t kTickHz = 200;       // 5 ms
constexpr uint32_t kReleasedTicks = 3;  // released at three ticks in a row: 10-15 ms

// Buttons whose interrupt is masked until they have been released long enough, and for how many
// ticks in a row they have read released. Both handlers have the same priority, so neither
// interrupts the other.
uint32_t g_ulSettling;
uint32_t g_ulReleasedFor;

void show(uint32_t ulColour) { kGpioF.data(kRgbLed).write(ulColour << 1); }

extern "C" void GpioFHandler() {
  const uint32_t ulPressed = kGpioF.mis().read() & kButtons;
  kGpioF.icr().write(ulPressed);  // edge flags stay set until cleared: clear before returning
  kGpioF.im().clear_bits(ulPressed);
  g_ulSettling |= ulPressed;
  g_ulReleasedFor = 0;
  uint32_t ulColour = g_ulColour;
  if (ulPressed & kSw1) ulColour = (ulColour + 1) & 7;
  if (ulPressed & kSw2) ulColour = (ulColour - 1) & 7;
  g_ulColour = ulColour;
  show(ulColour);
}

extern "C" void SysTickHandler() {
  if (g_ulSettling == 0) return;
  const bool bReleased = kGpioF.data(g_ulSettling).read() == g_ulSettling;  // released reads 1
  g_ulReleasedFor = bReleased ? g_ulReleasedFor + 1 : 0;
  if (g_ulReleasedFor < kReleasedTicks) return;
  kGpioF.icr().write(g_ulSettling);  // forget the bounces seen while masked
  kGpioF.im().set_bits(g_ulSettling);
  g_ulSettling = 0;
}

alignas(1024) constexpr example::VectorTable kVectors =
    with_irq(example::make_vectors(example::ExampleUnusedHandler, SysTickHandler), kIrqGpioF, GpioFHandler);

void init_port_f() {
  enable_clock(kRcgcGpio, kPrGpio, kPortF);
  // PF0 is locked at reset: unlock the commit register, commit PF0, lock again. The other pins
  // of the port are committed already.
  kGpioF.lock().write(kGpioUnlockKey);
  kGpioF.cr().set_bits(kSw2);
  kGpioF.lock().write(0);
  kGpioF.dir().modify(kButtons, kRgbLed);  // LED pins out, buttons in
  kGpioF.pur().set_bits(kButtons);
  kGpioF.den().set_bits(kRgbLed | kButtons);
  // Falling edges. The datasheet's order: masked while the sense changes (a change can look like
  // an edge), the flags cleared, then unmasked.
  kGpioF.im().clear_bits(kButtons);
  kGpioF.is().clear_bits(kButtons);
  kGpioF.ibe().clear_bits(kButtons);
  kGpioF.iev().clear_bits(kButtons);
  kGpioF.icr().write(kButtons);
  kGpioF.im().set_bits(kButtons);
}

void start_tick() {
  using namespace core_regs;
  kStReload.write(kPioscHz / kTickHz - 1);
  kStCurrent.write(0);
  kStCtrl.write(kStEnable | kStTickInt | kStCoreClock);
}

}  // namespace

int main(void) {
  core_regs::kVtor.write(reinterpret_cast<uint32_t>(&kVectors));
  init_port_f();
  show(0);
  start_tick();
  nvic_enable(kIrqGpioF);  // port F's line to the core
  for (;;) __asm volatile("wfi");
}
