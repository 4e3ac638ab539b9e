// Example: a timer-triggered ADC reading the internal temperature sensor and AIN0 (PE3) once a
// second, printed on UART0 (the speed controller's console, 115200 baud, at 80 MHz).
//
// Timer 0 counts the 80 MHz system clock as one 32-bit periodic timer; with TAOTE set each
// time-out (every 80,000,000 clocks, 1 s) is an ADC trigger. ADC0's sequencer 1 takes that trigger
// (EMUX code 5) and runs two steps: step 0 the temperature sensor (TS0), step 1 AIN0 (MUX1 = 0),
// the last (END1) and the one that raises the sequencer's interrupt (IE1). Each result is the mean
// of 64 samples (SAC), which steadies the sensor's reading. The handler takes both results from
// the FIFO, the main loop sleeps (WFI) until a new pair arrives and prints it.
//
// The sensor's code gives the die temperature by TEMP = 147.5 - 75 * (VREFP - VREFN) * code /
// 4096 with the 3.3 V reference: in tenths of a degree, 1475 - 2475 * code / 4096, rounded to
// the nearest tenth, all in integers (the core has an FPU, but the console prints no floats).
#include <stdint.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/sysctl.h"
#include "examples/tm4c123.h"

using namespace tm4c;

namespace {

constexpr uint32_t kSystemHz = 80'000'000;
constexpr unsigned kSequencer = 1;  // 4 steps, two of them used
constexpr AdcSequencer kSs = adc0_sequencer(kSequencer);
constexpr uint32_t kAverage64 = 6;       // SAC: 2^6 samples per result
constexpr uint32_t kAin0Pin = bit<3>;    // PE3
constexpr uint32_t kReferenceMv = 3300;  // VREFP - VREFN: the 3.3 V supply

// Tenths of a degree Celsius from the sensor's code, rounded to nearest. The largest product,
// 2475 * 4095, fits in 32 bits with room to spare.
constexpr int32_t tenths_celsius(uint32_t code) {
  return 1475 - static_cast<int32_t>((2475 * code + kAdcFullScale / 2) / kAdcFullScale);
}
static_assert(tenths_celsius(2027) == 250, "the sensor reads 25.0 C at code 2027");
static_assert(tenths_celsius(0) == 1475 && tenths_celsius(4095) == -999, "the ends of the range");

// Millivolts on an input from its code: 0 at 0 V, 4095 at the 3.3 V reference.
constexpr uint32_t millivolts(uint32_t code) { return (code * kReferenceMv + 2047) / 4095; }

volatile uint32_t g_ulTemperatureCode, g_ulAin0Code, g_ulReadings;

extern "C" void Adc0Ss1Handler() {
  g_ulTemperatureCode = kSs.fifo().read() & 0xFFF;  // step 0 first: the FIFO keeps the order
  g_ulAin0Code = kSs.fifo().read() & 0xFFF;
  kAdc0Isc.write(bit<kSequencer>);  // clears INR1: the interrupt ends
  g_ulReadings = g_ulReadings + 1;
}

alignas(1024) constexpr example::VectorTable kVectors =
    with_irq(example::make_vectors(example::ExampleUnusedHandler, example::ExampleUnusedHandler),
             kIrqAdc0Ss0 + kSequencer, Adc0Ss1Handler);

void start_analog_pin() {
  enable_clock(kRcgcGpio, kPrGpio, kPortE);
  kGpioE.dir().clear_bits(kAin0Pin);
  kGpioE.afsel().set_bits(kAin0Pin);
  kGpioE.den().clear_bits(kAin0Pin);   // no digital input buffer on an analog pin
  kGpioE.amsel().set_bits(kAin0Pin);   // the pin reaches the ADC's multiplexer
}

void start_adc() {
  enable_clock(kRcgcAdc, kPrAdc, bit<0>);
  kAdc0Actss.clear_bits(bit<kSequencer>);  // program the sequencer while it is off
  kAdc0Emux.modify(adc_emux(kSequencer, 0xF), adc_emux(kSequencer, kAdcTriggerTimer));
  kAdc0Sac.write(kAverage64);
  kSs.mux().write(0u << 4);  // step 1: AIN0 (step 0's MUX is unused: TS0 takes the sensor)
  kSs.ctl().write(adc_step_ts(0) | adc_step_end(1) | adc_step_ie(1));
  kAdc0Isc.write(bit<kSequencer>);
  kAdc0Im.set_bits(bit<kSequencer>);
  nvic_enable(kIrqAdc0Ss0 + kSequencer);
  kAdc0Actss.set_bits(bit<kSequencer>);
}

void start_timer() {
  enable_clock(kRcgcTimer, kPrTimer, bit<0>);
  kTimer0Ctl.write(0);
  kTimer0Cfg.write(kTimerCfg32Bit);
  kTimer0Tamr.write(kTimerTamrPeriodic);
  kTimer0Tailr.write(kSystemHz - 1);  // a time-out every TAILR + 1 clocks
  kTimer0Ctl.write(kTimerTaote | kTimerTaen);
}

void print_reading(uint32_t ulSecond, uint32_t ulTemperatureCode, uint32_t ulAin0Code) {
  const int32_t lTenths = tenths_celsius(ulTemperatureCode);
  const uint32_t ulMagnitude = static_cast<uint32_t>(lTenths < 0 ? -lTenths : lTenths);
  UARTprintf("%3u s: die %s%u.%u C (TS %4u), AIN0 %4u mV (%4u)\n", ulSecond, lTenths < 0 ? "-" : "",
             ulMagnitude / 10, ulMagnitude % 10, ulTemperatureCode, millivolts(ulAin0Code), ulAin0Code);
}

}  // namespace

int main(void) {
  SysCtlClockSet(speed_control::kClockConfig);  // 80 MHz, and the speed controller's console
  InitConsole();
  core_regs::kVtor.write(reinterpret_cast<uint32_t>(&kVectors));
  UARTprintf("Temperature example: the die temperature and AIN0 once a second.\n");
  start_analog_pin();
  start_adc();
  start_timer();
  uint32_t ulPrinted = 0;
  for (;;) {
    // With interrupts masked (PRIMASK) the check and the sleep cannot be split by the handler: a
    // result that arrives after the check keeps its interrupt pending, which WFI wakes on, and the
    // handler runs once they are unmasked. The copy of the pair is taken masked too, so the two
    // codes always come from the same trigger.
    __asm volatile("cpsid i" ::: "memory");
    while (g_ulReadings == ulPrinted) {
      __asm volatile("wfi");
      __asm volatile("cpsie i\n\tisb\n\tcpsid i" ::: "memory");  // let the handler run
    }
    const uint32_t ulTemperatureCode = g_ulTemperatureCode, ulAin0Code = g_ulAin0Code;
    ulPrinted = g_ulReadings;
    __asm volatile("cpsie i" ::: "memory");
    print_reading(ulPrinted, ulTemperatureCode, ulAin0Code);
  }
}
