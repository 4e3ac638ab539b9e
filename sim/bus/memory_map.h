// The chip's memory map, the one table the simulator and its tests take addresses from: the
// memory regions the core maps, and every peripheral block with its name and, for the blocks whose
// clock gate is modelled, its gate class, instance and GPIO aperture. The firmware's drivers keep
// their own addresses, written apart from this one.
#pragma once

#include <cstdint>
#include <optional>

namespace boardsim::chip {

// Memory regions.
inline constexpr std::uint32_t kFlashBase = 0x0000'0000;
inline constexpr std::uint32_t kSramBase = 0x2000'0000;
inline constexpr std::uint32_t kSramSize = 0x8000;
inline constexpr std::uint32_t kPeripheralBase = 0x4000'0000;
inline constexpr std::uint32_t kPeripheralSize = 0x10'0000;
inline constexpr std::uint32_t kPpbBase = 0xE000'0000;
inline constexpr std::uint32_t kPpbSize = 0x10'0000;
inline constexpr std::uint32_t kScsBase = 0xE000'E000;  // system control space, 4 KiB
inline constexpr std::uint32_t kBlockSize = 0x1000;

// The system-control gate class of a block (its RCGCx/SCGCx/.../PRx register), where modelled.
enum class GateClass : std::uint8_t { None, Gpio, Uart, Adc, Pwm };
// GPIO ports have two apertures; GPIOHBCTL selects which one is live.
enum class Aperture : std::uint8_t { Only, Apb, Ahb };

struct BlockRun {
  std::uint32_t base;
  std::uint8_t count;
  GateClass gate;
  std::uint8_t first_instance;
  Aperture aperture;
  const char* names[8];
};

inline constexpr BlockRun kBlocks[] = {
    {0x4000'0000, 2, GateClass::None, 0, Aperture::Only, {"WDT0", "WDT1"}},
    {0x4000'4000, 4, GateClass::Gpio, 0, Aperture::Apb, {"GPIOA (APB)", "GPIOB (APB)", "GPIOC (APB)", "GPIOD (APB)"}},
    {0x4000'8000, 4, GateClass::None, 0, Aperture::Only, {"SSI0", "SSI1", "SSI2", "SSI3"}},
    {0x4000'C000, 8, GateClass::Uart, 0, Aperture::Only,
     {"UART0", "UART1", "UART2", "UART3", "UART4", "UART5", "UART6", "UART7"}},
    {0x4002'0000, 4, GateClass::None, 0, Aperture::Only, {"I2C0", "I2C1", "I2C2", "I2C3"}},
    {0x4002'4000, 2, GateClass::Gpio, 4, Aperture::Apb, {"GPIOE (APB)", "GPIOF (APB)"}},
    {0x4002'8000, 2, GateClass::Pwm, 0, Aperture::Only, {"PWM0", "PWM1"}},
    {0x4002'C000, 2, GateClass::None, 0, Aperture::Only, {"QEI0", "QEI1"}},
    {0x4003'0000, 6, GateClass::None, 0, Aperture::Only, {"TIMER0", "TIMER1", "TIMER2", "TIMER3", "TIMER4", "TIMER5"}},
    {0x4003'6000, 2, GateClass::None, 0, Aperture::Only, {"WTIMER0", "WTIMER1"}},
    {0x4003'8000, 2, GateClass::Adc, 0, Aperture::Only, {"ADC0", "ADC1"}},
    {0x4003'C000, 1, GateClass::None, 0, Aperture::Only, {"COMP"}},
    {0x4004'0000, 2, GateClass::None, 0, Aperture::Only, {"CAN0", "CAN1"}},
    {0x4004'C000, 4, GateClass::None, 0, Aperture::Only, {"WTIMER2", "WTIMER3", "WTIMER4", "WTIMER5"}},
    {0x4005'0000, 1, GateClass::None, 0, Aperture::Only, {"USB"}},
    {0x4005'8000, 6, GateClass::Gpio, 0, Aperture::Ahb,
     {"GPIOA (AHB)", "GPIOB (AHB)", "GPIOC (AHB)", "GPIOD (AHB)", "GPIOE (AHB)", "GPIOF (AHB)"}},
    {0x400A'F000, 1, GateClass::None, 0, Aperture::Only, {"EEPROM"}},
    {0x400F'9000, 1, GateClass::None, 0, Aperture::Only, {"SYSEXC"}},
    {0x400F'C000, 1, GateClass::None, 0, Aperture::Only, {"HIB"}},
    {0x400F'D000, 1, GateClass::None, 0, Aperture::Only, {"flash control"}},
    {0x400F'E000, 1, GateClass::None, 0, Aperture::Only, {"system control"}},
    {0x400F'F000, 1, GateClass::None, 0, Aperture::Only, {"DMA"}},
};

struct Block {
  const char* name;
  GateClass gate;
  unsigned instance;  // within its gate class (GPIO port E is instance 4 at either aperture)
  Aperture aperture;
};

// The block that holds `address`, or nothing for a hole in the map.
constexpr std::optional<Block> block_at(std::uint32_t address) {
  const std::uint32_t base = address & ~(kBlockSize - 1);
  for (const BlockRun& r : kBlocks) {
    if (base < r.base || base >= r.base + kBlockSize * r.count) continue;
    const unsigned i = (base - r.base) / kBlockSize;
    return Block{r.names[i], r.gate, r.first_instance + i, r.aperture};
  }
  return std::nullopt;
}

// The blocks this board has models for.
inline constexpr std::uint32_t kSysCtlBase = 0x400F'E000;
inline constexpr std::uint32_t kUart0Base = 0x4000'C000;  // UARTn at + n blocks
inline constexpr std::uint32_t kAdc0Base = 0x4003'8000;
inline constexpr std::uint32_t kPwm0Base = 0x4002'8000;
constexpr std::uint32_t gpio_apb_base(int port) {  // port 0..5 = A..F
  return port < 4 ? 0x4000'4000 + kBlockSize * static_cast<std::uint32_t>(port)
                  : 0x4002'4000 + kBlockSize * static_cast<std::uint32_t>(port - 4);
}
constexpr std::uint32_t gpio_ahb_base(int port) { return 0x4005'8000 + kBlockSize * static_cast<std::uint32_t>(port); }

}  // namespace boardsim::chip
