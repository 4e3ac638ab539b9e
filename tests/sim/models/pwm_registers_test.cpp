// PWM0's and PWM1's registers against the register sheet (support/register_sheet.h, one row per
// register): each is declared with its name, reset value and the sheet's fields, nothing else is
// declared, and each register's access is what the sheet says: read/write, read-only,
// write-1-to-clear or write-only, tried with writes of all ones and all zeros from the guest.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "models/pwm.h"
#include "support/fakes.h"
#include "support/register_table.h"

namespace boardsim {
namespace {

using fakes::FakeClockTree;
using fakes::RecordingLog;
using fakes::RecordingSignalSink;

struct Module {
  unsigned index;
  std::span<const sheet::Register> table;
};
const Module kModules[] = {{0, sheet::kPwm0}, {1, sheet::kPwm1}};
void PrintTo(const Module& m, std::ostream* os) { *os << "PWM" << m.index; }

// How a register takes a guest's write, from the sheet's text (sections 7 and 18).
enum class Kind {
  ReadWrite,     // reads back what was written (its fields)
  ReadOnly,      // a write is a guest error and changes nothing
  StatusClear,   // W1C flags that only an event sets: reads 0 after any write
  WriteOnly,     // an action: reads 0
  Live,          // a read returns state the write changes in its own way (checked elsewhere)
};
struct Access {
  std::string_view name;  // without the generator prefix for the generators' registers
  Kind kind;
};
constexpr Access kMaster[] = {
    {"CTL", Kind::Live},          // GLOBALSYNCn: requests, read as pending (pwm_test)
    {"SYNC", Kind::WriteOnly},    {"ENABLE", Kind::ReadWrite},  {"INVERT", Kind::ReadWrite},
    {"FAULT", Kind::ReadWrite},   {"INTEN", Kind::ReadWrite},   {"RIS", Kind::ReadOnly},
    {"ISC", Kind::StatusClear},   {"STATUS", Kind::ReadOnly},   {"FAULTVAL", Kind::ReadWrite},
    {"ENUPD", Kind::ReadWrite},   {"PP", Kind::ReadOnly},
};
constexpr Access kGenerator[] = {
    {"CTL", Kind::Live},  // ENABLE starts the counter, code 1 in the update fields is an error
    {"INTEN", Kind::ReadWrite},  {"RIS", Kind::ReadOnly},     {"ISC", Kind::StatusClear},
    {"LOAD", Kind::ReadWrite},   {"COUNT", Kind::ReadOnly},   {"CMPA", Kind::ReadWrite},
    {"CMPB", Kind::ReadWrite},   {"GENA", Kind::ReadWrite},   {"GENB", Kind::ReadWrite},
    {"DBCTL", Kind::ReadWrite},  {"DBRISE", Kind::ReadWrite}, {"DBFALL", Kind::ReadWrite},
    {"FLTSRC0", Kind::ReadWrite}, {"FLTSRC1", Kind::ReadWrite}, {"MINFLTPER", Kind::ReadWrite},
    {"FLTSEN", Kind::ReadWrite}, {"FLTSTAT0", Kind::StatusClear}, {"FLTSTAT1", Kind::StatusClear},
};

// The access of the sheet's register `name` ("_2_LOAD", "ENABLE").
Kind kind_of(std::string_view name) {
  const bool generator = name.size() > 3 && name[0] == '_' && name[2] == '_';
  const std::string_view bare = generator ? name.substr(3) : name;
  for (const Access& a : generator ? std::span<const Access>(kGenerator) : std::span<const Access>(kMaster))
    if (a.name == bare) return a.kind;
  ADD_FAILURE() << name << " has no access in the table";
  return Kind::Live;
}

struct Rig {
  explicit Rig(unsigned module) : pwm(module, clocks, log, sink) {}
  std::uint32_t read(std::uint32_t offset) {
    std::uint32_t value = 0xDEAD'BEEF;
    EXPECT_TRUE(pwm.read(offset, 4, 0, value));
    return value;
  }
  FakeClockTree clocks{80'000'000, 16'000'000};
  RecordingLog log;
  RecordingSignalSink sink;
  Pwm pwm;
};

class PwmRegisters : public ::testing::TestWithParam<Module> {};

TEST_P(PwmRegisters, EveryRegisterOfTheSheetIsDeclaredWithItsResetValueAndFields) {
  Rig rig(GetParam().index);
  testing::expect_registers_as_in_sheet(rig.pwm, rig.pwm.registers(), GetParam().table);
  for (const sheet::Register& row : GetParam().table) {
    const Register* reg = rig.pwm.registers().find(row.offset);
    ASSERT_NE(reg, nullptr) << row.name;
    EXPECT_EQ(~reg->reserved(), row.fields) << row.name << ": the declared fields cover the sheet's bits";
  }
  EXPECT_EQ(rig.read(0xFC0), 0x314u) << "PP (no reset value in the sheet): four generators";
  EXPECT_TRUE(rig.log.guest_errors.empty());
}

// The sheet gives no FLTSEN for generators 2 and 3: no register there, nor anywhere the sheet
// has none.
TEST_P(PwmRegisters, NothingIsDeclaredThatTheSheetLacks) {
  Rig rig(GetParam().index);
  const auto& table = GetParam().table;
  for (const Register& reg : rig.pwm.registers().registers()) {
    const auto row = std::find_if(table.begin(), table.end(),
                                  [&](const sheet::Register& r) { return r.offset == reg.offset(); });
    ASSERT_NE(row, table.end()) << reg.name() << " is not in the sheet";
    EXPECT_EQ(reg.name(), row->name);
  }
  for (std::uint32_t hole : {0x900u, 0x980u}) {
    EXPECT_EQ(rig.read(hole), 0u);
    EXPECT_TRUE(RecordingLog::mentions(rig.log.guest_errors, "reserved offset")) << std::hex << hole;
    rig.log.clear();
  }
}

// All ones, then all zeros, written to each register by the guest (generators stopped, so
// nothing counts): what reads back, and which writes are guest errors.
TEST_P(PwmRegisters, EachRegisterTakesAWriteAsTheSheetSays) {
  for (const sheet::Register& row : GetParam().table) {
    const Kind kind = kind_of(row.name);
    if (kind == Kind::Live) continue;
    SCOPED_TRACE(row.name);
    Rig rig(GetParam().index);
    const std::uint32_t before = rig.read(row.offset);
    ASSERT_TRUE(rig.pwm.write(row.offset, 4, row.fields, 0));
    const std::uint32_t ones = rig.read(row.offset);
    ASSERT_TRUE(rig.pwm.write(row.offset, 4, 0, 0));
    const std::uint32_t zeros = rig.read(row.offset);
    switch (kind) {
      case Kind::ReadWrite:
        EXPECT_EQ(ones, row.fields);
        EXPECT_EQ(zeros, 0u);
        EXPECT_TRUE(rig.log.guest_errors.empty());
        break;
      case Kind::ReadOnly:
        EXPECT_EQ(ones, before);
        EXPECT_EQ(zeros, before);
        EXPECT_EQ(rig.log.guest_errors.size(), 2u) << "each write refused with a line";
        break;
      case Kind::StatusClear:
      case Kind::WriteOnly:
        EXPECT_EQ(ones, 0u);
        EXPECT_EQ(zeros, 0u);
        EXPECT_TRUE(rig.log.guest_errors.empty());
        break;
      case Kind::Live: break;
    }
    // A reserved bit written as 1 is a guest error, and stays at its reset value.
    const std::uint32_t reserved = ~row.fields;
    if (kind != Kind::ReadOnly && reserved != 0) {
      rig.log.clear();
      ASSERT_TRUE(rig.pwm.write(row.offset, 4, reserved, 0));
      EXPECT_TRUE(RecordingLog::mentions(rig.log.guest_errors, "reserved bits"));
      EXPECT_EQ(rig.read(row.offset) & reserved, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModules, PwmRegisters, ::testing::ValuesIn(kModules),
                         [](const auto& p) { return "Pwm" + std::to_string(p.param.index); });

}  // namespace
}  // namespace boardsim
