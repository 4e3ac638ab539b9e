// A vector table of the examples' own, for VTOR: the core exceptions and the chip's 139
// interrupts, each entry the handler given for it or a branch to itself.
#pragma once

#include <stdint.h>

namespace example {

using Handler = void (*)();
inline constexpr uint32_t kVectorCount = 16 + 139;
inline constexpr uint32_t kPendSvVector = 14, kSysTickVector = 15;

extern "C" [[noreturn]] __attribute__((naked)) inline void ExampleUnusedHandler() { __asm volatile("1: b 1b"); }

struct VectorTable {
  Handler entries[kVectorCount];
};

// Entry 0 (the initial stack pointer) and 1 (reset) are read from address 0 only, at reset.
constexpr VectorTable make_vectors(Handler pendsv, Handler systick) {
  VectorTable t{};
  for (uint32_t i = 2; i < kVectorCount; ++i) t.entries[i] = ExampleUnusedHandler;
  t.entries[kPendSvVector] = pendsv;
  t.entries[kSysTickVector] = systick;
  return t;
}

}  // namespace example
