// System control's registers against the register sheet (one row per register the sheet gives a
// reset value for), and its interrupt output.
#include <gtest/gtest.h>

#include "bus/irq_line.h"
#include "models/sysctl.h"
#include "support/fakes.h"

namespace boardsim {
namespace {

using fakes::RecordingIrqSink;
using fakes::RecordingLog;

struct SheetRow {
  const char* name;
  std::uint32_t offset;
  std::uint32_t reset;
};

// From the register sheet's SYSCTL block. PLLFREQ0/1 follow RCC.XTAL here (the multiplier that
// gives 400 MHz from the crystal): the sheet's 0x32 and 0x1 are those of a 16 MHz crystal, not of
// RCC's reset XTAL (6 MHz), so they are checked after XTAL is set to 16 MHz.
constexpr SheetRow kPllFreq[] = {{"PLLFREQ0", 0x160, 0x00000032}, {"PLLFREQ1", 0x164, 0x00000001}};
constexpr SheetRow kSheet[] = {
    {"RIS", 0x050, 0x00000000}, {"IMC", 0x054, 0x00000000}, {"MISC", 0x058, 0x00000000},
    {"RCC", 0x060, 0x078E3AD1}, {"GPIOHBCTL", 0x06C, 0x00007E00}, {"RCC2", 0x070, 0x07C06810},
    {"MOSCCTL", 0x07C, 0x00000000}, {"RCGC0", 0x100, 0x00000040}, {"RCGC1", 0x104, 0x00000000},
    {"RCGC2", 0x108, 0x00000000}, 
    {"PLLSTAT", 0x168, 0x00000000}, {"PPWD", 0x300, 0x00000003}, {"PPTIMER", 0x304, 0x0000003F},
    {"PPGPIO", 0x308, 0x0000003F}, {"PPDMA", 0x30C, 0x00000001}, {"PPHIB", 0x314, 0x00000001},
    {"PPUART", 0x318, 0x000000FF}, {"PPSSI", 0x31C, 0x0000000F}, {"PPI2C", 0x320, 0x0000000F},
    {"PPUSB", 0x328, 0x00000001}, {"PPCAN", 0x334, 0x00000003}, {"PPADC", 0x338, 0x00000003},
    {"PPACMP", 0x33C, 0x00000001}, {"PPPWM", 0x340, 0x00000003}, {"PPQEI", 0x344, 0x00000003},
    {"PPEEPROM", 0x358, 0x00000001}, {"PPWTIMER", 0x35C, 0x0000003F}, {"SRWD", 0x500, 0x00000000},
    {"SRTIMER", 0x504, 0x00000000}, {"SRGPIO", 0x508, 0x00000000}, {"SRDMA", 0x50C, 0x00000000},
    {"SRHIB", 0x514, 0x00000000}, {"SRUART", 0x518, 0x00000000}, {"SRSSI", 0x51C, 0x00000000},
    {"SRI2C", 0x520, 0x00000000}, {"SRUSB", 0x528, 0x00000000}, {"SRCAN", 0x534, 0x00000000},
    {"SRADC", 0x538, 0x00000000}, {"SRACMP", 0x53C, 0x00000000}, {"SRPWM", 0x540, 0x00000000},
    {"SRQEI", 0x544, 0x00000000}, {"SREEPROM", 0x558, 0x00000000}, {"SRWTIMER", 0x55C, 0x00000000},
    {"RCGCWD", 0x600, 0x00000000}, {"RCGCTIMER", 0x604, 0x00000000}, {"RCGCGPIO", 0x608, 0x00000000},
    {"RCGCDMA", 0x60C, 0x00000000}, {"RCGCHIB", 0x614, 0x00000001}, {"RCGCUART", 0x618, 0x00000000},
    {"RCGCSSI", 0x61C, 0x00000000}, {"RCGCI2C", 0x620, 0x00000000}, {"RCGCUSB", 0x628, 0x00000000},
    {"RCGCCAN", 0x634, 0x00000000}, {"RCGCADC", 0x638, 0x00000000}, {"RCGCACMP", 0x63C, 0x00000000},
    {"RCGCPWM", 0x640, 0x00000000}, {"RCGCQEI", 0x644, 0x00000000}, {"RCGCEEPROM", 0x658, 0x00000000},
    {"RCGCWTIMER", 0x65C, 0x00000000}, {"SCGCWD", 0x700, 0x00000000}, {"SCGCTIMER", 0x704, 0x00000000},
    {"SCGCGPIO", 0x708, 0x00000000}, {"SCGCDMA", 0x70C, 0x00000000}, {"SCGCHIB", 0x714, 0x00000001},
    {"SCGCUART", 0x718, 0x00000000}, {"SCGCSSI", 0x71C, 0x00000000}, {"SCGCI2C", 0x720, 0x00000000},
    {"SCGCUSB", 0x728, 0x00000000}, {"SCGCCAN", 0x734, 0x00000000}, {"SCGCADC", 0x738, 0x00000000},
    {"SCGCACMP", 0x73C, 0x00000000}, {"SCGCPWM", 0x740, 0x00000000}, {"SCGCQEI", 0x744, 0x00000000},
    {"SCGCEEPROM", 0x758, 0x00000000}, {"SCGCWTIMER", 0x75C, 0x00000000}, {"DCGCWD", 0x800, 0x00000000},
    {"DCGCTIMER", 0x804, 0x00000000}, {"DCGCGPIO", 0x808, 0x00000000}, {"DCGCDMA", 0x80C, 0x00000000},
    {"DCGCHIB", 0x814, 0x00000001}, {"DCGCUART", 0x818, 0x00000000}, {"DCGCSSI", 0x81C, 0x00000000},
    {"DCGCI2C", 0x820, 0x00000000}, {"DCGCUSB", 0x828, 0x00000000}, {"DCGCCAN", 0x834, 0x00000000},
    {"DCGCADC", 0x838, 0x00000000}, {"DCGCACMP", 0x83C, 0x00000000}, {"DCGCPWM", 0x840, 0x00000000},
    {"DCGCQEI", 0x844, 0x00000000}, {"DCGCEEPROM", 0x858, 0x00000000}, {"DCGCWTIMER", 0x85C, 0x00000000},
    {"PRWD", 0xA00, 0x00000000}, {"PRTIMER", 0xA04, 0x00000000}, {"PRGPIO", 0xA08, 0x00000000},
    {"PRDMA", 0xA0C, 0x00000000}, {"PRHIB", 0xA14, 0x00000001}, {"PRUART", 0xA18, 0x00000000},
    {"PRSSI", 0xA1C, 0x00000000}, {"PRI2C", 0xA20, 0x00000000}, {"PRUSB", 0xA28, 0x00000000},
    {"PRCAN", 0xA34, 0x00000000}, {"PRADC", 0xA38, 0x00000000}, {"PRACMP", 0xA3C, 0x00000000},
    {"PRPWM", 0xA40, 0x00000000}, {"PRQEI", 0xA44, 0x00000000}, {"PREEPROM", 0xA58, 0x00000000},
    {"PRWTIMER", 0xA5C, 0x00000000},
};

TEST(SysCtlRegisters, EveryRegisterOfTheSheetIsDeclaredWithItsResetValue) {
  RecordingLog log;
  SysCtl sc(log);
  for (const SheetRow& row : kSheet) {
    const Register* reg = sc.registers().find(row.offset);
    ASSERT_NE(reg, nullptr) << row.name;
    EXPECT_EQ(reg->name(), row.name);
    EXPECT_EQ(reg->reset_value(), row.reset) << row.name;
    std::uint32_t value = 0xDEAD'BEEF;
    ASSERT_TRUE(sc.read(row.offset, 4, 0, value));
    EXPECT_EQ(value, row.reset) << row.name << " as read";
  }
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
  ASSERT_EQ(log.guest_errors.size(), 1u);  // the system clock stays on PIOSC until the oscillator runs
  EXPECT_TRUE(RecordingLog::mentions(log.guest_errors, "main oscillator selected while not valid"));
}

}  // namespace
}  // namespace boardsim
