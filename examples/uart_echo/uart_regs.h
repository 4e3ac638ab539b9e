// The registers this example programs, named as in the register sheet: UART0's data, flags,
// interrupt level, mask and clear registers, the NVIC's first enable register and the SCB's VTOR.
#pragma once

#include "drivers/reg.h"

namespace uart_regs {

inline constexpr std::uint32_t kUart0 = 0x4000'C000;
inline constexpr hw::Reg kDr{kUart0 + 0x000}, kFr{kUart0 + 0x018}, kIfls{kUart0 + 0x034}, kIm{kUart0 + 0x038},
    kMis{kUart0 + 0x040}, kIcr{kUart0 + 0x044};
// FR
inline constexpr std::uint32_t kRxfe = hw::bit<4>, kTxff = hw::bit<5>;
// IM, MIS, ICR: receive FIFO level and receive time-out; the error flags (FE, PE, BE, OE)
inline constexpr std::uint32_t kRxInt = hw::bit<4>, kRtInt = hw::bit<6>, kErrorInts = 0xFu << 7;
// IFLS: RXIFLSEL in 5:3 (0: 1/8, two characters), TXIFLSEL in 2:0 (kept at its reset 1/2)
inline constexpr std::uint32_t kIflsRxEighth = 0u << 3, kIflsTxHalf = 2u;
// DR: the data byte and its error flags
inline constexpr std::uint32_t kDrData = 0xFF;

inline constexpr std::uint32_t kUart0Irq = 5;  // NVIC input (the register sheet's interrupt table)
inline constexpr hw::Reg kNvicEn0{0xE000'E100};
inline constexpr hw::Reg kVtor{0xE000'ED08};

}  // namespace uart_regs
