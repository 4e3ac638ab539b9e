// Example: two tasks on their own stacks (PSP), switched every 10 ms by PendSV, which the SysTick
// handler pends. Each task prints its name and the slice number when it gets a new slice; PendSV
// has the lowest priority, so the switch happens once no other handler runs, and it saves the
// FP registers S16-S31 too when the task's frame says it used the FPU.
#include <stdint.h>

#include "app/single_ended.h"
#include "console/uartstdio.h"
#include "drivers/sysctl.h"
#include "examples/uptime/core_regs.h"
#include "examples/uptime/vectors.h"

namespace {

constexpr uint32_t kCoreHz = 80'000'000;
constexpr uint32_t kSliceHz = 100;
constexpr uint32_t kStackWords = 256;
constexpr uint32_t kThreadPsp = 0xFFFF'FFFD;  // EXC_RETURN: thread mode, process stack, no FP
constexpr uint32_t kThumb = 1u << 24;

volatile uint32_t g_ulSlice;

}  // namespace

// Read and written by the PendSV handler: the running task and each task's saved stack pointer.
extern "C" {
uint32_t g_ulCurrentTask;
uint32_t* g_pulTaskSp[2];
}

namespace {

alignas(8) uint32_t g_pulStacks[2][kStackWords];

[[noreturn]] void run_task(const char* pcName) {
  uint32_t ulSeen = g_ulSlice;
  for (;;) {
    while (g_ulSlice == ulSeen) {
    }
    ulSeen = g_ulSlice;
    UARTprintf("%s %u\n", pcName, ulSeen);
  }
}

[[noreturn]] void task_a() { run_task("task A"); }
[[noreturn]] void task_b() { run_task("task B"); }

extern "C" void SysTickHandler() {
  g_ulSlice = g_ulSlice + 1;
  core_regs::kIcsr.write(core_regs::kIcsrPendSvSet);
}

// Saves R4-R11 and EXC_RETURN (and S16-S31 for a frame with FP state) on the running task's
// stack, swaps the stack pointers, and restores the other task the same way.
extern "C" __attribute__((naked)) void PendSvHandler() {
  __asm volatile(
      "mrs r0, psp\n"
      "tst lr, #0x10\n"
      "it eq\n"
      "vstmdbeq r0!, {s16-s31}\n"
      "stmdb r0!, {r4-r11, lr}\n"
      "ldr r1, =g_ulCurrentTask\n"
      "ldr r2, [r1]\n"
      "ldr r3, =g_pulTaskSp\n"
      "str r0, [r3, r2, lsl #2]\n"
      "eor r2, r2, #1\n"
      "str r2, [r1]\n"
      "ldr r0, [r3, r2, lsl #2]\n"
      "ldmia r0!, {r4-r11, lr}\n"
      "tst lr, #0x10\n"
      "it eq\n"
      "vldmiaeq r0!, {s16-s31}\n"
      "msr psp, r0\n"
      "bx lr\n");
}

alignas(1024) constexpr example::VectorTable kVectors = example::make_vectors(PendSvHandler, SysTickHandler);

// Task B's first context, as PendSV would have saved it: R4-R11 and EXC_RETURN under the frame
// the core unstacks (R0-R3, R12, LR, PC, xPSR).
uint32_t* initial_stack(uint32_t* pulTop, void (*pfnEntry)()) {
  uint32_t* sp = pulTop - 8;
  for (int i = 0; i < 5; ++i) sp[i] = 0;
  sp[5] = 0xFFFF'FFFF;  // LR: a task never returns
  sp[6] = reinterpret_cast<uint32_t>(pfnEntry) & ~1u;
  sp[7] = kThumb;
  sp -= 9;
  for (int i = 0; i < 8; ++i) sp[i] = 0;
  sp[8] = kThreadPsp;
  return sp;
}

[[noreturn]] void start_tasks() {
  using namespace core_regs;
  kVtor.write(reinterpret_cast<uint32_t>(&kVectors));
  kShpr3.modify(ShprPendSv::mask, ShprPendSv::put(0xE0));  // PendSV last
  g_pulTaskSp[1] = initial_stack(g_pulStacks[1] + kStackWords, task_b);
  g_ulCurrentTask = 0;
  kStReload.write(kCoreHz / kSliceHz - 1);
  kStCurrent.write(0);
  kStCtrl.write(kStEnable | kStTickInt | kStCoreClock);
  // Task A runs on from here, on its own stack.
  uint32_t* pulTopA = g_pulStacks[0] + kStackWords;
  __asm volatile(
      "msr psp, %0\n"
      "movs r0, #2\n"
      "msr control, r0\n"
      "isb\n" ::"r"(pulTopA)
      : "r0", "memory");
  task_a();
}

}  // namespace

int main(void) {
  SysCtlClockSet(speed_control::kClockConfig);  // 80 MHz, and the speed controller's console
  InitConsole();
  UARTprintf("Two tasks, switched by PendSV every %u ms.\n", 1000 / kSliceHz);
  start_tasks();
}
