// The register collection's generic rules, on a small block declaring one register of each kind.
#include "bus/register_collection.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace boardsim {
namespace {

using fakes::RecordingLog;

class RegisterCollectionTest : public ::testing::Test {
 protected:
  RegisterCollectionTest() {
    // Bits 5 to 7 and 9 to 23 belong to no field, which makes them the reserved bits the tests
    // below write to.
    regs.define(0x000, "CTL", 0x0000'0100)
        .field("MODE", 3, 0, Access::ReadWrite)
        .flag("BUSY", 4, Access::ReadOnly)
        .flag("RESERVED_ONE", 8, Access::ReadOnly)  // read-only, reads its reset 1
        .field("SPARE", 31, 24, Access::Unmodelled);
    regs.define(0x004, "RIS", 0).field("FLAGS", 3, 0, Access::WriteOneToClear);
    regs.define(0x008, "ICR", 0).field("CLEAR", 3, 0, Access::WriteOnly).on_write(
        [this](std::uint32_t, std::uint32_t written, std::uint32_t, Picos) {
          // Uses set(), which stores the value directly; a guest write to RIS would go through its
          // write-1-to-clear rule instead. With RIS at 0xF, writing 0x6 here leaves 0x9.
          regs.at(0x004).set(regs.value(0x004) & ~written);
        });
    regs.define(0x00C, "ID", 0x0000'00A5).field("ID", 7, 0, Access::ReadOnly);
    // The value is computed from the access time at each read, so nothing written to the register
    // shows up.
    regs.define(0x010, "LIVE", 0).field("COUNT", 15, 0, Access::ReadOnly).on_read([](Picos now) {
      return static_cast<std::uint32_t>(now & 0xFFFF);
    });
    regs.define(0x014, "TRIM", 0x55).unmodelled("trim calibration");
    regs.define(0x018, "WIDE", 0x1234'5678).field("ALL", 31, 0, Access::ReadWrite);
    // Unlike ID, a write that only touches the declared read-only bits is dropped without a guest
    // error; changing a reserved bit is still reported.
    regs.define(0x01C, "COMMIT", 0xFF).field("PINS", 7, 0, Access::ReadOnly).writes_ignored();
  }
  std::uint32_t rd(std::uint32_t offset, unsigned size = 4, Picos now = 0) {
    // Filled with a pattern so that a read which succeeds without setting the value shows up.
    // Reads of holes and misaligned reads also return true: they give 0 and are reported in the
    // log, not through the result.
    std::uint32_t v = 0xDEAD'BEEF;
    EXPECT_TRUE(regs.read(offset, size, now, v));
    return v;
  }
  void wr(std::uint32_t offset, std::uint32_t value, unsigned size = 4) {
    EXPECT_TRUE(regs.write(offset, size, value, 0));
  }

  // Declared before regs, which is handed the log when it is constructed.
  RecordingLog log;
  RegisterCollection regs{"block", log};
};

TEST_F(RegisterCollectionTest, ResetValuesAndAccessRules) {
  struct Row {
    const char* what;
    std::uint32_t offset;
    std::uint32_t write;  // written as a word, after the reset
    std::uint32_t expected;
  };
  const Row rows[] = {
      {"read/write field stored, read-only and reserved bits kept", 0x000, 0x0000'00FF, 0x0000'010F},
      {"write-1-to-clear from a set value", 0x004, 0x5, 0xA},
      {"write-only reads 0", 0x008, 0xF, 0x0},
      {"read-only register", 0x00C, 0xFF, 0xA5},
      {"read callback", 0x010, 0x1, 0x0},
      {"unmodelled register reads its reset value", 0x014, 0x0, 0x55},
      {"full-width field", 0x018, 0xCAFE'F00D, 0xCAFE'F00D},
      {"hard-wired register ignores the write", 0x01C, 0x1F, 0xFF},
  };
  for (const Row& row : rows) {
    // Each row starts from the reset values, so rows do not depend on their order. RIS is then
    // filled with 0xF to give the write-1-to-clear row something to clear: writing 0x5 leaves 0xA.
    regs.reset();
    regs.at(0x004).set(0xF);
    wr(row.offset, row.write);
    EXPECT_EQ(rd(row.offset), row.expected) << row.what;
  }
}

// Lanes are little-endian, and a narrow value travels in the low bits whatever its offset: 0xAB
// written as a byte at 0x019 lands in bits 15 to 8, turning 0x12345678 into 0x1234AB78.
TEST_F(RegisterCollectionTest, ByteLanesReadAndWriteTheBytesTheyCover) {
  EXPECT_EQ(rd(0x018, 1), 0x78u);
  EXPECT_EQ(rd(0x01A, 2), 0x1234u);
  EXPECT_EQ(rd(0x01B, 1), 0x12u);
  wr(0x019, 0xAB, 1);
  EXPECT_EQ(rd(0x018), 0x1234'AB78u);
  wr(0x01A, 0xBEEF, 2);
  EXPECT_EQ(rd(0x018), 0xBEEF'AB78u);
  regs.at(0x004).set(0xF);
  wr(0x006, 0x0, 2);  // the W1C field is in byte 0: nothing cleared
  EXPECT_EQ(rd(0x004), 0xFu);
  wr(0x004, 0x1, 1);
  EXPECT_EQ(rd(0x004), 0xEu);
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(RegisterCollectionTest, WriteCallbackSeesTheWrittenBytes) {
  regs.at(0x004).set(0xF);
  wr(0x008, 0x6);
  EXPECT_EQ(rd(0x004), 0x9u);
}

TEST_F(RegisterCollectionTest, GuestErrorsOneLineEach) {
  struct Row {
    const char* what;
    std::function<void()> access;
    // A null line means the access must log nothing.
    const char* line;
  };
  // The reported bits are those where the written value differs from the held one, limited to
  // reserved bits. An unsupported size such as 3 is reported as misaligned even at an aligned
  // offset.
  const Row rows[] = {
      {"reserved bits", [&] { wr(0x000, 0x0000'1000); }, "block: CTL write 0x1000 changes reserved bits 0x1000 (kept)"},
      {"reserved bit read as 1 written 0", [&] { wr(0x000, 0x0); }, nullptr},
      {"read-only register", [&] { wr(0x00C, 0x1); }, "block: write to read-only ID ignored"},
      {"hard-wired register written as firmware does", [&] { wr(0x01C, 0x1F); }, nullptr},
      {"hard-wired register, reserved bits", [&] { wr(0x01C, 0x1FF); },
       "block: COMMIT write 0x1ff changes reserved bits 0x100 (kept)"},
      {"hole read", [&] { rd(0x100); }, "block: read of reserved offset 0x100 (reads 0)"},
      {"hole write", [&] { wr(0x100, 7); }, "block: write of 0x7 to reserved offset 0x100 ignored"},
      {"misaligned", [&] { rd(0x001, 2); }, "block: misaligned 2-byte read at 0x1 ignored (reads 0)"},
      {"bad size", [&] { wr(0x000, 0, 3); }, "block: misaligned 3-byte write at 0x0 ignored"},
  };
  for (const Row& row : rows) {
    // Cleared for each row, so the count of one below covers that row's access alone.
    log.clear();
    row.access();
    if (!row.line) {
      EXPECT_TRUE(log.guest_errors.empty()) << row.what;  // read-only bits, not reserved ones
      continue;
    }
    ASSERT_EQ(log.guest_errors.size(), 1u) << row.what;
    EXPECT_EQ(log.guest_errors.front(), row.line) << row.what;
  }
  EXPECT_EQ(rd(0x000), 0x100u);  // the reserved bit kept its value
}

// The second write carries a different value and still adds no line, and TRIM's write and read
// share one. Two features are therefore logged for four accesses.
TEST_F(RegisterCollectionTest, UnmodelledFieldsAndRegistersAreLoggedOnce) {
  wr(0x000, 0x0100'0000);
  wr(0x000, 0x0200'0000);
  wr(0x014, 0x1);
  rd(0x014);
  ASSERT_EQ(log.unimplemented_features.size(), 2u);
  EXPECT_EQ(log.unimplemented_features[0], "block: CTL.SPARE not modelled (stored only)");
  EXPECT_EQ(log.unimplemented_features[1], "block: TRIM not modelled (trim calibration)");
  EXPECT_EQ(rd(0x000) >> 24, 2u);  // stored and read back
  EXPECT_TRUE(log.guest_errors.empty());
}

TEST_F(RegisterCollectionTest, WordWritesOnlyRefusesSubWordWrites) {
  // A second collection with the stricter write rule, reporting to the fixture's log under its own
  // name.
  RegisterCollection words{"words", log, RegisterCollection::SubWord::WordWritesOnly};
  words.define(0x0, "R", 0x1122'3344).field("ALL", 31, 0, Access::ReadWrite);
  words.write(0x1, 1, 0xFF, 0);
  std::uint32_t v = 0;
  words.read(0x0, 4, 0, v);
  EXPECT_EQ(v, 0x1122'3344u);
  ASSERT_EQ(log.guest_errors.size(), 1u);
  EXPECT_EQ(log.guest_errors.front(), "words: 1-byte write to R ignored (word writes only)");
  words.read(0x2, 2, 0, v);
  EXPECT_EQ(v, 0x1122u);  // sub-word reads still return their bytes
}

// In order: an offset already taken, one that is not word-aligned, one outside the block, and two
// fields that both claim bit 3.
TEST_F(RegisterCollectionTest, DeclarationMistakesAreCaught) {
  EXPECT_THROW(regs.define(0x000, "AGAIN", 0), std::logic_error);
  EXPECT_THROW(regs.define(0x002, "ODD", 0), std::logic_error);
  EXPECT_THROW(regs.define(0x1000, "OUTSIDE", 0), std::logic_error);
  EXPECT_THROW(regs.define(0x020, "OVERLAP", 0).field("A", 3, 0, Access::ReadWrite).field("B", 4, 3, Access::ReadOnly),
               std::logic_error);
}

TEST_F(RegisterCollectionTest, FindByNameAndOffset) {
  ASSERT_NE(regs.find("RIS"), nullptr);
  EXPECT_EQ(regs.find("RIS")->offset(), 0x004u);
  // The explicit uint32_t selects the lookup by offset rather than by name. Either lookup gives
  // nullptr when nothing matches, even for an offset beyond the block.
  EXPECT_EQ(regs.find(std::uint32_t{0x00C})->name(), "ID");
  EXPECT_EQ(regs.find("NONE"), nullptr);
  EXPECT_EQ(regs.find(std::uint32_t{0x2000}), nullptr);
}

}  // namespace
}  // namespace boardsim
