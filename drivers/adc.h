// ADC sample sequencers, processor-triggered and polled.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ADC0_BASE 0x40038000u

#define ADC_TRIGGER_PROCESSOR 0x0u
#define ADC_CTL_CH0 0x00u
#define ADC_CTL_D 0x10u     // differential pair
#define ADC_CTL_END 0x20u   // last step of the sequence
#define ADC_CTL_IE 0x40u    // set the completion flag after this step
#define ADC_CTL_TS 0x80u    // temperature sensor

void ADCSequenceConfigure(uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t ui32Trigger,
                          uint32_t ui32Priority);
void ADCSequenceStepConfigure(uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t ui32Step,
                              uint32_t ui32Config);
void ADCSequenceEnable(uint32_t ui32Base, uint32_t ui32SequenceNum);
void ADCProcessorTrigger(uint32_t ui32Base, uint32_t ui32SequenceNum);
void ADCIntClear(uint32_t ui32Base, uint32_t ui32SequenceNum);
// Non-zero while the sequencer's completion flag is set (raw when bMasked is false).
uint32_t ADCIntStatus(uint32_t ui32Base, uint32_t ui32SequenceNum, bool bMasked);
// Copies the sequencer's FIFO into pui32Buffer until it is empty, at most the FIFO's depth (8, 4, 4
// and 1 words for sequencers 0 to 3); the count.
int32_t ADCSequenceDataGet(uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t* pui32Buffer);

#ifdef __cplusplus
}
#endif
