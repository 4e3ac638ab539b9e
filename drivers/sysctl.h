// System control: clock set-up, peripheral clock gates, calibrated delay.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Peripheral identifiers: class in bits 15:8 (the offset of the class's register in each
// system-control group), instance in bits 7:0.
#define SYSCTL_PERIPH_GPIOA 0xF0000800u
#define SYSCTL_PERIPH_GPIOB 0xF0000801u
#define SYSCTL_PERIPH_GPIOE 0xF0000804u
#define SYSCTL_PERIPH_UART0 0xF0001800u
#define SYSCTL_PERIPH_UART1 0xF0001801u
#define SYSCTL_PERIPH_UART2 0xF0001802u
#define SYSCTL_PERIPH_ADC0 0xF0003800u
#define SYSCTL_PERIPH_PWM0 0xF0004000u

// Clock configuration word for SysCtlClockSet: the fields sit where RCC/RCC2 keep them.
#define SYSCTL_USE_RCC2 0x80000000u     // RCC2 fields replace the RCC ones
#define SYSCTL_DIV400 0x40000000u       // divide the 400 MHz VCO (with the divisor LSB, bit 22)
#define SYSCTL_SYSDIV_2_5 0xC1000000u   // 400 MHz / 5 = 80 MHz
#define SYSCTL_USE_PLL 0x00000000u
#define SYSCTL_USE_OSC 0x00003800u      // bypass the PLL and keep it powered down
#define SYSCTL_XTAL_16MHZ 0x00000540u
#define SYSCTL_OSC_MAIN 0x00000000u
#define SYSCTL_OSC_INT 0x00000010u
#define SYSCTL_OSC_INT4 0x00000020u
#define SYSCTL_OSC_INT30 0x00000030u
#define SYSCTL_MAIN_OSC_DIS 0x00000001u

// Programs oscillator, crystal value, PLL and system divider. Waits a bounded time for the main
// oscillator (when it is used) and for the PLL lock; if the oscillator does not start, the clock
// is left as it was; if the PLL does not lock, the system runs from the undivided oscillator.
void SysCtlClockSet(uint32_t ui32Config);
// The system clock in Hz, computed from the clock registers.
uint32_t SysCtlClockGet(void);
// Busy loop of exactly 3 processor cycles per count; a count of 0 returns at once (as 1 does).
void SysCtlDelay(uint32_t ui32Count);

void SysCtlPeripheralEnable(uint32_t ui32Peripheral);
bool SysCtlPeripheralReady(uint32_t ui32Peripheral);
bool SysCtlPeripheralPresent(uint32_t ui32Peripheral);

#ifdef __cplusplus
}
#endif
