// PWM generators and outputs.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PWM0_BASE 0x40028000u

// A generator is 0x40 x (generator + 1), an output that value plus the output number.
#define PWM_GEN_0 0x40u
#define PWM_GEN_1 0x80u
#define PWM_OUT_2 0x82u
#define PWM_OUT_3 0x83u
#define PWM_OUT_2_BIT 0x04u

#define PWM_GEN_MODE_DOWN 0x0u

// Count-down mode, the only one: outputs go high when the counter reloads, low at the compare.
// The other fields of the generator's control word are taken as given; bit 1 (up/down counting)
// is ignored and the generator counts down.
void PWMGenConfigure(uint32_t ui32Base, uint32_t ui32Gen, uint32_t ui32Config);
void PWMGenPeriodSet(uint32_t ui32Base, uint32_t ui32Gen, uint32_t ui32Period);
void PWMGenEnable(uint32_t ui32Base, uint32_t ui32Gen);
// Keeps the output high ui32Width ticks per period (ui32Width at most the period); 0 is low.
void PWMPulseWidthSet(uint32_t ui32Base, uint32_t ui32PWMOut, uint32_t ui32Width);
void PWMOutputState(uint32_t ui32Base, uint32_t ui32PWMOutBits, bool bEnable);

#ifdef __cplusplus
}
#endif
