// Example: parts on the header pins. A push button joins PA6 to GND; an LED with a series
// resistor (220-470 ohm) goes from PA7 to GND. While the button is held, the LED is lit.
// The wiring is in diagram.json beside this file.
//
// PA6 uses the pin's own weak pull-up, so a released button reads 1 and a pressed one 0. PA7 is
// a push-pull output at the reset drive strength (2 mA), plenty for an indicator LED; the LED is
// lit while PA7 drives high. The program polls the button every millisecond (a person cannot
// tell); a button's bounce only makes the LED flicker for those few milliseconds. Runs from the
// internal 16 MHz oscillator of reset.
#include <stdint.h>

#include "examples/tm4c123.h"

using namespace tm4c;

namespace {

constexpr uint32_t kButton = bit<6>;  // PA6
constexpr uint32_t kLed = bit<7>;     // PA7

void init_port_a() {
  enable_clock(kRcgcGpio, kPrGpio, kPortA);
  kGpioA.dir().modify(kButton, kLed);  // PA6 in, PA7 out
  kGpioA.afsel().clear_bits(kButton | kLed);  // plain GPIO (the reset state, said for clarity)
  kGpioA.pur().set_bits(kButton);
  kGpioA.den().set_bits(kButton | kLed);
}

bool button_pressed() { return kGpioA.data(kButton).read() == 0; }

}  // namespace

int main(void) {
  init_port_a();
  for (;;) {
    kGpioA.data(kLed).write(button_pressed() ? kLed : 0);
    delay_us(1000);
  }
}
