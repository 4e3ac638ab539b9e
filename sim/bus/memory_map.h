// The chip's memory map, the one table the simulator and its tests take addresses from: the
// memory regions the core maps, and every peripheral block with its name (for the bus's fault
// lines about blocks this board has no model for). Which models sit where, behind which clock
// gate and on which interrupt lines is the board's table (board/board_table.*). The firmware's
// drivers keep their own addresses, written apart from this one.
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

struct BlockRun {
  std::uint32_t base;
  std::uint8_t count;
  const char* names[8];
};

inline constexpr BlockRun kBlocks[] = {
    {0x4000'0000, 2, {"WDT0", "WDT1"}},
    {0x4000'4000, 4, {"GPIOA (APB)", "GPIOB (APB)", "GPIOC (APB)", "GPIOD (APB)"}},
    {0x4000'8000, 4, {"SSI0", "SSI1", "SSI2", "SSI3"}},
    {0x4000'C000, 8, {"UART0", "UART1", "UART2", "UART3", "UART4", "UART5", "UART6", "UART7"}},
    {0x4002'0000, 4, {"I2C0", "I2C1", "I2C2", "I2C3"}},
    {0x4002'4000, 2, {"GPIOE (APB)", "GPIOF (APB)"}},
    {0x4002'8000, 2, {"PWM0", "PWM1"}},
    {0x4002'C000, 2, {"QEI0", "QEI1"}},
    {0x4003'0000, 6, {"TIMER0", "TIMER1", "TIMER2", "TIMER3", "TIMER4", "TIMER5"}},
    {0x4003'6000, 2, {"WTIMER0", "WTIMER1"}},
    {0x4003'8000, 2, {"ADC0", "ADC1"}},
    {0x4003'C000, 1, {"COMP"}},
    {0x4004'0000, 2, {"CAN0", "CAN1"}},
    {0x4004'C000, 4, {"WTIMER2", "WTIMER3", "WTIMER4", "WTIMER5"}},
    {0x4005'0000, 1, {"USB"}},
    {0x4005'8000, 6, {"GPIOA (AHB)", "GPIOB (AHB)", "GPIOC (AHB)", "GPIOD (AHB)", "GPIOE (AHB)", "GPIOF (AHB)"}},
    {0x400A'F000, 1, {"EEPROM"}},
    {0x400F'9000, 1, {"SYSEXC"}},
    {0x400F'C000, 1, {"HIB"}},
    {0x400F'D000, 1, {"flash control"}},
    {0x400F'E000, 1, {"system control"}},
    {0x400F'F000, 1, {"DMA"}},
};

// The chip's name for the block that holds `address`, or nothing for a hole in the map.
constexpr std::optional<const char*> block_name_at(std::uint32_t address) {
  const std::uint32_t base = address & ~(kBlockSize - 1);
  for (const BlockRun& r : kBlocks) {
    if (base < r.base || base >= r.base + kBlockSize * r.count) continue;
    return r.names[(base - r.base) / kBlockSize];
  }
  return std::nullopt;
}

}  // namespace boardsim::chip
