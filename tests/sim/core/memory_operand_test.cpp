// What an instruction is about to access, for the watchpoints: each addressing mode the
// firmware's compiler emits, assembled and decoded, the address worked out from the registers.
#include "core/memory_operand.h"

#include <gtest/gtest.h>

#include "support/core_support.h"

namespace boardsim::testing {
namespace {

// Builds one small image with a labelled instruction per addressing mode, then decodes each from
// its flash bytes and checks it against a table row. Decoding sees only the bytes and the
// instruction's address; the register values come later, through address(), so one register set
// serves the whole table.
TEST(MemoryOperand, EveryAddressingModeGivesTheBytesTheInstructionTouches) {
  if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  const ElfImage image = assemble(R"(
FUNC reset
  b reset
FUNC literal
  ldr r0, lit_word
FUNC ldm_ia
  ldmia r1!, {r2-r4}
FUNC stmdb
  stmdb r1!, {r2, r3}
FUNC reg_offset
  ldr r0, [r1, r2, lsl #2]
FUNC table
  tbb [r1, r2]
FUNC strd
  strd r2, r3, [r1, #-8]
FUNC vpush
  vpush {d0-d1}
FUNC pre_index
  ldrb r0, [r1, #3]!
FUNC post_index
  strh r0, [r1], #2
FUNC exclusive
  strex r0, r2, [r1]
FUNC pop
  pop {r4, pc}
FUNC nothing
  adds r0, #1
.align 2
lit_word:
  .word 0x12345678
)");
  struct Case {
    const char* at;
    MemoryOperand::Kind kind;
    bool writes;
    std::uint32_t address, length;
  };
  const std::uint32_t r1 = 0x2000'0100, sp = 0x2000'0200;
  const auto lit = *image.symbol_address("lit_word");
  // Blocks are given by their lowest address: stmdb of two registers from 0x20000100 starts at
  // 0x200000F8. Post-indexing accesses the unmodified base, and strd counts as a Single of 8
  // bytes.
  const Case cases[] = {
      {"literal", MemoryOperand::Kind::Single, false, lit, 4},
      {"ldm_ia", MemoryOperand::Kind::Block, false, r1, 12},
      {"stmdb", MemoryOperand::Kind::Block, true, r1 - 8, 8},
      {"reg_offset", MemoryOperand::Kind::Single, false, r1 + 3 * 4, 4},
      {"table", MemoryOperand::Kind::Single, false, r1 + 3, 1},
      {"strd", MemoryOperand::Kind::Single, true, r1 - 8, 8},
      {"vpush", MemoryOperand::Kind::Block, true, sp - 16, 16},
      {"pre_index", MemoryOperand::Kind::Single, false, r1 + 3, 1},
      {"post_index", MemoryOperand::Kind::Single, true, r1, 2},
      {"exclusive", MemoryOperand::Kind::Single, true, r1, 4},
      {"pop", MemoryOperand::Kind::Block, false, sp, 8},
      {"nothing", MemoryOperand::Kind::None, false, 0, 0},
  };
  MemoryOperandDecoder decoder;
  for (const Case& c : cases) {
    // Thumb function symbols carry bit 0 set; cleared, the value serves as both flash index and
    // instruction address.
    const std::uint32_t at = *image.symbol_address(c.at) & ~1u;
    const MemoryOperand m = decoder.decode(image.flash().data() + at, 4, at);
    ASSERT_EQ(m.kind, c.kind) << c.at;
    // The None row has writes false, so the reads check below would wrongly demand a read.
    if (c.kind == MemoryOperand::Kind::None) continue;
    std::array<std::uint32_t, 16> regs{};
    regs[1] = r1;
    // As an index, 3 gives r1 + 12 with lsl #2 but r1 + 3 for tbb.
    regs[2] = 3;
    regs[13] = sp;
    // The instruction's own address, without the 4 that Thumb code sees added when it reads PC.
    regs[15] = at;
    EXPECT_EQ(m.writes, c.writes) << c.at;
    EXPECT_EQ(m.reads, !c.writes) << c.at;
    EXPECT_EQ(m.address(regs), c.address) << c.at;
    EXPECT_EQ(m.length, c.length) << c.at;
  }
}

}  // namespace
}  // namespace boardsim::testing
