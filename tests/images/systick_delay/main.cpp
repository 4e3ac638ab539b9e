// Benchmark image: a delay made of SysTick COUNTFLAG polls (the course-lab SysTick_Wait), one
// line on the console per second. SysTick counts the 80 MHz core clock with no interrupt.
#include <stdint.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/sysctl.h"
#include "examples/uptime/core_regs.h"

namespace {

constexpr uint32_t kTicksPerMs = 80'000;

void wait_ms(uint32_t ulMs) {
  using namespace core_regs;
  kStReload.write(kTicksPerMs - 1);
  kStCurrent.write(0);
  kStCtrl.write(kStEnable | kStCoreClock);
  for (uint32_t i = 0; i < ulMs; ++i) {
    while (!kStCtrl.any(kStCountFlag)) {
    }
  }
  kStCtrl.write(0);
}

}  // namespace

int main(void) {
  SysCtlClockSet(speed_control::kClockConfig);  // 80 MHz, and the speed controller's console
  InitConsole();
  for (uint32_t ulSeconds = 1;; ++ulSeconds) {
    wait_ms(1000);
    UARTprintf("%u s\n", ulSeconds);
  }
}
