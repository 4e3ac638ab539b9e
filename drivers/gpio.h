// GPIO ports: pin functions and pad set-up.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GPIO_PORTA_BASE 0x40004000u
#define GPIO_PORTB_BASE 0x40005000u
#define GPIO_PORTE_BASE 0x40024000u

#define GPIO_PIN_0 0x01u
#define GPIO_PIN_1 0x02u
#define GPIO_PIN_3 0x08u
#define GPIO_PIN_4 0x10u

// Pin configuration words for GPIOPinConfigure: port in bits 23:16 (A = 0), 4 x pin in 15:8,
// the pin's function code in 3:0.
#define GPIO_PA0_U0RX 0x00000001u
#define GPIO_PA1_U0TX 0x00000401u
#define GPIO_PB4_M0PWM2 0x00011004u

void GPIOPinConfigure(uint32_t ui32PinConfig);
// Hands the pins to the peripheral selected with GPIOPinConfigure, 2 mA push-pull.
void GPIOPinTypeUART(uint32_t ui32Port, uint8_t ui8Pins);
void GPIOPinTypePWM(uint32_t ui32Port, uint8_t ui8Pins);
// Turns the pins into analog inputs.
void GPIOPinTypeADC(uint32_t ui32Port, uint8_t ui8Pins);

#ifdef __cplusplus
}
#endif
