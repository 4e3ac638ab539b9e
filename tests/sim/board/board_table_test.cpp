// The board's table drives the bus, the clock gates and the interrupt wiring: checked row by row
// from the host, with no guest code.
#include <gtest/gtest.h>

#include <string>

#include "board/board_table.h"
#include "bus/irq_line.h"
#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kSysCtl = 0x400F'E000;
constexpr std::uint32_t kRcc = kSysCtl + 0x060, kImc = kSysCtl + 0x054, kMisc = kSysCtl + 0x058;
constexpr std::uint32_t kGpioHbCtl = kSysCtl + 0x06C;
constexpr std::uint32_t rcgc(GateClass c) { return kSysCtl + 0x600 + 4 * static_cast<std::uint32_t>(c); }

TEST(BoardTable, EveryRowIsMappedAtItsBasesAndFoundByName) {
  BoardHarness h;
  for (const BlockRow& row : board_blocks()) {
    Peripheral* model = h.board().model(row.name);
    ASSERT_NE(model, nullptr) << row.name;
    for (std::uint32_t base : row.bases) {
      if (base == 0) continue;
      EXPECT_EQ(h.board().model_at(base), model) << row.name;
      EXPECT_EQ(h.board().model_at(base + 0xFFC), model) << row.name << ": the whole 4 KiB block";
    }
  }
  EXPECT_EQ(h.board().model_at(0x4000'2000), nullptr) << "a hole in the map: no row";
  EXPECT_EQ(h.board().model("NO SUCH BLOCK"), nullptr);
}

// Each gated row's block faults until its RCGC bit is set, then answers; a GPIO port's AHB
// aperture only once GPIOHBCTL selects it.
TEST(BoardTable, EveryGatedRowIsBehindItsGate) {
  for (const BlockRow& row : board_blocks()) {
    if (row.gate_class == GateClass::None) continue;
    BoardHarness h;
    const std::uint32_t base = row.bases[0];
    EXPECT_FALSE(h.read(base)) << row.name << " before its gate opens";
    ASSERT_TRUE(h.write(rcgc(row.gate_class), 1u << row.instance));
    h.step(kUs);
    EXPECT_TRUE(h.read(base)) << row.name << " after";
    if (row.bases[1] == 0) continue;
    EXPECT_FALSE(h.read(row.bases[1])) << row.name << " AHB before GPIOHBCTL";
    ASSERT_TRUE(h.write(kGpioHbCtl, 1u << row.instance));
    h.step(kUs);
    EXPECT_TRUE(h.read(row.bases[1])) << row.name << " AHB";
    EXPECT_FALSE(h.read(base)) << row.name << " APB once AHB is selected";
  }
}

// System control's interrupt output reaches IRQ 28 through the table: the PLL locks 0.5 ms after
// it is powered (on PIOSC, XTAL set to 16 MHz, still bypassed), and IMC.PLLLIM lets the flag out.
TEST(BoardTable, SystemControlInterruptReachesItsNvicInput) {
  BoardHarness h;
  ASSERT_TRUE(h.write(kImc, 1u << 6));
  const std::uint32_t rcc = (0x078E'3AD1u & ~(1u << 13) & ~(0x1Fu << 6)) | (0x15u << 6);
  ASSERT_TRUE(h.write(kRcc, rcc));
  h.step(400 * kUs);
  EXPECT_FALSE(h.irq(28));
  h.step(200 * kUs);
  EXPECT_TRUE(h.irq(28));
  EXPECT_TRUE(h.board().scs().nvic().pending(Nvic::kFirstIrq + 28)) << "pended at the NVIC input";
  ASSERT_TRUE(h.write(kMisc, 1u << 6));
  EXPECT_FALSE(h.irq(28));
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

TEST(BoardTable, ResetLowersEveryLine) {
  BoardHarness h;
  ASSERT_TRUE(h.write(kImc, 1u << 6));
  ASSERT_TRUE(h.write(kRcc, (0x078E'3AD1u & ~(1u << 13) & ~(0x1Fu << 6)) | (0x15u << 6)));
  h.step(kUs * 1000);
  ASSERT_TRUE(h.irq(28));
  h.board().reset();
  EXPECT_FALSE(h.irq(28));
  EXPECT_FALSE(h.board().scs().nvic().pending(Nvic::kFirstIrq + 28));
}

// A row of a test's own: a model the board knows nothing of is mapped, gated, wired and reset
// from its row alone.
class RowModel : public Peripheral {
 public:
  static inline RowModel* last = nullptr;
  RowModel() { last = this; }
  std::string_view name() const override { return "row model"; }
  bool read(std::uint32_t, unsigned, Picos, std::uint32_t& value) override {
    value = 0x5A;
    return true;
  }
  bool write(std::uint32_t, unsigned, std::uint32_t, Picos) override { return true; }
  IrqLine* irq_output(unsigned index) override { return index == 1 ? &line : nullptr; }
  bool software_reset(Picos now) override {
    resets.push_back(now);
    return true;
  }
  IrqLine line;
  std::vector<Picos> resets;
};

std::unique_ptr<Peripheral> make_row_model(const ModelContext&, unsigned) { return std::make_unique<RowModel>(); }

TEST(BoardTable, ANewRowIsAllANewModelNeeds) {
  std::vector<BlockRow> rows(board_blocks().begin(), board_blocks().end());
  constexpr std::int16_t kNo = BlockRow::kNoIrq;
  rows.push_back({"SSI0", {0x4000'8000, 0}, make_row_model, GateClass::Ssi, 0, {kNo, 7, kNo, kNo, kNo}});
  BoardOptions options;
  options.blocks = rows;
  BoardHarness h(options);
  RowModel& model = *RowModel::last;
  EXPECT_EQ(h.board().model("SSI0"), &model);
  EXPECT_FALSE(h.read(0x4000'8000)) << "behind RCGCSSI bit 0";
  ASSERT_TRUE(h.write(rcgc(GateClass::Ssi), 1u << 0));
  h.step(kUs);
  EXPECT_EQ(h.read(0x4000'8000), 0x5Au);
  model.line.set(true, h.now());
  EXPECT_TRUE(h.irq(7)) << "output 1 on the row's second line";
  EXPECT_TRUE(h.board().scs().nvic().pending(Nvic::kFirstIrq + 7));
  const Picos t = h.now();
  ASSERT_TRUE(h.write(kSysCtl + 0x51C, 1u << 0));  // SRSSI: SSI0 into software reset
  EXPECT_EQ(model.resets, std::vector<Picos>{t});
  EXPECT_FALSE(RecordingLog::mentions(h.log.missing, "SRSSI"));
}

}  // namespace
}  // namespace boardsim::testing
