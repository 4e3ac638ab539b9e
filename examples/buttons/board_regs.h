// The registers the buttons example programs: system control's GPIO gate, port F (the evaluation
// board's buttons and RGB LED) and the NVIC's enable for port F's interrupt.
#pragma once

#include "drivers/reg.h"

namespace board_regs {

inline constexpr hw::Reg kRcgcGpio{0x400FE608}, kPrGpio{0x400FEA08};
inline constexpr std::uint32_t kPortF = hw::bit<5>;

inline constexpr std::uint32_t kGpioF = 0x40025000;
// DATA is an address-masked window: bits 9:2 of the address select the pins a access touches.
constexpr hw::Reg gpiof_data(std::uint32_t pins) { return hw::Reg{kGpioF + (pins << 2)}; }
inline constexpr hw::Reg kGpioFDir{kGpioF + 0x400}, kGpioFIs{kGpioF + 0x404}, kGpioFIbe{kGpioF + 0x408};
inline constexpr hw::Reg kGpioFIev{kGpioF + 0x40C}, kGpioFIm{kGpioF + 0x410}, kGpioFMis{kGpioF + 0x418};
inline constexpr hw::Reg kGpioFIcr{kGpioF + 0x41C}, kGpioFPur{kGpioF + 0x510}, kGpioFDen{kGpioF + 0x51C};
inline constexpr hw::Reg kGpioFLock{kGpioF + 0x520}, kGpioFCr{kGpioF + 0x524};
inline constexpr std::uint32_t kUnlockKey = 0x4C4F434B;

// The board's wiring of port F.
inline constexpr std::uint32_t kSw2 = hw::bit<0>, kRed = hw::bit<1>, kBlue = hw::bit<2>, kGreen = hw::bit<3>;
inline constexpr std::uint32_t kSw1 = hw::bit<4>;
inline constexpr std::uint32_t kLed = kRed | kBlue | kGreen;

inline constexpr hw::Reg kNvicEnable0{0xE000E100};
inline constexpr unsigned kGpioFIrq = 30;

}  // namespace board_regs
