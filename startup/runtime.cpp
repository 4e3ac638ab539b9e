// The run-time start-up: from the reset handler's branch to main, with nothing of a C library.
#include <cstdint>

extern "C" {
// Link-time symbols of the memory layout.
extern std::uint32_t __stack;
extern std::uint32_t __STACK_SIZE;
extern std::uint32_t __data_load;
extern std::uint32_t __data_start;
extern std::uint32_t __data_end;
extern std::uint32_t __bss_start;
extern std::uint32_t __bss_end;

[[noreturn]] void _start();
void initStaticData();
}

// Static data first comes from flash, or is zeroed. The loops stay loops: built freestanding and
// without loop-to-library-call rewriting, so no memcpy or memset is needed.
void initStaticData() {
  const std::uint32_t* from = &__data_load;
  for (std::uint32_t* to = &__data_start; to < &__data_end;) *to++ = *from++;
  for (std::uint32_t* to = &__bss_start; to < &__bss_end;) *to++ = 0;
}

// 1. Full access to coprocessors 10 and 11 (the FPU): CPACR |= 0x00F00000, then a barrier so the
//    grant is in force before any floating-point instruction could run.
// 2. The stack pointer to __stack + __STACK_SIZE, aligned down to 8 as the calling standard wants.
// 3. Static data, then main(0, NULL). Should main return, its result is ignored and the core
//    stays in a branch to itself (the exit path, with status 1 in r0), touching nothing.
extern "C" [[noreturn]] __attribute__((naked)) void _start() {
  __asm volatile(
      "  ldr r0, =0xE000ED88\n"
      "  ldr r1, [r0]\n"
      "  orr r1, r1, #0x00F00000\n"
      "  str r1, [r0]\n"
      "  dsb\n"
      "  isb\n"
      "  ldr r0, =__stack\n"
      "  ldr r1, =__STACK_SIZE\n"
      "  add r0, r0, r1\n"
      "  bic r0, r0, #7\n"
      "  mov sp, r0\n"
      "  bl initStaticData\n"
      "  movs r0, #0\n"
      "  movs r1, #0\n"
      "  bl main\n"
      "  movs r0, #1\n"
      "  .thumb_func\n"
      "  .type _exit, %function\n"
      "_exit:\n"
      "  b _exit\n"
      "  .ltorg\n");
}
