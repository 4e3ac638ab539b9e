// A small blocking text console over one of the first three UARTs.
//
// Configure the port once with UARTStdioConfig (after routing the UART's pins and choosing its
// clock source), then print. Output is unbuffered: each character waits for room in the UART's
// transmit FIFO. Every LF goes out as CR LF. Until a port is configured, output sends nothing.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Selects UART ui32PortNum (0 to 2) at ui32Baud from a UART clock of ui32SrcClock Hz. A port
// number above 2, or a UART the chip does not have, changes nothing.
void UARTStdioConfig(uint32_t ui32PortNum, uint32_t ui32Baud, uint32_t ui32SrcClock);

// Sends ui32Len characters (LF as CR LF, NUL included); the number taken from pcBuf, or 0 while
// no port is configured.
int UARTwrite(const char* pcBuf, uint32_t ui32Len);

// Formatted output. Directives: %c, %d, %i, %u, %x, %X and %p (lower-case hex, no prefix), %s and
// %%, with an optional width; a leading 0 in the width fills numbers with zeros. A string is
// followed by spaces up to the width. A number is filled on the left only when 1 to 14 fill
// characters are needed; otherwise it goes out bare. Any other directive prints "ERROR".
void UARTvprintf(const char* pcString, va_list vaArgP);
void UARTprintf(const char* pcString, ...);

#ifdef __cplusplus
}
#endif
