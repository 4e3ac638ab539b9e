// GPIO driver: alternate-function selection and pad set-up through a port's registers.
#include "drivers/gpio.h"

#include "drivers/reg.h"

namespace {

using hw::at;
using hw::Reg;

constexpr Reg GPIOHBCTL{0x400FE06C};

// Register offsets inside a port's block.
constexpr std::uint32_t DIR = 0x400;
constexpr std::uint32_t AFSEL = 0x420;
constexpr std::uint32_t DR2R = 0x500;
constexpr std::uint32_t ODR = 0x50C;
constexpr std::uint32_t PUR = 0x510;
constexpr std::uint32_t PDR = 0x514;
constexpr std::uint32_t DEN = 0x51C;
constexpr std::uint32_t AMSEL = 0x528;
constexpr std::uint32_t PCTL = 0x52C;

// Ports A-F: the legacy (APB) apertures, and the AHB apertures that GPIOHBCTL can select instead.
constexpr std::uint32_t kApbBase[] = {0x40004000, 0x40005000, 0x40006000,
                                      0x40007000, 0x40024000, 0x40025000};
constexpr std::uint32_t kPortCount = sizeof(kApbBase) / sizeof(kApbBase[0]);
constexpr std::uint32_t kAhbBase = 0x40058000;

std::uint32_t port_base(std::uint32_t port) {
  if ((GPIOHBCTL.read() & (1u << port)) != 0) return kAhbBase + 0x1000 * port;
  return kApbBase[port];
}

// Pins driven by a peripheral: alternate function, 2 mA, push-pull, no pulls, digital.
void hand_to_peripheral(std::uint32_t port, std::uint32_t pins) {
  at(port, AFSEL).set_bits(pins);
  at(port, DR2R).set_bits(pins);  // clears the pins' 4 mA and 8 mA bits
  at(port, ODR).clear_bits(pins);
  at(port, PUR).clear_bits(pins);
  at(port, PDR).clear_bits(pins);
  at(port, AMSEL).clear_bits(pins);
  at(port, DEN).set_bits(pins);
}

}  // namespace

extern "C" {

void GPIOPinConfigure(std::uint32_t ui32PinConfig) {
  const std::uint32_t port = (ui32PinConfig >> 16) & 0xFF;
  const std::uint32_t shift = (ui32PinConfig >> 8) & 0xFF;
  if (port >= kPortCount || shift > 28 || (shift & 3) != 0) return;
  at(port_base(port), PCTL).modify(0xFu << shift, (ui32PinConfig & 0xFu) << shift);
}

void GPIOPinTypeUART(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  hand_to_peripheral(ui32Port, ui8Pins);
}

void GPIOPinTypePWM(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  hand_to_peripheral(ui32Port, ui8Pins);
}

void GPIOPinTypeADC(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  at(ui32Port, DIR).clear_bits(ui8Pins);
  at(ui32Port, AFSEL).set_bits(ui8Pins);
  at(ui32Port, DEN).clear_bits(ui8Pins);
  at(ui32Port, PUR).clear_bits(ui8Pins);
  at(ui32Port, PDR).clear_bits(ui8Pins);
  at(ui32Port, AMSEL).set_bits(ui8Pins);
}

}  // extern "C"
