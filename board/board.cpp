// The board's bring-up: clock and console.
#include "board/board.h"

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

}  // namespace

extern "C" {

void BoardClockInit(void) { SysCtlClockSet(kClockConfig); }

void BoardConsoleInit(void) {
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
  GPIOPinConfigure(GPIO_PA0_U0RX);
  GPIOPinConfigure(GPIO_PA1_U0TX);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
  UARTClockSourceSet(UART0_BASE, UART_CLOCK_PIOSC);
  GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
  UARTStdioConfig(kConsolePort, kConsoleBaud, kConsoleClockHz);
}

}  // extern "C"
