// UART: baud clock, frame format, polled character I/O.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UART0_BASE 0x4000C000u
#define UART1_BASE 0x4000D000u
#define UART2_BASE 0x4000E000u

#define UART_CLOCK_SYSTEM 0x0u
#define UART_CLOCK_PIOSC 0x5u   // the 16 MHz precision internal oscillator

// Frame format words for UARTConfigSetExpClk: the line-control register's layout.
#define UART_CONFIG_WLEN_8 0x60u
#define UART_CONFIG_STOP_ONE 0x00u
#define UART_CONFIG_PAR_NONE 0x00u

void UARTClockSourceSet(uint32_t ui32Base, uint32_t ui32Source);
// Waits until the UART is idle, then sets the baud rate from the UART clock and the frame format,
// and enables the UART with its FIFOs.
void UARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud,
                         uint32_t ui32Config);
void UARTEnable(uint32_t ui32Base);
// Waits while the transmit FIFO is full, then queues the byte.
void UARTCharPut(uint32_t ui32Base, unsigned char ucData);
// Waits while the receive FIFO is empty; the byte in bits 7:0, its error flags in bits 11:8.
int32_t UARTCharGet(uint32_t ui32Base);

#ifdef __cplusplus
}
#endif
