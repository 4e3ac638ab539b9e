// The system control space's and the DWT's registers against the register sheet (one row per
// register, support/register_sheet.h): each is declared at its offset with the sheet's name and
// reset value, reads that value at reset, and is writable only inside the sheet's fields; then
// each register's access tried with guest writes, and the reserved bits' one guest error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/dwt.h"
#include "core/scs.h"
#include "support/core_support.h"
#include "support/register_sheet.h"

namespace boardsim::testing {
namespace {

// The declaration of an SCS offset: on the NVIC's collection or the SCS's own.
const Register* declared(const Scs& scs, std::uint32_t offset) {
  if (const Register* reg = scs.nvic().registers().find(offset)) return reg;
  return scs.registers().find(offset);
}

std::uint32_t writable_bits(const Register& reg) {
  return reg.bits(Access::ReadWrite) | reg.bits(Access::WriteOneToClear) | reg.bits(Access::WriteOnly) |
         reg.bits(Access::Unmodelled);
}

TEST(ScsRegisters, DeclaredAsInTheSheet) {
  RecordingLog log;
  Scs scs{log};
  for (const sheet::Register& row : sheet::kScs) {
    SCOPED_TRACE(row.name);
    const Register* reg = declared(scs, row.offset);
    ASSERT_NE(reg, nullptr) << "not declared";
    EXPECT_EQ(reg->name(), row.name);
    EXPECT_EQ(writable_bits(*reg) & ~row.fields, 0u) << "writable outside the sheet's fields";
    if (!row.has_reset) continue;
    EXPECT_EQ(reg->reset_value(), row.reset);
    // ICSR: with nothing active RETTOBASE reads 1 here (the architecture leaves it unknown in
    // thread mode; the sheet's reset value 0 leaves it out); ScsResetTest checks the read.
    if (std::string(row.name) == "ICSR") continue;
    std::uint32_t value = 0xDEAD'BEEF;
    ASSERT_TRUE(scs.read(row.offset, 4, 0, value));
    EXPECT_EQ(value, row.reset) << "as read at reset";
  }
  EXPECT_TRUE(log.guest.empty()) << log.guest.front();
}

TEST(DwtRegisters, DeclaredAsInTheSheet) {
  RecordingLog log;
  Dwt dwt{log};
  for (const sheet::Register& row : sheet::kDwt) {
    SCOPED_TRACE(row.name);
    const Register* reg = dwt.registers().find(row.offset);
    ASSERT_NE(reg, nullptr) << "not declared";
    EXPECT_EQ(reg->name(), row.name);
    EXPECT_EQ(writable_bits(*reg) & ~row.fields, 0u) << "writable outside the sheet's fields";
    std::uint32_t value = 0xDEAD'BEEF;
    ASSERT_TRUE(dwt.read(row.offset, 4, 0, false, value));
    EXPECT_EQ(value, row.reset) << "as read at reset";
  }
}

// A guest write of `written` reads back `reads` (its fields' access: read/write bits kept,
// read-only and reserved bits not) with no guest error; after scs.reset() the register reads its
// reset value again.
struct AccessRow {
  const char* name;
  std::uint32_t offset, written, reads;
};

TEST(ScsRegisters, WritesReadBackTheirFieldsAndResetRestores) {
  const AccessRow rows[] = {
      {"ACTLR", 0x008, 0x0000'0002, 0x0000'0002},     {"SYST_RVR", 0x014, 0x00FF'FFFF, 0x00FF'FFFF},
      {"NVIC_ISER4", 0x110, 0x0000'0401, 0x0000'0401}, {"NVIC_IPR34", 0x488, 0x00E0'A0FF, 0x00E0'A0E0},
      {"VTOR", 0xD08, 0x2000'0400, 0x2000'0400},      {"SCR", 0xD10, 0x0000'0016, 0x0000'0016},
      {"CCR", 0xD14, 0x0000'031B, 0x0000'031B},       {"SHPR1", 0xD18, 0x00FF'7F3F, 0x00E0'6020},
      {"SHPR2", 0xD1C, 0xE000'0000, 0xE000'0000},     {"SHPR3", 0xD20, 0xA0C0'0060, 0xA0C0'0060},
      {"SHCSR", 0xD24, 0x0007'0000, 0x0007'0000},     {"MMFAR", 0xD34, 0x2000'1234, 0x2000'1234},
      {"BFAR", 0xD38, 0x4000'C000, 0x4000'C000},      {"CPACR", 0xD88, 0x00F0'0000, 0x00F0'0000},
      {"MPU_CTRL", 0xD94, 0x0000'0006, 0x0000'0006},  {"MPU_RNR", 0xD98, 0x0000'0003, 0x0000'0003},
      {"DEMCR", 0xDFC, 0x0100'0000, 0x0100'0000},     {"FPCCR", 0xF34, 0x4000'0000, 0x4000'0000},
      {"FPCAR", 0xF38, 0x2000'7FF8, 0x2000'7FF8},     {"FPDSCR", 0xF3C, 0x07C0'0000, 0x07C0'0000},
  };
  RecordingLog log;
  Scs scs{log};
  for (const AccessRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Register* reg = declared(scs, row.offset);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->name(), row.name);
    ASSERT_TRUE(scs.write(row.offset, 4, row.written, 0));
    std::uint32_t value = 0;
    ASSERT_TRUE(scs.read(row.offset, 4, 0, value));
    EXPECT_EQ(value, row.reads);
  }
  EXPECT_TRUE(log.guest.empty()) << log.guest.front();
  scs.reset();
  for (const AccessRow& row : rows) {
    if (std::string(row.name) == "DEMCR") continue;  // TRCENA survives a system reset (ScsTest)
    std::uint32_t value = 0xDEAD'BEEF;
    ASSERT_TRUE(scs.read(row.offset, 4, 0, value));
    EXPECT_EQ(value, declared(scs, row.offset)->reset_value()) << row.name << " after reset";
  }
}

// Front ends read the registers by name, the NVIC's as the SCS's own.
TEST(ScsRegisters, ReadByName) {
  RecordingLog log;
  Scs scs{log};
  ASSERT_TRUE(scs.write(0x104, 4, 1u << 3, 0));  // ISER1: IRQ 35
  ASSERT_TRUE(scs.write(0x014, 4, 999, 0));      // SYST_RVR
  EXPECT_EQ(scs.register_value("NVIC_ISER1", 0), std::optional<std::uint32_t>(1u << 3));
  EXPECT_EQ(scs.register_value("NVIC_ICER1", 0), std::optional<std::uint32_t>(1u << 3));
  EXPECT_EQ(scs.register_value("SYST_RVR", 0), std::optional<std::uint32_t>(999));
  EXPECT_EQ(scs.register_value("CPUID", 0), std::optional<std::uint32_t>(Scs::kCpuid));
  EXPECT_EQ(scs.register_value("NO_SUCH", 0), std::nullopt);
}

// A write that sets reserved bits gives the collection's one line naming the register and the
// bits; the rest of the write is carried out.
struct ReservedRow {
  const char* name;
  std::uint32_t offset, written, reads;
  const char* line;
};

TEST(ScsRegisters, ReservedBitsGiveOneLineAndTheRestIsWritten) {
  const ReservedRow rows[] = {
      {"SYST_RVR", 0x014, 0x0100'0010, 0x10, "scs: SYST_RVR write 0x1000010 changes reserved bits 0x1000000 (kept)"},
      {"VTOR", 0xD08, 0x2000'07FF, 0x2000'0400, "scs: VTOR write 0x200007ff changes reserved bits 0x3ff (kept)"},
      {"SCR", 0xD10, 0x0000'0013, 0x12, "scs: SCR write 0x13 changes reserved bits 0x1 (kept)"},
      {"CCR", 0xD14, 0x0000'0220, 0x200, "scs: CCR write 0x220 changes reserved bits 0x20 (kept)"},
      {"SHPR2", 0xD1C, 0x4000'00FF, 0x4000'0000, "scs: SHPR2 write 0x400000ff changes reserved bits 0xff (kept)"},
      {"CPACR", 0xD88, 0x0050'0001, 0x0050'0000, "scs: CPACR write 0x500001 changes reserved bits 0x1 (kept)"},
      {"FPCAR", 0xF38, 0x2000'0004, 0x2000'0000, "scs: FPCAR write 0x20000004 changes reserved bits 0x4 (kept)"},
  };
  for (const ReservedRow& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingLog log;
    Scs scs{log};
    ASSERT_TRUE(scs.write(row.offset, 4, row.written, 0));
    std::uint32_t value = 0;
    ASSERT_TRUE(scs.read(row.offset, 4, 0, value));
    EXPECT_EQ(value, row.reads);
    EXPECT_EQ(log.guest, std::vector<std::string>{row.line});
  }
}

// A fault handler's usual clean-up writes all ones to the fault status registers: the set bits
// clear and the reserved ones stay 0, with no guest error (elsewhere ones in reserved bits are one).
TEST(ScsRegisters, FaultStatusClearedWithAllOnes) {
  RecordingLog log;
  Scs scs{log};
  scs.record_cfsr(0x0201'0082);  // DIVBYZERO, UNDEFINSTR, MMARVALID, DACCVIOL
  scs.record_hfsr(0x4000'0000);  // FORCED
  for (const std::uint32_t offset : {0xD28u, 0xD2Cu, 0xD30u}) {  // CFSR, HFSR, DFSR
    SCOPED_TRACE(offset);
    ASSERT_TRUE(scs.write(offset, 4, 0xFFFF'FFFF, 0));
    std::uint32_t value = 0xDEAD'BEEF;
    ASSERT_TRUE(scs.read(offset, 4, 0, value));
    EXPECT_EQ(value, 0u);
  }
  EXPECT_TRUE(log.guest.empty()) << log.guest.front();
}

// The unmodelled registers read 0 and ignore writes; the first access is logged once on the
// "unimplemented" channel, a second is not.
TEST(ScsRegisters, UnmodelledRegistersAreLoggedOnce) {
  RecordingLog log;
  Scs scs{log};
  Dwt dwt{log};
  std::uint32_t value = 0xDEAD'BEEF;
  ASSERT_TRUE(scs.write(0xDF0, 4, 0xA05F'0003, 0));  // DHCSR: halting debug
  ASSERT_TRUE(scs.read(0xDF0, 4, 0, value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(scs.read(0xD40, 4, 0, value));  // ID_PFR0
  ASSERT_TRUE(dwt.read(0x008, 4, 0, false, value));  // CPICNT
  ASSERT_TRUE(dwt.read(0x008, 4, 0, false, value));
  EXPECT_EQ(log.missing, (std::vector<std::string>{"scs: DHCSR not modelled (halting debug is the debugger port's)",
                                                   "scs: ID_PFR0 not modelled (the CPUID feature block reads 0)",
                                                   "dwt: CPICNT not modelled (profiling is not modelled)"}));
  EXPECT_TRUE(log.guest.empty());
}

// CYCCNT counts the cycles passed in while TRCENA and CYCCNTENA are both set.
TEST(DwtRegisters, CycleCounterFollowsTraceAndEnable) {
  RecordingLog log;
  Dwt dwt{log};
  std::uint32_t value = 0;
  ASSERT_TRUE(dwt.write(Dwt::kCtrl, 4, Dwt::kCtrlReset | Dwt::kCycCntEna, 100, false));  // TRCENA clear
  ASSERT_TRUE(dwt.read(Dwt::kCyccnt, 4, 200, false, value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(dwt.write(Dwt::kCyccnt, 4, 0xFFFF'FFF0, 200, true));  // TRCENA set: counting from here
  ASSERT_TRUE(dwt.read(Dwt::kCyccnt, 4, 232, true, value));
  EXPECT_EQ(value, 0x10u);  // wrapped at 2^32
  ASSERT_TRUE(dwt.write(Dwt::kCtrl, 4, Dwt::kCtrlReset, 240, true));  // CYCCNTENA clear: holds
  ASSERT_TRUE(dwt.read(Dwt::kCyccnt, 4, 1000, true, value));
  EXPECT_EQ(value, 0x18u);
  ASSERT_TRUE(dwt.write(Dwt::kCtrl, 4, 0, 1000, true));  // NUMCOMP and the NO* bits are read-only
  ASSERT_TRUE(dwt.read(Dwt::kCtrl, 4, 1000, true, value));
  EXPECT_EQ(value, Dwt::kCtrlReset);
  EXPECT_TRUE(log.guest.empty());
}

}  // namespace
}  // namespace boardsim::testing
