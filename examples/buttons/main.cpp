// Example: the evaluation board's two buttons by interrupt. SW1 (PF4) steps the RGB LED (PF1 red,
// PF2 blue, PF3 green) to its next colour, SW2 (PF0) back to the previous one; both interrupt on
// their falling edge (pressed: the button pulls the pin to ground against the pull-up), and the
// core sleeps (WFI) in between. PF0 is one of the chip's locked pins: its pull-up and digital
// enable take effect only after the commit register is unlocked. Runs from the 16 MHz internal
// oscillator of reset; no console.
#include <stdint.h>

#include "examples/buttons/board_regs.h"
#include "examples/uptime/vectors.h"

// The LED's colour, 0 (off) to 7 (white): bit 0 red, bit 1 blue, bit 2 green.
extern "C" {
volatile uint32_t g_ulColour;
}

namespace {

using namespace board_regs;

extern "C" void GpioFHandler() {
  const uint32_t ulPressed = kGpioFMis.read();
  kGpioFIcr.write(ulPressed);
  uint32_t ulColour = g_ulColour;
  if (ulPressed & kSw1) ulColour = (ulColour + 1) & 7;
  if (ulPressed & kSw2) ulColour = (ulColour - 1) & 7;
  g_ulColour = ulColour;
  gpiof_data(kLed).write(ulColour << 1);
}

constexpr example::VectorTable with_gpiof(example::VectorTable t) {
  t.entries[16 + kGpioFIrq] = GpioFHandler;
  return t;
}
alignas(1024) constexpr example::VectorTable kVectors =
    with_gpiof(example::make_vectors(example::ExampleUnusedHandler, example::ExampleUnusedHandler));

void init_port_f() {
  kRcgcGpio.set_bits(kPortF);
  while ((kPrGpio.read() & kPortF) == 0) {
  }
  kGpioFLock.write(kUnlockKey);  // PF0 (SW2) is locked at reset
  kGpioFCr.write(0x1F);
  kGpioFLock.write(0);
  kGpioFDir.write(kLed);
  kGpioFPur.write(kSw1 | kSw2);
  kGpioFDen.write(kLed | kSw1 | kSw2);
  kGpioFIs.write(0);   // edges
  kGpioFIbe.write(0);  // one edge
  kGpioFIev.write(0);  // falling
  kGpioFIcr.write(kSw1 | kSw2);
  kGpioFIm.write(kSw1 | kSw2);
}

}  // namespace

int main(void) {
  hw::Reg{0xE000ED08}.write(reinterpret_cast<uint32_t>(&kVectors));  // VTOR
  init_port_f();
  kNvicEnable0.write(1u << kGpioFIrq);
  for (;;) __asm volatile("wfi");
}
