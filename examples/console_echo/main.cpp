// Example: reading from the console. Each line typed on UART0 (115200 baud, 8N1) is read with
// UARTgets, which echoes it and handles backspace, then reported back with its length and its bytes
// in hex. The line "key" then reads one raw byte with UARTgetc, unechoed, and prints its value:
// a way to see what a terminal sends for Enter, Escape or Backspace.
#include <stdint.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/sysctl.h"

namespace {

constexpr uint32_t kLineChars = 16;

// The line is counted, not NUL-terminated, for the comparison: a typed NUL is an ordinary byte.
bool is_key_command(const unsigned char* pucLine, int iLength) {
  return iLength == 3 && pucLine[0] == 'k' && pucLine[1] == 'e' && pucLine[2] == 'y';
}

void report_line(const unsigned char* pucLine, int iLength) {
  // %s stops at the first NUL; the hex dump shows every byte that was stored.
  UARTprintf("got \"%s\", %d characters:", reinterpret_cast<const char*>(pucLine), iLength);
  for (int i = 0; i < iLength; i++) UARTprintf(" %02x", pucLine[i]);
  UARTprintf("\n");
}

void report_key() {
  UARTprintf("press a key: ");
  const unsigned char ucKey = UARTgetc();
  UARTprintf("\nkey 0x%02x (%u)\n", ucKey, ucKey);
}

}  // namespace

int main(void) {
  // The speed controller's clock and console (its module's InitConsole): UART0 on PA0/PA1 from
  // the internal oscillator, whatever the system clock.
  SysCtlClockSet(speed_control::kClockConfig);
  InitConsole();
  UARTprintf("Console echo: lines of up to %u characters; \"key\" reads one key.\n", kLineChars);

  for (;;) {
    UARTprintf("> ");
    unsigned char pucLine[kLineChars + 1];  // one more for the NUL
    const int iLength = UARTgets(pucLine, sizeof pucLine);
    report_line(pucLine, iLength);
    if (is_key_command(pucLine, iLength)) report_key();
  }
}
