// Speed control: a potentiometer on AIN0 (PE3) sets the duty of a 40 kHz PWM on PB4 (PWM module 0,
// output 2); every 250 ms the firmware samples, scales, applies and reports the speed on UART0.
#include "app/single_ended.h"

#include "console/uartstdio.h"
#include "drivers/adc.h"
#include "drivers/gpio.h"
#include "drivers/pwm.h"
#include "drivers/sysctl.h"
#include "drivers/uart.h"

using speed_control::kClockConfig;
using speed_control::kCyclesPerDelayCount;
using speed_control::kPassesPerSecond;
using speed_control::kPwmPeriod;
using speed_control::kTicksPerPercent;

namespace {

constexpr uint32_t kConsolePort = 0;
constexpr uint32_t kConsoleBaud = 115200;
constexpr uint32_t kConsoleClockHz = 16000000;  // UART0 counts from the internal oscillator
constexpr uint32_t kSequencer = 3;              // one sample per trigger
constexpr uint32_t kMinWidth = 70;              // narrower pulses do not turn the motor

}  // namespace

extern "C" {

void InitConsole(void) {
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
  GPIOPinConfigure(GPIO_PA0_U0RX);
  GPIOPinConfigure(GPIO_PA1_U0TX);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
  UARTClockSourceSet(UART0_BASE, UART_CLOCK_PIOSC);
  GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
  UARTStdioConfig(kConsolePort, kConsoleBaud, kConsoleClockHz);
}

void enableADC(void) {
  SysCtlPeripheralEnable(SYSCTL_PERIPH_ADC0);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOE);
  GPIOPinTypeADC(GPIO_PORTE_BASE, GPIO_PIN_3);
  ADCSequenceConfigure(ADC0_BASE, kSequencer, ADC_TRIGGER_PROCESSOR, 0);
  ADCSequenceStepConfigure(ADC0_BASE, kSequencer, 0, ADC_CTL_CH0 | ADC_CTL_IE | ADC_CTL_END);
  ADCSequenceEnable(ADC0_BASE, kSequencer);
  ADCIntClear(ADC0_BASE, kSequencer);
}

// One conversion of AIN0 as a pulse width: the sample doubled, at most the period, and 0 below
// the narrowest useful pulse.
uint32_t readADC(void) {
  uint32_t speed = 0;
  ADCProcessorTrigger(ADC0_BASE, kSequencer);
  while (ADCIntStatus(ADC0_BASE, kSequencer, false) == 0) {
  }
  ADCIntClear(ADC0_BASE, kSequencer);
  ADCSequenceDataGet(ADC0_BASE, kSequencer, &speed);
  speed <<= 1;
  if (speed > kPwmPeriod) {
    speed = kPwmPeriod;
  } else if (speed < kMinWidth) {
    speed = 0;
  }
  return speed;
}

void enablePWM(uint32_t speed) {
  SysCtlPeripheralEnable(SYSCTL_PERIPH_PWM0);
  while (!SysCtlPeripheralReady(SYSCTL_PERIPH_PWM0)) {
  }
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
  GPIOPinConfigure(GPIO_PB4_M0PWM2);
  GPIOPinTypePWM(GPIO_PORTB_BASE, GPIO_PIN_4);
  PWMGenConfigure(PWM0_BASE, PWM_GEN_1, PWM_GEN_MODE_DOWN);
  PWMGenPeriodSet(PWM0_BASE, PWM_GEN_1, kPwmPeriod);  // before the width, which counts from it
  PWMPulseWidthSet(PWM0_BASE, PWM_OUT_2, speed);
  PWMGenEnable(PWM0_BASE, PWM_GEN_1);
  PWMOutputState(PWM0_BASE, PWM_OUT_2_BIT, true);
}

}  // extern "C"

int main(void) {
  SysCtlClockSet(kClockConfig);
  InitConsole();

  UARTprintf("ADC ->\n");
  UARTprintf("  Type: Single Ended\n");
  UARTprintf("  Samples: One\n");
  UARTprintf("  Update Rate: 250ms\n");
  UARTprintf("  Input Pin: AIN0/PE3\n\n");
  UARTprintf("PWM ->\n");
  UARTprintf("  Frequency: 40KHz\n");
  UARTprintf("  Output Pin: PB4\n");

  enableADC();
  enablePWM(readADC());

  for (;;) {
    const uint32_t speed = readADC();
    PWMPulseWidthSet(PWM0_BASE, PWM_OUT_2, speed);
    UARTprintf("Speed = %3d%%\r", speed / kTicksPerPercent);
    // A quarter second at any clock: the rate is asked anew on every pass.
    SysCtlDelay(SysCtlClockGet() / (kPassesPerSecond * kCyclesPerDelayCount));
  }
}
