// A small blocking text console over one of the first three UARTs.
//
// Configure the port once with UARTStdioConfig (after routing the UART's pins and choosing its
// clock source), then print. Output is unbuffered: each character waits for room in the UART's
// transmit FIFO. Every LF goes out as CR LF. Until a port is configured, output sends nothing.
//
// Input is blocking too: UARTgets reads one edited, echoed line, UARTgetc one raw byte. Receive
// error flags (framing, parity, break, overrun) are dropped and the byte is used as it came.
// Until a port is configured, input reads nothing and touches no register.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Selects UART ui32PortNum (0 to 2) at ui32Baud from a UART clock of ui32SrcClock Hz. A port
// number above 2, a UART the chip does not have, or a baud rate of 0 changes nothing (a port
// configured before stays the console's).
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

// Reads one line into pcBuf, echoing it, and returns its length; the line is NUL-terminated and
// holds at most ui32Len - 1 characters (further characters are dropped unechoed). The line ends
// at CR, LF or ESC, which is not stored; the end is echoed as "\r\n" (CR CR LF on the wire). An
// LF that follows a CR-ended line (even after other input, or in a later call) only completes that
// CR and is discarded, so CR, LF and CR LF terminals all give one line each. Backspace (0x08)
// erases the last character ("\b \b" on the terminal). Every other byte, control characters, NUL,
// DEL and bytes from 0x80 included, is stored and echoed unchanged.
// With ui32Len == 0 nothing is stored or echoed: the line is read and thrown away, so the caller
// stays in step with the lines the other side sends, and 0 is returned. Without a configured port
// it reads nothing, stores an empty line (when ui32Len >= 1) and returns 0.
int UARTgets(unsigned char* pcBuf, uint32_t ui32Len);

// Reads one byte as it came, unechoed and unedited (CR, LF, ESC and backspace included). It does
// not take part in the CR LF pairing of UARTgets. Returns 0 without a configured port.
unsigned char UARTgetc(void);

#ifdef __cplusplus
}
#endif
