// Start-up of the compute benchmark, the same on every board: the core vectors (everything but
// reset parks), the FPU granted, static data set up, then main.
#include <stdint.h>

extern "C" {
extern uint32_t __stack_top, __data_load, __data_start, __data_end, __bss_start, __bss_end;
int main();
[[noreturn]] void compute_reset();
}

extern "C" [[noreturn]] __attribute__((naked)) void compute_park() { __asm volatile("1: b 1b"); }

// CPACR: full access to coprocessors 10 and 11 before any floating-point instruction, which the
// kernels and the compiler's code may use. The copy loops stay loops (built without the rewrite
// of loops into library calls).
extern "C" [[noreturn]] void compute_reset() {
  *reinterpret_cast<volatile uint32_t*>(0xE000'ED88u) |= 0x00F0'0000u;
  __asm volatile("dsb\n isb" ::: "memory");
  const uint32_t* from = &__data_load;
  for (uint32_t* to = &__data_start; to < &__data_end;) *to++ = *from++;
  for (uint32_t* to = &__bss_start; to < &__bss_end;) *to++ = 0;
  main();
  for (;;) {
  }
}

namespace {
using Vector = void (*)();
}

extern "C" __attribute__((section(".vectors"), used)) const Vector compute_vectors[16] = {
    reinterpret_cast<Vector>(&__stack_top), compute_reset,
    compute_park, compute_park, compute_park, compute_park, compute_park,  // NMI, faults
    nullptr, nullptr, nullptr, nullptr,                                   // reserved
    compute_park, compute_park, nullptr, compute_park, compute_park,      // SVC, monitor, PendSV, SysTick
};
