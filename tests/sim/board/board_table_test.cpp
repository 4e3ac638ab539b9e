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
    if (row.gate_class == GateClass::Hib) {  // clocked from power-on (RCGCHIB resets to 1)
      EXPECT_TRUE(h.read(base)) << row.name;
      ASSERT_TRUE(h.write(rcgc(row.gate_class), 0));
      EXPECT_FALSE(h.read(base)) << row.name << " once its gate closes";
      continue;
    }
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

// Both ADCs see every analog input the host sets, and each sequencer's interrupt reaches the NVIC
// input of the interrupt table (ADC0SS0-3 = 14-17, ADC1SS0-3 = 48-51).
TEST(BoardTable, BothAdcsConvertEveryAnalogInputAndRaiseTheirLines) {
  BoardHarness h;
  ASSERT_TRUE(h.write(rcgc(GateClass::Adc), 0x3));
  h.step(kUs);
  for (int channel = 0; channel < 12; ++channel)
    ASSERT_TRUE(h.board().set_ain_volts(channel, 0.25 * channel));
  EXPECT_FALSE(h.board().set_ain_volts(12, 1.0));
  const std::uint32_t bases[] = {0x4003'8000, 0x4003'9000};
  const unsigned first_line[] = {14, 48};
  for (unsigned module = 0; module < 2; ++module) {
    const std::uint32_t base = bases[module];
    for (unsigned ss = 0; ss < 4; ++ss) {
      const std::uint32_t ss_base = base + 0x040 + 0x20 * ss;
      const std::uint32_t channel = 3 * ss + module;
      ASSERT_TRUE(h.write(ss_base + 0x0, channel));
      ASSERT_TRUE(h.write(ss_base + 0x4, 0x6));  // IE0 | END0
    }
    ASSERT_TRUE(h.write(base + 0x008, 0xF));  // IM
    ASSERT_TRUE(h.write(base + 0x000, 0xF));  // ACTSS
    for (unsigned ss = 0; ss < 4; ++ss) {
      const std::uint32_t ss_base = base + 0x040 + 0x20 * ss;
      const std::uint32_t channel = 3 * ss + module;
      EXPECT_FALSE(h.irq(first_line[module] + ss));
      ASSERT_TRUE(h.write(base + 0x028, 1u << ss));  // PSSI
      h.step(2 * kUs);
      EXPECT_TRUE(h.irq(first_line[module] + ss)) << "module " << module << " SS" << ss;
      EXPECT_EQ(h.read(ss_base + 0x8), Adc::volts_to_code(0.25 * channel)) << "AIN" << channel;
      ASSERT_TRUE(h.write(base + 0x00C, 1u << ss));  // ISC
      EXPECT_FALSE(h.irq(first_line[module] + ss));
    }
  }
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

// PWM1 generator 2 output B (M1PWM5) reaches PF1, the red LED, through the mux (PCTL code 5):
// high from the zero event at enable until compare B (count-down, LOAD 99, CMPB 50, 16 MHz).
TEST(BoardTable, Pwm1DrivesTheRedLedThroughTheMux) {
  BoardHarness h;
  constexpr std::uint32_t kPwm1 = 0x4002'9000, kGpioF = 0x4002'5000;
  ASSERT_TRUE(h.write(rcgc(GateClass::Pwm), 0x2));
  ASSERT_TRUE(h.write(rcgc(GateClass::Gpio), 1u << 5));
  h.step(kUs);
  ASSERT_TRUE(h.write(kGpioF + 0x420, 1u << 1));      // AFSEL
  ASSERT_TRUE(h.write(kGpioF + 0x51C, 1u << 1));      // DEN
  ASSERT_TRUE(h.write(kGpioF + 0x52C, 5u << 4));      // PCTL: PF1 = M1PWM5
  const std::uint32_t gen2 = kPwm1 + 0x0C0;
  ASSERT_TRUE(h.write(gen2 + 0x24, 0x80C));           // GENB: high at load, low at compare B down
  ASSERT_TRUE(h.write(gen2 + 0x10, 99));              // LOAD
  ASSERT_TRUE(h.write(gen2 + 0x1C, 50));              // CMPB
  ASSERT_TRUE(h.write(kPwm1 + 0x008, 1u << 5));       // ENABLE output 5
  ASSERT_TRUE(h.write(gen2, 1));                      // CTL.ENABLE
  const Picos start = h.now();
  bool seen_high = false, seen_low = false;
  for (int i = 0; i < 200; ++i) {
    h.step(62'500);
    (h.board().gpio('F').pin_level(1) ? seen_high : seen_low) = true;
  }
  EXPECT_TRUE(seen_high && seen_low) << "PF1 follows the generator from " << start;
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

// A timer's ADC trigger output (TAOTE) starts the sequencers whose EMUX code is 0x5: TIMER0
// periodic, TAILR 79 at the 16 MHz reset clock (a time-out every 5 us) starts ADC0 SS3.
TEST(BoardTable, ATimerTimeOutTriggersTheAdc) {
  BoardHarness h;
  constexpr std::uint32_t kAdc0 = 0x4003'8000, kTimer0 = 0x4003'0000;
  ASSERT_TRUE(h.write(rcgc(GateClass::Adc), 0x1));
  ASSERT_TRUE(h.write(rcgc(GateClass::Timer), 0x1));
  h.step(kUs);
  ASSERT_TRUE(h.board().set_ain_volts(5, 2.0));
  ASSERT_TRUE(h.write(kAdc0 + 0x014, 0x5000));  // EMUX.EM3 = timer
  ASSERT_TRUE(h.write(kAdc0 + 0x0A0, 5));       // SSMUX3 = AIN5
  ASSERT_TRUE(h.write(kAdc0 + 0x0A4, 0x6));     // SSCTL3 = IE0 | END0
  ASSERT_TRUE(h.write(kAdc0 + 0x000, 0x8));     // ACTSS.ASEN3
  ASSERT_TRUE(h.write(kTimer0 + 0x004, 0x2));   // TAMR periodic
  ASSERT_TRUE(h.write(kTimer0 + 0x028, 79));    // TAILR
  h.step(20 * kUs);
  EXPECT_EQ(h.read(kAdc0 + 0x004), 0u) << "no trigger while the timer stands";
  ASSERT_TRUE(h.write(kTimer0 + 0x00C, 0x21));  // CTL: TAOTE | TAEN
  h.step(7 * kUs);
  EXPECT_EQ(h.read(kAdc0 + 0x004), 0x8u) << "INR3 after the first time-out's conversion";
  EXPECT_EQ(h.read(kAdc0 + 0x0A8), Adc::volts_to_code(2.0));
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

// Front ends name registers as the register sheet does; the board says where the core reaches
// them: a block's base plus the offset, a GPIO port's in the aperture GPIOHBCTL selects.
TEST(BoardTable, RegistersByNameAreFoundAtTheirAddresses) {
  BoardHarness h;
  Board& b = h.board();
  EXPECT_EQ(b.register_address("UART0", "FR"), 0x4000'C018u);
  EXPECT_EQ(b.register_address("system control", "RCC"), 0x400F'E060u);
  EXPECT_EQ(b.register_address("PWM1", "_3_CMPA"), 0x4002'9118u);
  EXPECT_EQ(b.register_address("GPIOF", "DIR"), 0x4002'5400u);
  ASSERT_TRUE(h.write(kGpioHbCtl, 1u << 5));
  EXPECT_EQ(b.register_address("GPIOF", "DIR"), 0x4005'D400u);
  EXPECT_EQ(b.register_address("GPIOE", "DIR"), 0x4002'4400u) << "only port F moved";
  EXPECT_EQ(b.register_address("UART0", "NOPE"), std::nullopt);
  EXPECT_EQ(b.register_address("UART9", "FR"), std::nullopt);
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
  void set_debug_halted(bool halted, Picos) override { halts.push_back(halted); }
  IrqLine line;
  std::vector<Picos> resets;
  std::vector<bool> halts;
};

std::unique_ptr<Peripheral> make_row_model(const ModelContext&, unsigned) { return std::make_unique<RowModel>(); }

TEST(BoardTable, ANewRowIsAllANewModelNeeds) {
  std::vector<BlockRow> rows(board_blocks().begin(), board_blocks().end());
  constexpr std::int16_t kNo = BlockRow::kNoIrq;
  // SSI0's row (a placeholder) gives way to the test's own model.
  std::erase_if(rows, [](const BlockRow& r) { return std::string(r.name) == "SSI0"; });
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
  h.board().set_debug_halted(true);  // the debugger's halt, as the GDB server holds it
  h.board().set_debug_halted(false);
  EXPECT_EQ(model.halts, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace boardsim::testing
