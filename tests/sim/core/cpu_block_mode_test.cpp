// Block mode (cpu_blocks.cpp) against the per-instruction mode: the accelerated run of code that
// computes for long stretches (block mode) must give every figure the stepped run gives (the
// per-instruction hook on every instruction): cycles, instructions and registers at each stop,
// every peripheral access with its cycle, PC and time, and the fault at the end.
#include <gtest/gtest.h>

#include "support/core_support.h"

namespace boardsim::testing {
namespace {

constexpr Picos kPeriod16 = 62'500;  // one cycle at the reset clock (PIOSC, 16 MHz)

// A mixed loop: an IT block whose flags are written again after it (a site hook), one settled
// from the flags after its block, unsigned and signed divides with changing operands, a
// peripheral store inside an IT block every 32,768 passes and a peripheral load after each
// 100,000, then a load from unmapped memory (a bus fault, escalated: the core parks in the
// default handler).
const char* const kCompute = R"(
FUNC reset
  ldr r4, =0x40004000
  movs r7, #3
outer:
  ldr r6, =100000
  movs r2, #0x55
inner:
  eor r2, r2, r2, lsl #3
  adds r2, r2, r6
  tst r2, #0x100
  itet ne
  eorne r2, r2, #0x1020
  lsreq r3, r2, #1
  addne r3, r2, #7
  orr r5, r6, #1
  udiv r1, r2, r5
  sdiv r0, r3, r5
  cmp r1, r0
  ite hi
  movhi r0, r1
  movls r0, r3
  b check
check:
  lsls r1, r6, #17
  it eq
  streq r2, [r4]
  subs r6, #1
  bne inner
  ldr r1, [r4, #4]
  subs r7, #1
  bne outer
  ldr r0, =0x30000000
  ldr r0, [r0]
FUNC done
  b done
)";

struct Stop {
  std::uint64_t cycles, instructions;
  CoreRegisters registers;
  Cpu::State state;
  bool operator==(const Stop& o) const {
    return cycles == o.cycles && instructions == o.instructions && registers.r == o.registers.r &&
           registers.xpsr == o.registers.xpsr && state == o.state;
  }
};

// Stops at odd times, most of them inside a translated block, then on to the end.
std::vector<Stop> run_in_slices(CoreRig& rig) {
  std::vector<Stop> out;
  Picos t = 0;
  for (int i = 0; i < 12; ++i) {
    t += (700'001 + 3'331 * i) * kPeriod16;
    rig.cpu.run_until(t);
    out.push_back({rig.cpu.cycles(), rig.cpu.instructions(), rig.cpu.registers(), rig.cpu.state()});
  }
  rig.cpu.run_until(t + 2 * kPicosPerSecond);
  out.push_back({rig.cpu.cycles(), rig.cpu.instructions(), rig.cpu.registers(), rig.cpu.state()});
  return out;
}

TEST(CpuBlockMode, AcceleratedComputeIsIdenticalToStepping) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  const ElfImage image = assemble(kCompute);
  CoreRig stepped(image, false), accelerated(image, true);
  const auto a = run_in_slices(stepped);
  const auto b = run_in_slices(accelerated);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "stop " << i;
  EXPECT_EQ(stepped.bus.accesses, accelerated.bus.accesses);
  // 3 stores in each of the 3 outer passes (r6 = 98304, 65536, 32768) and 3 loads.
  EXPECT_EQ(stepped.bus.accesses.size(), 12u);
  EXPECT_EQ(stepped.cpu.state(), Cpu::State::Parked);
  ASSERT_EQ(stepped.cpu.fault_records().size(), 1u);
  ASSERT_EQ(accelerated.cpu.fault_records().size(), 1u);
  const Cpu::FaultRecord& fa = stepped.cpu.fault_records()[0];
  const Cpu::FaultRecord& fb = accelerated.cpu.fault_records()[0];
  EXPECT_EQ(fa.pc, fb.pc);
  EXPECT_EQ(fa.cycle, fb.cycle);
  EXPECT_EQ(fa.cfsr, fb.cfsr);
  EXPECT_EQ(fa.bfar, fb.bfar);
  // The accelerated run really ran in block mode, and came back to it after the accesses.
  EXPECT_EQ(stepped.cpu.block_stints(), 0u);
  EXPECT_GT(accelerated.cpu.block_stints(), 3u);
}

}  // namespace
}  // namespace boardsim::testing
