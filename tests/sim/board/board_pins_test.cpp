// The board from the host, qtest style (no guest code): the evaluation board's buttons on PF0/PF4
// with their interrupts at the NVIC, a GPIO read of the PWM's pin that leaves the PWM running,
// software resets of a block, the reset cause, and the blocks that are only placeholders.
#include <gtest/gtest.h>

#include <string>

#include "board/board_table.h"
#include "models/placeholder.h"
#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kSysCtl = 0x400F'E000, kPortB = 0x4000'5000, kPortF = 0x4002'5000, kPwm0 = 0x4002'8000;
constexpr std::uint32_t kRcgcGpio = kSysCtl + 0x608, kRcgcPwm = kSysCtl + 0x640, kSrGpio = kSysCtl + 0x508;
constexpr std::uint32_t kResc = kSysCtl + 0x05C;
constexpr std::uint32_t kDir = 0x400, kIm = 0x410, kRis = 0x414, kIcr = 0x41C, kAfsel = 0x420, kPur = 0x510;
constexpr std::uint32_t kDen = 0x51C, kLock = 0x520, kCr = 0x524, kPctl = 0x52C;
constexpr unsigned kGpioFIrq = 30;

class BoardPins : public ::testing::Test {
 protected:
  void w(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(h.write(address, value)) << std::hex << address; }
  std::uint32_t r(std::uint32_t address) {
    const auto v = h.read(address);
    EXPECT_TRUE(v) << std::hex << address;
    return v.value_or(0);
  }
  void clock(std::uint32_t rcgc, std::uint32_t bits) {
    w(rcgc, r(rcgc) | bits);
    h.step(kUs);
  }
  // SW1 (PF4) and SW2 (PF0) as inputs with pull-ups, PF0 unlocked first; falling edges unmasked.
  void buttons() {
    clock(kRcgcGpio, 1u << 5);
    w(kPortF + kLock, 0x4C4F'434B);
    w(kPortF + kCr, 0x1F);
    w(kPortF + kPur, 0x11);
    w(kPortF + kDen, 0x11);
    w(kPortF + kIcr, 0x11);
    w(kPortF + kIm, 0x11);
  }

  BoardHarness h;
};

TEST_F(BoardPins, ButtonsReadOneReleasedAndInterruptTheCoreWhenPressed) {
  buttons();
  EXPECT_EQ(r(kPortF + 0x3FC) & 0x11, 0x11u) << "released buttons with pull-ups read 1";
  EXPECT_FALSE(h.irq(kGpioFIrq));
  h.board().drive_pin('F', 4, false, "SW1");
  EXPECT_EQ(r(kPortF + 0x3FC) & 0x11, 0x01u);
  EXPECT_TRUE(h.irq(kGpioFIrq));
  EXPECT_TRUE(h.board().scs().nvic().pending(Nvic::kFirstIrq + kGpioFIrq)) << "pended at the NVIC";
  EXPECT_EQ(r(kPortF + kRis), 0x10u);
  w(kPortF + kIcr, 0x10);
  EXPECT_FALSE(h.irq(kGpioFIrq));
  h.board().release_pin('F', 4);
  EXPECT_FALSE(h.irq(kGpioFIrq)) << "a release is a rising edge";
  EXPECT_TRUE(h.board().pin_level('F', 4));
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

TEST_F(BoardPins, AButtonHeldThroughAResetStaysPressed) {
  buttons();
  h.board().drive_pin('F', 0, false, "SW2");
  h.board().reset();
  clock(kRcgcGpio, 1u << 5);
  EXPECT_FALSE(h.board().pin_level('F', 0));
  EXPECT_EQ(r(kResc), 0x12u) << "power-on, then the software reset";
}

TEST_F(BoardPins, ReadingThePwmPinGivesItsLevelAndTheWaveGoesOn) {
  clock(kRcgcPwm, 1);
  clock(kRcgcGpio, 2);
  w(kPortB + kAfsel, 0x10);
  w(kPortB + kDen, 0x10);
  w(kPortB + kPctl, 0x0004'3300);  // PB4 = M0PWM2
  w(kPwm0 + 0x80, 0);               // _1_CTL stopped
  w(kPwm0 + 0xA0, 0x8C);            // _1_GENA: high at LOAD, low at CMPA down
  w(kPwm0 + 0x90, 399);             // _1_LOAD: 25 us at 16 MHz
  w(kPwm0 + 0x98, 299);             // _1_CMPA: high for the first 100 counts
  w(kPwm0 + 0x80, 1);
  w(kPwm0 + 0x08, 4);
  h.step(1000 * kUs);
  unsigned high = 0, reads = 0;
  for (; reads < 400; ++reads) {
    if (r(kPortB + 0x040)) ++high;  // PB4 alone
    h.step(kUs / 3 + 7);
  }
  const auto edges = h.board().pb4().edges();
  h.step(1000 * kUs);
  EXPECT_GT(h.board().pb4().edges(), edges + 70) << "the PWM keeps running after the reads";
  EXPECT_NEAR(static_cast<double>(high) / reads, 0.25, 0.05) << "reads see the wave's level at their time";
  EXPECT_EQ(h.board().pb4().frequency_hz(), 40'000.0);
}

TEST_F(BoardPins, SoftwareResetPutsOnlyThatPortBackToItsResetState) {
  clock(kRcgcGpio, 0x22);
  w(kPortF + kDir, 0x0E);
  w(kPortF + kDen, 0x0E);
  w(kPortF + 0x3FC, 0x02);  // red LED on
  w(kPortB + kDir, 0x01);
  EXPECT_TRUE(h.board().pin_level('F', 1));
  w(kSrGpio, 1u << 5);
  EXPECT_EQ(r(kSysCtl + 0xA08) & (1u << 5), 0u) << "PRGPIO: not ready while held";
  w(kSrGpio, 0);
  h.step(kUs);
  EXPECT_EQ(r(kPortF + kDir), 0u);
  EXPECT_FALSE(h.board().pin_level('F', 1)) << "the LED goes off";
  EXPECT_EQ(r(kPortB + kDir), 0x01u) << "port B is not reset";
  EXPECT_TRUE(h.log.missing.empty()) << h.log.missing.front();
}

// The blocks with a placeholder model: a bus fault with the gate off, reset values with it on,
// written values read back, each register logged once, holes inside the block guest errors.
TEST(BoardPlaceholders, GatedPlainRegistersWithTheirResetValues) {
  const char* kinds[][2] = {{"SSI0", "SSI"}, {"SSI3", "SSI"}, {"I2C0", "I2C"}, {"I2C3", "I2C"}, {"QEI1", "QEI"},
                            {"CAN0", "CAN"}, {"USB", "USB"},  {"DMA", "DMA"},  {"EEPROM", "EEPROM"},
                            {"HIB", "HIB"},  {"COMP", "COMP"}, {"flash control", "FLASH"}};
  for (const auto& [name, kind] : kinds) {
    BoardHarness h;
    const BlockRow* row = nullptr;
    for (const BlockRow& b : board_blocks())
      if (std::string(b.name) == name) row = &b;
    ASSERT_NE(row, nullptr) << name;
    const auto regs = placeholder_registers(kind);
    ASSERT_FALSE(regs.empty()) << kind;
    const std::uint32_t base = row->bases[0];
    // HIB's gate is open from power-on; flash control has none.
    const bool open_at_reset = row->gate_class == GateClass::None || row->gate_class == GateClass::Hib;
    EXPECT_EQ(h.read(base + regs[0].offset).has_value(), open_at_reset) << name;
    if (!open_at_reset) {
      ASSERT_TRUE(h.write(kSysCtl + 0x600 + 4 * static_cast<std::uint32_t>(row->gate_class), 1u << row->instance));
      h.step(kUs);
    }
    for (const PlaceholderRegister& reg : regs)
      EXPECT_EQ(h.read(base + reg.offset), reg.reset) << name << " " << reg.name;
    const PlaceholderRegister& last = regs.back();
    ASSERT_TRUE(h.write(base + last.offset, 0x5A));
    EXPECT_EQ(h.read(base + last.offset), 0x5Au) << name << " " << last.name << ": a plain register";
    unsigned lines = 0;
    for (const std::string& m : h.log.missing) lines += m.find(": " + std::string(last.name) + " not modelled") != std::string::npos;
    EXPECT_EQ(lines, 1u) << name << ": logged once";
    h.log.guest.clear();
    EXPECT_EQ(h.read(base + 0xF00), 0u) << name << ": a hole inside the block reads 0";
    EXPECT_FALSE(h.log.guest.empty()) << name;
  }
}

}  // namespace
}  // namespace boardsim::testing
