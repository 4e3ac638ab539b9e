// Example: three periodic timer interrupts blinking the evaluation board's LED at three rates.
// TIMER0 toggles PF1 (red) every 500 ms, TIMER1 PF2 (blue) every 250 ms, TIMER2 PF3 (green) every
// 125 ms; the core sleeps (WFI) between interrupts. Runs at 80 MHz: a period of T seconds is
// TAILR = 80,000,000 * T - 1 (a down-counting periodic timer times out every TAILR + 1 clocks).
#include <stdint.h>

#include "app/single_ended.h"
#include "drivers/sysctl.h"
#include "examples/blinky_timers/timer_regs.h"
#include "examples/uptime/vectors.h"

namespace {

using namespace blinky_regs;

constexpr uint32_t kCoreHz = 80'000'000;

struct Blinker {
  unsigned timer;
  uint32_t pin;        // the port F pin mask it toggles
  uint32_t period_ms;  // time between toggles
};
constexpr Blinker kBlinkers[] = {{0, hw::bit<1>, 500}, {1, hw::bit<2>, 250}, {2, hw::bit<3>, 125}};

template <unsigned N>
void toggle_on_timeout() {
  hw::at(timer_base(kBlinkers[N].timer), kIcr).write(kTatocint);
  const hw::Reg led = gpio_f_data(kBlinkers[N].pin);
  led.write(led.read() ^ kBlinkers[N].pin);
}

extern "C" void Timer0AHandler() { toggle_on_timeout<0>(); }
extern "C" void Timer1AHandler() { toggle_on_timeout<1>(); }
extern "C" void Timer2AHandler() { toggle_on_timeout<2>(); }

constexpr example::VectorTable make_table() {
  example::VectorTable t = example::make_vectors(example::ExampleUnusedHandler, example::ExampleUnusedHandler);
  t.entries[16 + timer_a_irq(0)] = Timer0AHandler;
  t.entries[16 + timer_a_irq(1)] = Timer1AHandler;
  t.entries[16 + timer_a_irq(2)] = Timer2AHandler;
  return t;
}
alignas(1024) constexpr example::VectorTable kVectors = make_table();

void start_leds() {
  kRcgcGpio.set_bits(kPortF);
  while (!kPrGpio.any(kPortF)) {
  }
  kGpioFDir.set_bits(hw::bit<1> | hw::bit<2> | hw::bit<3>);
  kGpioFDen.set_bits(hw::bit<1> | hw::bit<2> | hw::bit<3>);
}

void start_timer(const Blinker& b) {
  const uint32_t base = timer_base(b.timer);
  hw::at(base, kCtl).write(0);
  hw::at(base, kCfg).write(kCfg32Bit);
  hw::at(base, kTamr).write(kTamrPeriodic);
  hw::at(base, kTailr).write(kCoreHz / 1000 * b.period_ms - 1);
  hw::at(base, kIcr).write(kTatocint);
  hw::at(base, kImr).write(kTatoim);
  kNvicEn0.set_bits(1u << timer_a_irq(b.timer));
}

}  // namespace

int main(void) {
  SysCtlClockSet(speed_control::kClockConfig);  // 80 MHz
  kVtor.write(reinterpret_cast<uint32_t>(&kVectors));
  start_leds();
  kRcgcTimer.set_bits(hw::bit<0> | hw::bit<1> | hw::bit<2>);
  while ((kPrTimer.read() & 0x7) != 0x7) {
  }
  for (const Blinker& b : kBlinkers) start_timer(b);
  // Enabled last and together, so that the three start in step.
  for (const Blinker& b : kBlinkers) hw::at(timer_base(b.timer), kCtl).write(kTaen);
  for (;;) __asm volatile("wfi");
}
