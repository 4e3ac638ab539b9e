// Exception vectors and handlers. The vector table sits at address 0, where the core reads the
// initial stack pointer and the reset handler. No interrupt is ever enabled, so every other entry
// only parks the core: NMI, hard fault (which every configurable fault escalates to, since none
// is enabled on its own) and anything unexpected spin until the next reset, leaving the
// peripherals (the PWM output among them) as they were.
#include <cstdint>

extern "C" {
extern std::uint32_t __STACK_TOP;  // only its address is used: the initial stack pointer
[[noreturn]] void ResetISR();
[[noreturn]] void _start();  // the run-time start-up
}

// Parking handlers: a branch to themselves, touching no register and no memory. File-local, with
// C names so a debugger or the simulator shows them as they are called here.
extern "C" {
[[noreturn]] __attribute__((naked)) static void NmiSR() { __asm volatile("1: b 1b"); }
[[noreturn]] __attribute__((naked)) static void FaultISR() { __asm volatile("1: b 1b"); }
[[noreturn]] __attribute__((naked)) static void IntDefaultHandler() { __asm volatile("1: b 1b"); }
}

namespace {
using Vector = void (*)();
constexpr std::uint32_t kVectorCount = 155;  // 16 core exceptions and interrupts 0-138
}  // namespace

// A plain branch: nothing is pushed and the link register is left alone.
[[noreturn]] __attribute__((naked)) void ResetISR() { __asm volatile("b _start"); }

#define D IntDefaultHandler
extern "C" __attribute__((section(".intvecs"), used))
const Vector g_pfnVectors[kVectorCount] = {
    reinterpret_cast<Vector>(&__STACK_TOP),
    ResetISR, NmiSR, FaultISR,
    D, D, D,              // memory management, bus and usage faults
    0, 0, 0, 0,           // reserved
    D, D,                 // supervisor call, debug monitor
    0,                    // reserved
    D, D,                 // PendSV, SysTick
    D, D, D, D, D, D, D, D, D, D,   // interrupts 0-9
    D, D, D, D, D, D, D, D, D, D,   // 10-19
    D, D, D, D, D, D, D, D, D, D,   // 20-29
    D, D, D, D, D, D, D, D, D, D,   // 30-39
    D, 0, 0, D, D, D, D, D, D, D,   // 40-49
    D, D, 0, 0, D, D, D, D, D, D,   // 50-59
    D, D, D, D, 0, 0, 0, 0, D, D,   // 60-69
    D, D, 0, 0, 0, 0, 0, 0, 0, 0,   // 70-79
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 80-89
    0, 0, D, D, D, D, D, D, D, D,   // 90-99
    D, D, D, D, D, D, D, 0, 0, D,   // 100-109
    D, D, D, D, 0, 0, D, D, D, D,   // 110-119
    D, D, D, D, D, D, D, D, D, D,   // 120-129
    D, D, D, D, D, D, D, D, D,      // 130-138
};
#undef D
