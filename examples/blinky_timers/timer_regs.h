// The registers this example programs, by address: system control's gates, GPIO port F (APB),
// the 16/32-bit timers 0-2 and the NVIC's enable register for interrupts 0-31.
#pragma once

#include "drivers/reg.h"

namespace blinky_regs {

// System control: run-mode clock gates and their ready bits.
inline constexpr hw::Reg kRcgcTimer{0x400FE604}, kRcgcGpio{0x400FE608};
inline constexpr hw::Reg kPrTimer{0x400FEA04}, kPrGpio{0x400FEA08};
inline constexpr std::uint32_t kPortF = hw::bit<5>;

// GPIO port F: DATA is masked by address bits 9:2, so DATA at base + (pins << 2) touches those pins only.
inline constexpr std::uint32_t kGpioF = 0x40025000;
inline constexpr hw::Reg kGpioFDir{kGpioF + 0x400}, kGpioFDen{kGpioF + 0x51C};
constexpr hw::Reg gpio_f_data(std::uint32_t pins) { return hw::Reg{kGpioF + (pins << 2)}; }

// A 16/32-bit timer module n at 0x40030000 + n * 0x1000.
constexpr std::uint32_t timer_base(unsigned n) { return 0x40030000 + n * 0x1000; }
inline constexpr std::uint32_t kCfg = 0x000, kTamr = 0x004, kCtl = 0x00C, kImr = 0x018, kIcr = 0x024,
                               kTailr = 0x028;
inline constexpr std::uint32_t kCfg32Bit = 0x0, kTamrPeriodic = 0x2, kTaen = hw::bit<0>, kTatoim = hw::bit<0>,
                               kTatocint = hw::bit<0>;
// Timer n's A interrupt: IRQ 19, 21, 23 for n = 0, 1, 2.
constexpr unsigned timer_a_irq(unsigned n) { return 19 + 2 * n; }

// NVIC: set-enable for interrupts 0-31; VTOR.
inline constexpr hw::Reg kNvicEn0{0xE000E100}, kVtor{0xE000ED08};

}  // namespace blinky_regs
