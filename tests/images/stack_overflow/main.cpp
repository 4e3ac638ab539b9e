// Test image: a recursion that never ends on its own. The linker script puts the stack at the very
// bottom of SRAM with the static data above it, so the descent must run off 0x20000000 into the
// reserved range (a bus fault, escalated to hard fault) and never into the data. Canaries in .data
// and .bss, right above the stack, show whether anything below them was written past its place.
#include <stdint.h>

extern "C" {
// Plain names, so the test finds them in the symbol table.
volatile uint32_t g_pui32DataCanary[4] __asm__("g_pui32DataCanary") = {0xC0FFEE01, 0xC0FFEE02,
                                                                     0xC0FFEE03, 0xC0FFEE04};
volatile uint32_t g_pui32BssCanary[4] __asm__("g_pui32BssCanary");
volatile uint32_t g_ui32Depth __asm__("g_ui32Depth");  // deepest level entered
// Never reached: it only keeps the compiler from proving the recursion infinite.
volatile uint32_t g_ui32Floor __asm__("g_ui32Floor") = 0xFFFFFFFF;

__attribute__((noinline)) uint32_t descend(uint32_t ui32Level) {
  volatile uint32_t pui32Frame[4] = {ui32Level, ui32Level + 1, ui32Level + 2, ui32Level + 3};
  g_ui32Depth = ui32Level;
  if (ui32Level == g_ui32Floor) return pui32Frame[0];
  // Work after the call keeps it a real call, not a loop.
  return descend(ui32Level + 1) + pui32Frame[1];
}
}

int main(void) {
  // The .bss canary is the complement of the .data one: each is then checked against the other.
  for (uint32_t i = 0; i < 4; i++) g_pui32BssCanary[i] = ~g_pui32DataCanary[i];
  return static_cast<int>(descend(1));
}
