// The Cortex-M4 registers the examples program: SysTick, the SCB's ICSR, VTOR and SHPR3.
#pragma once

#include "drivers/reg.h"

namespace core_regs {

inline constexpr hw::Reg kStCtrl{0xE000E010}, kStReload{0xE000E014}, kStCurrent{0xE000E018};
inline constexpr std::uint32_t kStEnable = hw::bit<0>, kStTickInt = hw::bit<1>, kStCoreClock = hw::bit<2>;
inline constexpr std::uint32_t kStCountFlag = hw::bit<16>;

inline constexpr hw::Reg kIcsr{0xE000ED04}, kVtor{0xE000ED08}, kShpr3{0xE000ED20};
inline constexpr std::uint32_t kIcsrPendSvSet = hw::bit<28>;
using ShprPendSv = hw::Field<23, 16>;
using ShprSysTick = hw::Field<31, 24>;

}  // namespace core_regs
