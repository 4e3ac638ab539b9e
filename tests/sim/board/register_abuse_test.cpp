// Bad input to every block of the board's table, from the host: any value at any offset with any
// width the bus carries, interleaved with time passing. Nothing may crash, hang or fault where the
// chip does not, and the block's software reset (its SRx bit) must then bring every register back
// to what a board that never saw the writes reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "board/board_table.h"
#include "bus/register_model.h"
#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kSysCtl = 0x400F'E000;
constexpr std::uint32_t rcgc(GateClass c) { return kSysCtl + 0x600 + 4 * static_cast<std::uint32_t>(c); }
constexpr std::uint32_t srcr(GateClass c) { return kSysCtl + 0x500 + 4 * static_cast<std::uint32_t>(c); }

void open_gate(BoardHarness& h, const BlockRow& row) {
  ASSERT_TRUE(h.write(rcgc(row.gate_class), h.read(rcgc(row.gate_class)).value_or(0) | 1u << row.instance));
  h.step(kUs);
}

// Each declared register as a word read returns it (the block's gate open).
std::vector<std::pair<std::string, std::uint32_t>> register_reads(BoardHarness& h, const BlockRow& row) {
  std::vector<std::pair<std::string, std::uint32_t>> reads;
  const auto* model = dynamic_cast<const RegisterModel*>(h.board().model(row.name));
  if (!model) return reads;
  for (const Register& r : model->registers().registers()) {
    const auto value = h.read(row.bases[0] + r.offset());
    EXPECT_TRUE(value) << row.name << "." << r.name();
    reads.emplace_back(r.name(), value.value_or(0xBAD'0BAD));
  }
  return reads;
}

TEST(RegisterAbuse, AnyWriteToAnyBlockIsHandledAndItsSoftwareResetUndoesIt) {
  std::mt19937 random(17);
  const std::uint32_t kValues[] = {0, 0xFFFF'FFFF, 1, 0x8000'0000, 0x5555'5555, 0xAAAA'AAAA};
  for (const BlockRow& row : board_blocks()) {
    if (row.gate_class == GateClass::None) continue;  // system control and flash control
    SCOPED_TRACE(row.name);
    BoardHarness fresh;
    open_gate(fresh, row);
    const auto expected = register_reads(fresh, row);

    BoardHarness h;
    open_gate(h, row);
    // Mostly the block's own registers (their bytes and halfwords too), sometimes anywhere.
    std::vector<std::uint32_t> offsets;
    if (const auto* model = dynamic_cast<const RegisterModel*>(h.board().model(row.name)))
      for (const Register& r : model->registers().registers()) offsets.push_back(r.offset());
    const Picos start = h.now();
    for (int i = 0; i < 3000; ++i) {
      if (h.board().resets() != 0) break;  // a watchdog set up by chance reset the chip
      const unsigned size = 1u << (random() % 3);
      const std::uint32_t anywhere = random() % 0x1000;
      const std::uint32_t near = offsets.empty() || random() % 4 == 0 ? anywhere : offsets[random() % offsets.size()] + random() % 4;
      const std::uint32_t offset = near & ~(size - 1);
      const std::uint32_t value = random() % 2 ? kValues[random() % std::size(kValues)] : static_cast<std::uint32_t>(random());
      if (random() % 4) {
        EXPECT_TRUE(h.write(row.bases[0] + offset, value, size)) << std::hex << offset;
      } else {
        EXPECT_TRUE(h.read(row.bases[0] + offset, size)) << std::hex << offset;
      }
      if (random() % 8 == 0) h.step((random() % 20) * kUs);
    }
    EXPECT_GT(h.now(), start);
    if (h.board().resets() != 0) open_gate(h, row);
    ASSERT_TRUE(h.write(srcr(row.gate_class), 1u << row.instance));
    ASSERT_TRUE(h.write(srcr(row.gate_class), 0));
    h.step(kUs);
    EXPECT_EQ(register_reads(h, row), expected) << "after the software reset";
  }
}

}  // namespace
}  // namespace boardsim::testing
