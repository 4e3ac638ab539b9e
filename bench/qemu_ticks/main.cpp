// The reference for the 1 kHz tick figure (scripts/bench-sim): the uptime example's work on QEMU's
// lm3s6965evb (a Cortex-M3), with QEMU taking the exceptions in its own engine. The core clock is
// set to 50 MHz (QEMU's model of that board divides 200 MHz by RCC.SYSDIV + 1), SysTick counts it
// and interrupts at 1 kHz, the core sleeps in WFI between ticks, the handler counts, and after
// `qemu_ticks_wanted` ticks (patched into a copy of the image by the benchmark, as are the period
// and the sleep below) the run ends with
// the semihosting exit call (QEMU started with `-semihosting-config enable=on,target=native`).
// Only the architecture's registers are used (SysTick and the vector table), and the one clock
// register of that board. Before the tick starts, the image prints SysTick's CALIB as QEMU gives it.
#include <stdint.h>

extern "C" {
extern uint32_t __stack_top, __bss_start, __bss_end;
volatile uint32_t qemu_ticks;
extern const uint32_t qemu_ticks_wanted, qemu_ticks_reload, qemu_ticks_sleep;
__attribute__((used)) const uint32_t qemu_ticks_wanted = 1000;
// SysTick's reload (a period of reload + 1 core cycles) and whether the core sleeps between ticks:
// 1 kHz and WFI as built; the benchmark's busy variant sets a short period and no sleep, which
// leaves only the exceptions and QEMU's timer to cost host time.
__attribute__((used)) const uint32_t qemu_ticks_reload = 50'000'000 / 1000 - 1;
__attribute__((used)) const uint32_t qemu_ticks_sleep = 1;
[[noreturn]] void qemu_ticks_reset();
void qemu_ticks_systick();
}

namespace {

// Read as the image holds it (the benchmark patches it), not as the compiler saw it.
uint32_t patched(const uint32_t& constant) { return *static_cast<const volatile uint32_t*>(&constant); }

volatile uint32_t& word(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

// SysTick (the architecture's, in the system control space).
constexpr uint32_t kSysTickCtrl = 0xE000'E010u, kSysTickLoad = 0xE000'E014u, kSysTickVal = 0xE000'E018u;
constexpr uint32_t kSysTickCalib = 0xE000'E01Cu;
constexpr uint32_t kCtrlEnable = 1u << 0, kCtrlTickInt = 1u << 1, kCtrlCoreClock = 1u << 2;

// The board's run-mode clock configuration: SYSDIV in bits 26:23, USESYSDIV in bit 22.
constexpr uint32_t kRcc = 0x400F'E060u;
constexpr uint32_t kRccSysDivShift = 23, kRccSysDivMask = 0xFu << 23, kRccUseSysDiv = 1u << 22;
constexpr uint32_t kSysDivFor50MHz = 3;  // 200 MHz / 4

// Semihosting (BKPT 0xAB): r0 the operation, r1 its argument.
uint32_t semihost(uint32_t operation, uint32_t argument) {
  register uint32_t r0 __asm("r0") = operation;
  register uint32_t r1 __asm("r1") = argument;
  __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}
constexpr uint32_t kSysWrite0 = 0x04, kSysExit = 0x18, kApplicationExit = 0x20026;

void print_hex(const char* label, uint32_t value) {
  char line[40];
  unsigned n = 0;
  while (*label) line[n++] = *label++;
  line[n++] = '0';
  line[n++] = 'x';
  for (int shift = 28; shift >= 0; shift -= 4) line[n++] = "0123456789abcdef"[(value >> shift) & 0xF];
  line[n++] = '\n';
  line[n] = 0;
  semihost(kSysWrite0, reinterpret_cast<uint32_t>(line));
}

}  // namespace

extern "C" void qemu_ticks_systick() { qemu_ticks = qemu_ticks + 1; }

int main() {
  word(kRcc) = (word(kRcc) & ~kRccSysDivMask) | (kSysDivFor50MHz << kRccSysDivShift) | kRccUseSysDiv;
  print_hex("calib ", word(kSysTickCalib));
  word(kSysTickLoad) = patched(qemu_ticks_reload);
  word(kSysTickVal) = 0;
  word(kSysTickCtrl) = kCtrlEnable | kCtrlTickInt | kCtrlCoreClock;
  const uint32_t wanted = patched(qemu_ticks_wanted);
  if (patched(qemu_ticks_sleep)) {
    while (qemu_ticks < wanted) __asm volatile("wfi");
  } else {
    while (qemu_ticks < wanted) {
    }
  }
  word(kSysTickCtrl) = 0;
  print_hex("ticks ", qemu_ticks);
  semihost(kSysExit, kApplicationExit);
  return 0;
}

extern "C" [[noreturn]] void qemu_ticks_reset() {
  for (uint32_t* to = &__bss_start; to < &__bss_end;) *to++ = 0;
  main();
  for (;;) {
  }
}

namespace {
using Vector = void (*)();
extern "C" [[noreturn]] __attribute__((naked)) void qemu_ticks_park() { __asm volatile("1: b 1b"); }
}  // namespace

extern "C" __attribute__((section(".vectors"), used)) const Vector qemu_ticks_vectors[16] = {
    reinterpret_cast<Vector>(&__stack_top), qemu_ticks_reset,
    qemu_ticks_park, qemu_ticks_park, qemu_ticks_park, qemu_ticks_park, qemu_ticks_park,  // NMI, faults
    nullptr, nullptr, nullptr, nullptr,                                                   // reserved
    qemu_ticks_park, qemu_ticks_park, nullptr, qemu_ticks_park, qemu_ticks_systick,       // SVC .. SysTick
};
