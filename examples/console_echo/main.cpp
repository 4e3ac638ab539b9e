// Example: reading from the console. Each line typed on UART0 (115200 baud, 8N1) is read with
// UARTgets, which echoes it and handles backspace, then reported back with its length and its bytes
// in hex. The line "key" then reads one raw byte with UARTgetc, unechoed, and prints its value:
// a way to see what a terminal sends for Enter, Escape or Backspace.
#include <stdint.h>

#include "console/uartstdio.h"
#include "drivers/gpio.h"
#include "drivers/sysctl.h"
#include "drivers/uart.h"

namespace {

constexpr uint32_t kClockConfig = SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ |
                                  SYSCTL_OSC_MAIN;  // 80 MHz from the PLL on the 16 MHz crystal
constexpr uint32_t kConsolePort = 0;
constexpr uint32_t kConsoleBaud = 115200;
constexpr uint32_t kConsoleClockHz = 16000000;  // UART0 counts from the internal oscillator
constexpr uint32_t kLineChars = 16;

// The console's pins and clock, as in the speed controller: UART0 on PA0 (RX) and PA1 (TX),
// clocked from the internal oscillator so the baud rate does not depend on the system clock.
void InitConsole() {
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
  GPIOPinConfigure(GPIO_PA0_U0RX);
  GPIOPinConfigure(GPIO_PA1_U0TX);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
  UARTClockSourceSet(UART0_BASE, UART_CLOCK_PIOSC);
  GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
  UARTStdioConfig(kConsolePort, kConsoleBaud, kConsoleClockHz);
}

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
  SysCtlClockSet(kClockConfig);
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
