// The chip's registers the lab examples program, by address and named as in the datasheet's
// register tables: system control (clock gates, ready bits, reset cause), the GPIO ports, PWM
// module 1, watchdog 0, timer 0, ADC module 0 and the NVIC's enables; plus the evaluation board's wiring of port F and
// two helpers every example needs (start a block's clock, wait with SysTick). The core's SysTick
// and SCB registers come from examples/uptime/core_regs.h, the vector table from vectors.h there.
#pragma once

#include <stdint.h>

#include "drivers/reg.h"
#include "examples/uptime/core_regs.h"
#include "examples/uptime/vectors.h"

namespace tm4c {

using hw::bit;
using hw::Reg;

// The internal 16 MHz oscillator (PIOSC) clocks the core after reset; the examples that do not use
// the console stay on it, so their timing does not depend on the crystal or the PLL.
inline constexpr uint32_t kPioscHz = 16'000'000;

// ---- System control (0x400F_E000) ----
inline constexpr uint32_t kSysctl = 0x400FE000;
inline constexpr Reg kResc{kSysctl + 0x05C};  // reset cause, sticky until written 0
inline constexpr Reg kRcc{kSysctl + 0x060};
inline constexpr uint32_t kRccUsePwmDiv = bit<20>;  // 0: the PWM modules count the system clock
// Run-mode clock gates and the matching "peripheral ready" registers, one bit per instance.
inline constexpr Reg kRcgcWd{kSysctl + 0x600}, kRcgcTimer{kSysctl + 0x604}, kRcgcGpio{kSysctl + 0x608},
    kRcgcAdc{kSysctl + 0x638}, kRcgcPwm{kSysctl + 0x640};
inline constexpr Reg kPrWd{kSysctl + 0xA00}, kPrTimer{kSysctl + 0xA04}, kPrGpio{kSysctl + 0xA08},
    kPrAdc{kSysctl + 0xA38}, kPrPwm{kSysctl + 0xA40};
inline constexpr uint32_t kPortA = bit<0>, kPortB = bit<1>, kPortE = bit<4>, kPortF = bit<5>;

// RESC bits: what caused the last reset(s); they add up until software clears them.
inline constexpr uint32_t kRescExt = bit<0>, kRescPor = bit<1>, kRescBor = bit<2>, kRescWdt0 = bit<3>;
inline constexpr uint32_t kRescSw = bit<4>, kRescWdt1 = bit<5>, kRescMoscFail = bit<16>;

// A block's registers must not be touched until its clock runs: set the gate, then wait for the
// ready bit (an access to a block whose clock is still off is a bus fault on the chip).
inline void enable_clock(Reg gate, Reg ready, uint32_t instances) {
  gate.set_bits(instances);
  while ((ready.read() & instances) != instances) {
  }
}

// ---- GPIO (APB apertures, the ones in use after reset) ----
struct GpioPort {
  uint32_t base;
  // DATA is a window of 256 words: address bits 9:2 are a mask of the pins an access touches, so
  // writing one pin needs no read-modify-write (and cannot race with an interrupt handler).
  constexpr Reg data(uint32_t pins) const { return Reg{base + (pins << 2)}; }
  constexpr Reg dir() const { return Reg{base + 0x400}; }   // 1 = output
  constexpr Reg is() const { return Reg{base + 0x404}; }    // interrupt sense: 1 = level, 0 = edge
  constexpr Reg ibe() const { return Reg{base + 0x408}; }   // 1 = both edges
  constexpr Reg iev() const { return Reg{base + 0x40C}; }   // 1 = rising / high, 0 = falling / low
  constexpr Reg im() const { return Reg{base + 0x410}; }    // 1 = the pin's interrupt is passed on
  constexpr Reg ris() const { return Reg{base + 0x414}; }
  constexpr Reg mis() const { return Reg{base + 0x418}; }   // RIS AND IM
  constexpr Reg icr() const { return Reg{base + 0x41C}; }   // write 1: clear an edge flag
  constexpr Reg afsel() const { return Reg{base + 0x420}; } // 1 = a peripheral (PCTL) drives the pin
  constexpr Reg pur() const { return Reg{base + 0x510}; }   // weak pull-up
  constexpr Reg den() const { return Reg{base + 0x51C}; }   // digital enable: 0 = the pin is dead
  constexpr Reg lock() const { return Reg{base + 0x520}; }
  constexpr Reg cr() const { return Reg{base + 0x524}; }    // commit: AFSEL/PUR/PDR/DEN writes count
  constexpr Reg amsel() const { return Reg{base + 0x528}; }
  constexpr Reg pctl() const { return Reg{base + 0x52C}; }  // 4 bits per pin: the function code
};
inline constexpr GpioPort kGpioA{0x40004000}, kGpioB{0x40005000}, kGpioE{0x40024000}, kGpioF{0x40025000};
inline constexpr uint32_t kGpioUnlockKey = 0x4C4F434B;  // "LOCK" in ASCII

// The evaluation board's port F: the RGB LED (on while its pin drives high) and the two buttons
// (to ground when pressed, no pull-up on the board: the pin's own pull-up must be on).
inline constexpr uint32_t kSw2 = bit<0>, kRed = bit<1>, kBlue = bit<2>, kGreen = bit<3>, kSw1 = bit<4>;
inline constexpr uint32_t kRgbLed = kRed | kBlue | kGreen;

// Interrupt numbers (exception 16 + n) and the NVIC's set-enable registers, 32 lines each.
inline constexpr unsigned kIrqAdc0Ss0 = 14;  // ADC0 sequencer n: 14 + n
inline constexpr unsigned kIrqGpioF = 30;
inline void nvic_enable(unsigned irq) { Reg{0xE000E100 + 4 * (irq / 32)}.write(1u << (irq % 32)); }

// A vector table with one more interrupt handler in it.
constexpr example::VectorTable with_irq(example::VectorTable t, unsigned irq, example::Handler h) {
  t.entries[16 + irq] = h;
  return t;
}

// ---- PWM module 1 (0x4002_9000): generator n at 0x040 + 0x40 * n ----
inline constexpr uint32_t kPwm1 = 0x40029000;
inline constexpr Reg kPwm1Enable{kPwm1 + 0x008};  // bit n: output MnPWMn reaches its pin
struct PwmGenerator {
  uint32_t base;
  constexpr Reg ctl() const { return Reg{base + 0x00}; }
  constexpr Reg load() const { return Reg{base + 0x10}; }
  constexpr Reg cmpa() const { return Reg{base + 0x18}; }
  constexpr Reg cmpb() const { return Reg{base + 0x1C}; }
  constexpr Reg gena() const { return Reg{base + 0x20}; }
  constexpr Reg genb() const { return Reg{base + 0x24}; }
};
constexpr PwmGenerator pwm1_generator(unsigned n) { return PwmGenerator{kPwm1 + 0x40 + 0x40 * n}; }
inline constexpr uint32_t kPwmGenEnable = bit<0>;  // CTL: the counter runs (MODE 0: counts down)
// GENA/GENB actions, 2 bits per event: 2 drives the output low, 3 drives it high.
inline constexpr uint32_t kActLoadHigh = 3u << 2, kActCmpADownLow = 2u << 6, kActCmpBDownLow = 2u << 10;

// ---- Watchdog 0 (0x4000_0000), counting the system clock ----
inline constexpr uint32_t kWdt0 = 0x40000000;
inline constexpr Reg kWdt0Load{kWdt0 + 0x000}, kWdt0Ctl{kWdt0 + 0x008}, kWdt0Icr{kWdt0 + 0x00C};
inline constexpr Reg kWdt0Test{kWdt0 + 0x418}, kWdt0Lock{kWdt0 + 0xC00};
inline constexpr uint32_t kWdtIntEn = bit<0>, kWdtResEn = bit<1>, kWdtStall = bit<8>;
inline constexpr uint32_t kWdtUnlockKey = 0x1ACCE551;

// ---- 16/32-bit timer 0 (0x4003_0000): timer A, or A and B as one 32-bit counter ----
inline constexpr uint32_t kTimer0 = 0x40030000;
inline constexpr Reg kTimer0Cfg{kTimer0 + 0x000}, kTimer0Tamr{kTimer0 + 0x004}, kTimer0Ctl{kTimer0 + 0x00C},
    kTimer0Tailr{kTimer0 + 0x028};
inline constexpr uint32_t kTimerCfg32Bit = 0x0;      // CFG: A and B concatenated
inline constexpr uint32_t kTimerTamrPeriodic = 0x2;  // TAMR: periodic, counting down from TAILR
inline constexpr uint32_t kTimerTaen = bit<0>;       // CTL: A counts
inline constexpr uint32_t kTimerTaote = bit<5>;      // CTL: A's time-out is an ADC trigger

// ---- ADC module 0 (0x4003_8000): four sample sequencers, SSn's registers at 0x040 + 0x20 * n ----
inline constexpr uint32_t kAdc0 = 0x40038000;
inline constexpr Reg kAdc0Actss{kAdc0 + 0x000}, kAdc0Ris{kAdc0 + 0x004}, kAdc0Im{kAdc0 + 0x008},
    kAdc0Isc{kAdc0 + 0x00C}, kAdc0Emux{kAdc0 + 0x014}, kAdc0Sac{kAdc0 + 0x030};
struct AdcSequencer {
  uint32_t base;
  constexpr Reg mux() const { return Reg{base + 0x00}; }    // 4 bits per step: the input AINn
  constexpr Reg ctl() const { return Reg{base + 0x04}; }    // 4 bits per step: D, END, IE, TS
  constexpr Reg fifo() const { return Reg{base + 0x08}; }   // a read takes the oldest result
  constexpr Reg fstat() const { return Reg{base + 0x0C}; }
};
constexpr AdcSequencer adc0_sequencer(unsigned n) { return AdcSequencer{kAdc0 + 0x40 + 0x20 * n}; }
// SSCTLn's bits of step k (4 bits a step).
constexpr uint32_t adc_step_end(unsigned k) { return bit<1> << (4 * k); }   // the last step
constexpr uint32_t adc_step_ie(unsigned k) { return bit<2> << (4 * k); }    // INRn at its end
constexpr uint32_t adc_step_ts(unsigned k) { return bit<3> << (4 * k); }    // the temperature sensor
// EMUX: 4 bits per sequencer, the code of what starts it.
inline constexpr uint32_t kAdcTriggerTimer = 0x5;
constexpr uint32_t adc_emux(unsigned ss, uint32_t code) { return code << (4 * ss); }
inline constexpr uint32_t kAdcFullScale = 4096;  // 12-bit results, 0..4095 over 0..3.3 V

// ---- Waiting with SysTick (polled, no interrupt) ----
// Counts `us` microseconds of the core clock: SysTick's 24-bit counter holds up to 2^24 clocks
// (1.04 s at 16 MHz); COUNTFLAG sets when it reaches 0 and clears when CTRL is read.
inline void delay_us(uint32_t us, uint32_t core_hz = kPioscHz) {
  using namespace core_regs;
  kStCtrl.write(0);
  kStReload.write(us * (core_hz / 1'000'000) - 1);
  kStCurrent.write(0);  // any write clears the counter, so the count starts from RELOAD
  kStCtrl.write(kStEnable | kStCoreClock);
  while ((kStCtrl.read() & kStCountFlag) == 0) {
  }
  kStCtrl.write(0);
}

}  // namespace tm4c
