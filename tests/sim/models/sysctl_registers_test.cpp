// System control's registers against the register sheet (support/register_sheet.h, one row per
// register), and its interrupt output.
#include <gtest/gtest.h>

#include "bus/irq_line.h"
#include "models/sysctl.h"
#include "support/fakes.h"
#include "support/register_table.h"

namespace boardsim {
namespace {

using fakes::RecordingIrqSink;
using fakes::RecordingLog;

struct SheetRow {
  const char* name;
  std::uint32_t offset;
  std::uint32_t reset;
};

// PLLFREQ0/1 follow RCC.XTAL here (the multiplier that gives 400 MHz from the crystal): the
// sheet's 0x32 and 0x1 are those of a 16 MHz crystal, not of RCC's reset XTAL (6 MHz), so they are
// checked after XTAL is set to 16 MHz.
constexpr SheetRow kPllFreq[] = {{"PLLFREQ0", 0x160, 0x00000032}, {"PLLFREQ1", 0x164, 0x00000001}};

TEST(SysCtlRegisters, EveryRegisterOfTheSheetIsDeclaredWithItsResetValue) {
  RecordingLog log;
  SysCtl sc(log);
  testing::expect_registers_as_in_sheet(sc, sc.registers(), sheet::kSysctl, {"PLLFREQ0", "PLLFREQ1"});
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST(SysCtlRegisters, RegistersByName) {
  RecordingLog log;
  SysCtl sc(log);
  sc.write(0x618, 4, 0x3, 0);  // RCGCUART
  EXPECT_EQ(sc.register_value("RCGCUART", 0), 0x3u);
  EXPECT_EQ(sc.register_value("RCGC1", 0), 0x3u) << "the legacy view";
  EXPECT_EQ(sc.register_value("PRUART", kPicosPerSecond), 0x3u);
  EXPECT_EQ(sc.register_value("RCC", 0), 0x078E'3AD1u);
  EXPECT_EQ(sc.register_value("NOPE", 0), std::nullopt);
  EXPECT_TRUE(log.unimplemented_features.empty()) << "a dump is not the guest's access";
}

TEST(SysCtlRegisters, PllFrequencyRegistersMatchTheSheetFor16MHz) {
  RecordingLog log;
  SysCtl sc(log);
  sc.write(0x060, 4, (0x078E3AD1u & ~(0x1Fu << 6)) | (0x15u << 6), 0);
  for (const SheetRow& row : kPllFreq) {
    std::uint32_t value = 0;
    sc.read(row.offset, 4, 0, value);
    EXPECT_EQ(value, row.reset) << row.name;
  }
}

TEST(SysCtlRegisters, ReadOnlyRegistersOfTheSheetIgnoreWritesAndSayWhy) {
  RecordingLog log;
  SysCtl sc(log);
  for (const char* name : {"RIS", "PLLSTAT", "PLLFREQ0", "PLLFREQ1", "PPGPIO", "PRUART", "DC1"}) {
    const Register* reg = sc.registers().find(std::string_view(name));
    ASSERT_NE(reg, nullptr) << name;
    std::uint32_t before = 0, after = 0;
    sc.read(reg->offset(), 4, 0, before);
    log.clear();
    sc.write(reg->offset(), 4, ~before, 0);
    sc.read(reg->offset(), 4, 0, after);
    EXPECT_EQ(after, before) << name;
    ASSERT_EQ(log.guest_errors.size(), 1u) << name;
    EXPECT_EQ(log.guest_errors[0], std::string("sysctl: write to read-only ") + name + " ignored");
  }
}

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kRis = 0x050, kImc = 0x054, kMisc = 0x058, kRcc = 0x060, kRcc2 = 0x070;
constexpr std::uint32_t kPllLock = 1u << 6, kMoscPowerUp = 1u << 8;

// The interrupt output follows RIS & IMC, rising at the time of the event that set the flag.
TEST(SysCtlInterrupt, OutputFollowsTheMaskedFlagsAtTheirTimes) {
  RecordingLog log;
  SysCtlOptions options;
  options.mosc_startup = 2 * kUs;
  options.pll_lock_time = 3 * kUs;
  SysCtl sc(log, options);
  RecordingIrqSink sink;
  ASSERT_NE(sc.irq_output(0), nullptr);
  EXPECT_EQ(sc.irq_output(1), nullptr);
  sc.irq_output(0)->connect(&sink, 28);

  sc.write(kImc, 4, kPllLock, 0);
  sc.write(kRcc, 4, 0x078E3AD1 & ~1u, 0);              // main oscillator on: valid at 2 us
  sc.write(kRcc2, 4, 0x80000000u | (1u << 14) | (1u << 11), 0);  // USERCC2, PLL powered, bypassed
  EXPECT_EQ(sc.next_event(), 2 * kUs) << "the oscillator's flag first";
  sc.advance_to(2 * kUs);
  EXPECT_TRUE(sink.changes.empty()) << "MOSCPUP is masked";
  EXPECT_EQ(sc.next_event(), 5 * kUs) << "the PLL locks 3 us after its reference is valid";
  sc.advance_to(9 * kUs);
  ASSERT_EQ(sink.changes.size(), 1u);
  EXPECT_EQ(sink.changes[0], (fakes::IrqChange{28, true, 5 * kUs})) << "raised at the lock, not at the advance";
  EXPECT_EQ(sc.next_event(), kNever);

  std::uint32_t misc = 0;
  sc.read(kMisc, 4, 9 * kUs, misc);
  EXPECT_EQ(misc, kPllLock);
  sc.write(kImc, 4, kPllLock | kMoscPowerUp, 10 * kUs);  // no new rise: the line is high already
  sc.write(kMisc, 4, kPllLock, 11 * kUs);
  EXPECT_EQ(sink.changes.size(), 1u) << "MOSCPUP still holds the line";
  sc.write(kMisc, 4, kMoscPowerUp, 12 * kUs);
  ASSERT_EQ(sink.changes.size(), 2u);
  EXPECT_EQ(sink.changes[1], (fakes::IrqChange{28, false, 12 * kUs}));
  std::uint32_t ris = 0;
  sc.read(kRis, 4, 12 * kUs, ris);
  EXPECT_EQ(ris, 0u);
  // The system clock stays on PIOSC until the oscillator runs: no guest error while it starts.
  EXPECT_TRUE(log.guest_errors.empty()) << log.guest_errors.front();
}

}  // namespace
}  // namespace boardsim
