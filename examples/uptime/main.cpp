// Example: a 1 kHz tick from SysTick, the core asleep (WFI) between ticks, the uptime printed on
// the console every second. Runs at 80 MHz; SysTick counts the core clock, 80,000 per tick.
#include <stdint.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/sysctl.h"
#include "examples/uptime/core_regs.h"
#include "examples/uptime/vectors.h"

// Milliseconds since the tick started, counted by the SysTick handler.
extern "C" {
volatile uint32_t g_ulMilliseconds;
}

namespace {

constexpr uint32_t kCoreHz = 80'000'000;
constexpr uint32_t kTickHz = 1000;

extern "C" void SysTickHandler() { g_ulMilliseconds = g_ulMilliseconds + 1; }

alignas(1024) constexpr example::VectorTable kVectors = example::make_vectors(example::ExampleUnusedHandler, SysTickHandler);

void start_tick() {
  using namespace core_regs;
  kVtor.write(reinterpret_cast<uint32_t>(&kVectors));
  kStReload.write(kCoreHz / kTickHz - 1);
  kStCurrent.write(0);  // any write clears it: the first tick comes a whole period later
  kStCtrl.write(kStEnable | kStTickInt | kStCoreClock);
}

}  // namespace

int main(void) {
  SysCtlClockSet(speed_control::kClockConfig);  // 80 MHz, and the speed controller's console
  InitConsole();
  UARTprintf("Uptime: SysTick at %u Hz, asleep between ticks.\n", kTickHz);
  start_tick();
  uint32_t ulNextReport = kTickHz;
  for (;;) {
    __asm volatile("wfi");
    if (g_ulMilliseconds >= ulNextReport) {
      UARTprintf("uptime %u s\n", ulNextReport / kTickHz);
      ulNextReport += kTickHz;
    }
  }
}
