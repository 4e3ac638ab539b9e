// Speed control: a potentiometer on AIN0 (PE3) sets the duty of a 40 kHz PWM on PB4 (PWM module 0,
// output 2); every 250 ms the firmware samples, scales, applies and reports the speed on UART0.
// This file holds the set-up and I/O routines; app/main.cpp the banner and the control loop.
#include "app/single_ended.h"

#include "board/board.h"
#include "drivers/adc.h"
#include "drivers/gpio.h"
#include "drivers/pwm.h"
#include "drivers/sysctl.h"

namespace {

using speed_control::kPwmPeriod;

constexpr uint32_t kSequencer = 3;   // one sample per trigger
constexpr uint32_t kMinWidth = 70;   // narrower pulses do not turn the motor

}  // namespace

extern "C" {

// The board's console: UART0 on PA0/PA1 at 115200 baud from the internal oscillator.
void InitConsole(void) { BoardConsoleInit(); }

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
