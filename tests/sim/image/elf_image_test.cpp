// The ELF loader on small files built in the test, so every header field is under control.
#include <gtest/gtest.h>

#include <cstring>

#include "image/elf_image.h"

namespace boardsim {
namespace {

// Aggregate order puts the load address first, so {0x100, 0x2000'0000, ...} sits in flash at 0x100
// but is linked for SRAM. A segment with empty data still gets a program header, one whose file
// and memory sizes are both zero.
struct Segment {
  std::uint32_t paddr = 0, vaddr = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t type = 1;  // PT_LOAD
};

// The value is written to the file as given, so a Thumb function needs its low bit set here, as in
// 0x41 for code at 0x40.
struct Symbol {
  std::string name;
  std::uint32_t value = 0, size = 0;
  unsigned type = 2, bind = 1;  // STT_FUNC, STB_GLOBAL
};

// The defaults describe a file the loader accepts: 32-bit, little-endian, executable, ARM. The
// rejection cases each change one of these fields.
struct ElfShape {
  std::uint8_t elf_class = 1, data = 1;
  std::uint16_t type = 2, machine = 40;
};

// Stores the low byte first, over bytes that must already exist: indexing does not grow the
// vector, so callers size it beforehand.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Lays the file out as a 52-byte header, one 32-byte program header per segment and the segments'
// bytes, followed, if there are symbols, by the symbol table, string table and section headers.
// Offsets are taken from the buffer's size as it grows, so the order of the appends matters.
std::vector<std::uint8_t> build_elf(const std::vector<Segment>& segments, const std::vector<Symbol>& symbols = {},
                                    ElfShape shape = {}) {
  std::vector<std::uint8_t> b(52 + 32 * segments.size(), 0);
  std::memcpy(b.data(), "\x7f" "ELF", 4);
  b[4] = shape.elf_class;
  b[5] = shape.data;
  b[6] = 1;
  put16(b, 16, shape.type);
  put16(b, 18, shape.machine);
  put32(b, 20, 1);
  put32(b, 28, 52);
  put16(b, 40, 52);
  put16(b, 42, 32);
  put16(b, 44, static_cast<std::uint16_t>(segments.size()));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t ph = 52 + 32 * i;
    put32(b, ph, segments[i].type);
    // The size is read before this segment's bytes are appended, so it is the file offset where
    // they will land. With a single segment that is 52 + 32 = 84.
    put32(b, ph + 4, static_cast<std::uint32_t>(b.size()));
    put32(b, ph + 8, segments[i].vaddr);
    put32(b, ph + 12, segments[i].paddr);
    put32(b, ph + 16, static_cast<std::uint32_t>(segments[i].data.size()));
    put32(b, ph + 20, static_cast<std::uint32_t>(segments[i].data.size()));
    b.insert(b.end(), segments[i].data.begin(), segments[i].data.end());
  }
  // Without symbols the section header fields in the file header stay zero, and the file ends with
  // the last segment's bytes.
  if (symbols.empty()) return b;
  // Both tables begin with their reserved entry: a lone zero byte makes name offset 0 the empty
  // string, and 16 zero bytes form the null symbol. The first real name therefore starts at offset
  // 1.
  std::vector<std::uint8_t> strtab{0}, symtab(16, 0);
  for (const Symbol& s : symbols) {
    std::vector<std::uint8_t> e(16, 0);
    put32(e, 0, static_cast<std::uint32_t>(strtab.size()));
    put32(e, 4, s.value);
    put32(e, 8, s.size);
    // Binding goes in the high four bits and type in the low four, so a global function (1, 2)
    // becomes 0x12.
    e[12] = static_cast<std::uint8_t>(s.bind << 4 | s.type);
    symtab.insert(symtab.end(), e.begin(), e.end());
    strtab.insert(strtab.end(), s.name.begin(), s.name.end());
    strtab.push_back(0);
  }
  const auto symtab_off = static_cast<std::uint32_t>(b.size());
  b.insert(b.end(), symtab.begin(), symtab.end());
  const auto strtab_off = static_cast<std::uint32_t>(b.size());
  b.insert(b.end(), strtab.begin(), strtab.end());
  const auto shoff = static_cast<std::uint32_t>(b.size());
  // Room for three 40-byte headers: the null section, left all zero, then the symbol table and the
  // string table.
  b.resize(b.size() + 3 * 40, 0);
  const std::size_t sym = shoff + 40, str = shoff + 80;
  put32(b, sym + 4, 2);  // SHT_SYMTAB
  put32(b, sym + 16, symtab_off);
  put32(b, sym + 20, static_cast<std::uint32_t>(symtab.size()));
  // Links the symbol table to section 2, the string table that holds its names.
  put32(b, sym + 24, 2);
  put32(b, sym + 36, 16);
  put32(b, str + 4, 3);  // SHT_STRTAB
  put32(b, str + 16, strtab_off);
  put32(b, str + 20, static_cast<std::uint32_t>(strtab.size()));
  put32(b, 32, shoff);
  put16(b, 46, 40);
  put16(b, 48, 3);
  return b;
}

// Each word is emitted low byte first, so 0x11223344 becomes 44 33 22 11.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t w : ws)
    for (int i = 0; i < 4; ++i) out.push_back((w >> (8 * i)) & 0xFF);
  return out;
}

// A vector table with SP 0x20000200 and reset at 0x41, then a Thumb `b .` at 0x40.
std::vector<std::uint8_t> vector_table_image(std::uint32_t sp = 0x2000'0200, std::uint32_t reset = 0x41) {
  std::vector<std::uint8_t> flash = words({sp, reset});
  // Zeros fill the gap up to the code at 0x40. With the two instruction bytes the image is 0x42
  // bytes long, the figure other tests expect from flash_used().
  flash.resize(0x40, 0);
  flash.push_back(0xFE);
  flash.push_back(0xE7);
  return flash;
}

// The second segment ends at 0x100 + 4, hence 0x104 bytes used. Reading its word back at 0x100
// shows that the physical address, not the virtual one, decides the placement.
TEST(ElfImage, PlacesSegmentsAtTheirLoadAddress) {
  // A .data image: linked for SRAM, loaded into flash after the code.
  const ElfImage image = ElfImage::parse(
      build_elf({{0, 0, vector_table_image()}, {0x100, 0x2000'0000, words({0x11223344})}}), "t.elf");
  EXPECT_EQ(image.flash_word(0), 0x2000'0200u);
  EXPECT_EQ(image.flash_word(0x100), 0x1122'3344u);
  EXPECT_EQ(image.flash_word(0x200), 0xFFFF'FFFFu);  // erased
  EXPECT_EQ(image.flash_used(), 0x104u);
  EXPECT_NO_THROW(image.check_vector_table());
}

// An empty segment at an SRAM address must be skipped, although one with contents there is refused
// (see OutsideFlash). The used size stays that of the vector table image.
TEST(ElfImage, IgnoresSegmentsWithoutFileContents) {
  const ElfImage image =
      ElfImage::parse(build_elf({{0, 0, vector_table_image()}, {0x2000'0000, 0x2000'0000, {}}}), "t.elf");
  EXPECT_EQ(image.flash_used(), 0x42u);
}

// With its low bit cleared main starts at 0x50, and its size of 0x20 carries it up to 0x70, so
// 0x60 is inside and 0x80 is not. Both untyped symbols have type 0, yet the global __stack is
// found and the local $t is not.
TEST(ElfImage, ReadsSymbolsWithTheThumbBitCleared) {
  const ElfImage image = ElfImage::parse(
      build_elf({{0, 0, vector_table_image()}},
                {{"ResetISR", 0x41, 2, 2, 1}, {"FaultISR", 0x41, 2, 2, 0}, {"$t", 0x40, 0, 0, 0},
                 {"main", 0x51, 0x20, 2, 1}, {"__stack", 0x2000'0000, 0, 0, 1}}),
      "t.elf");
  EXPECT_EQ(image.symbol_address("ResetISR"), 0x40u);
  EXPECT_EQ(image.symbol_address("__stack"), 0x2000'0000u);
  EXPECT_FALSE(image.symbol_address("$t"));
  EXPECT_FALSE(image.symbol_address("missing"));
  EXPECT_EQ(image.symbol_at(0x60), "main");  // inside main
  EXPECT_FALSE(image.symbol_at(0x80));
  // Two functions share this address, so either name is a valid answer.
  const auto at = image.symbol_at(0x40);
  ASSERT_TRUE(at);
  EXPECT_TRUE(*at == "ResetISR" || *at == "FaultISR");
}

TEST(ElfImage, LocalSymbolIsFoundWhenNoGlobalHasTheName) {
  const ElfImage image =
      ElfImage::parse(build_elf({{0, 0, vector_table_image()}}, {{"NmiSR", 0x41, 2, 2, 0}}), "t.elf");
  EXPECT_EQ(image.symbol_address("NmiSR"), 0x40u);
}

// The message is a fragment looked for in the error text. The name becomes part of the test's
// name, so it must be unique within its suite and use only characters GoogleTest permits.
struct BadFile {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* message;
};

class ElfRejects : public ::testing::TestWithParam<BadFile> {};

// Besides the expected fragment, the error text must stay on one line.
TEST_P(ElfRejects, WithAMessageNamingTheProblem) {
  try {
    ElfImage::parse(GetParam().bytes, "bad.elf");
    FAIL() << "accepted";
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
  }
}

// With no symbols the segment's bytes come last, so the cut leaves a header promising 66 bytes
// from offset 84 in a file only 140 bytes long.
std::vector<std::uint8_t> truncated() {
  auto b = build_elf({{0, 0, vector_table_image()}});
  b.resize(b.size() - 10);
  return b;
}

// A field of a built file changed: the first section header is the null one, the symbol table's
// is the second (at e_shoff + 40).
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> b, std::size_t at, std::uint32_t v, bool half = false) {
  // A 16-bit field needs the half write: a 32-bit one at offset 46 would also overwrite the
  // section count at 48.
  if (half) put16(b, at, static_cast<std::uint16_t>(v));
  else put32(b, at, v);
  return b;
}

std::vector<std::uint8_t> with_symbols(const std::vector<Symbol>& symbols = {{"reset", 0x41, 2}}) {
  return build_elf({{0, 0, vector_table_image()}}, symbols);
}

std::uint32_t shoff(const std::vector<std::uint8_t>& b) {
  return static_cast<std::uint32_t>(b[32] | b[33] << 8 | b[34] << 16 | b[35] << 24);
}

std::vector<std::uint8_t> symbol_entry_size(std::uint32_t entsize) {
  auto b = with_symbols();
  // Adding 40 skips the null section header, and 36 is the entry size field within the symbol
  // table's header.
  return patched(b, shoff(b) + 40 + 36, entsize);
}

// `count` symbols that all name one string of `length` bytes.
std::vector<std::uint8_t> shared_name(unsigned count, std::size_t length) {
  // Only the first symbol brings the string. The rest start with empty names and are redirected to
  // it below, so the file stays small while the names add up to count times length.
  std::vector<Symbol> symbols = {{std::string(length, 'n'), 0x41, 2}};
  symbols.resize(count, Symbol{"", 0x41, 2});
  auto b = with_symbols(symbols);
  const std::uint32_t sh = shoff(b) + 40;
  const std::uint32_t symtab = static_cast<std::uint32_t>(b[sh + 16] | b[sh + 17] << 8 | b[sh + 18] << 16);
  // Starts at 1 to leave the null symbol alone. Name offset 1 is where the first symbol's string
  // begins.
  for (std::uint32_t i = 1; i <= count; ++i) put32(b, symtab + 16 * i, 1);
  return b;
}

// The limits are crossed by known amounts: 10,000 names of 1000 bytes make 10,000,000, above the
// 8,388,608 of 8 MiB, and 1025 characters is one too many. The overlapping segment at 0x20 falls
// inside the first, which covers 0 to 0x41.
INSTANTIATE_TEST_SUITE_P(
    Hostile, ElfRejects,
    ::testing::Values(
        // Entry sizes of 2^31 and more once wrapped the 32-bit loop index and read far past the table.
        BadFile{"SymbolEntrySize2G", symbol_entry_size(0x8000'0000), "malformed symbol table"},
        BadFile{"SymbolEntrySizeMax", symbol_entry_size(0xFFFF'FFF0), "malformed symbol table"},
        BadFile{"SymbolEntrySizeTooSmall", symbol_entry_size(8), "malformed symbol table"},
        BadFile{"SymbolEntrySizeTooLarge", symbol_entry_size(20), "malformed symbol table"},
        BadFile{"OneNameForManySymbols", shared_name(10'000, 1000), "symbol names take more than 8 MiB"},
        BadFile{"SectionHeaderSizeBelow40", patched(with_symbols(), 46, 32, true), "section header size"},
        BadFile{"OverlappingSegments",
                build_elf({{0, 0, vector_table_image()}, {0x20, 0x20, {1, 2, 3, 4}}}), "overlap at 0x20"},
        BadFile{"LongSymbolName", with_symbols({{std::string(1025, 'x'), 0x41, 2}}), "longer than 1024"},
        BadFile{"SymbolTableOutsideFile", patched(with_symbols(), shoff(with_symbols()) + 40 + 16, 0xFFFF'FF00),
                "truncated"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The accepting side of both limits: names of exactly 1024 characters, 20,480 bytes in total. A
// count of 20 also shows that the null symbol is not listed.
TEST(ElfImage, SymbolsSharingANameBelowTheBoundAreKept) {
  const ElfImage image = ElfImage::parse(shared_name(20, 1024), "shared.elf");
  ASSERT_EQ(image.symbols().size(), 20u);
  EXPECT_EQ(image.symbols()[19].name, std::string(1024, 'n'));
}

// /dev/zero never reaches an end of file, so the load must give up at its size limit instead of
// reading to the end.
TEST(ElfImage, DirectoryAndDeviceAreRefusedWithTheirPath) {
  for (const auto& [path, message] : {std::pair{"/tmp", "is a directory"}, {"/dev/zero", "larger than 4 MiB"}}) {
    try {
      ElfImage::load(path);
      ADD_FAILURE() << path << " accepted";
    } catch (const ElfError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string(path) + ": " + message), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ElfRejects,
    ::testing::Values(
        BadFile{"Text", {'h', 'e', 'l', 'l', 'o'}, "not an ELF file"},
        BadFile{"Class64", build_elf({{0, 0, {1}}}, {}, ElfShape{2, 1, 2, 40}), "not a 32-bit"},
        BadFile{"BigEndian", build_elf({{0, 0, {1}}}, {}, ElfShape{1, 2, 2, 40}), "not a little-endian"},
        BadFile{"X86", build_elf({{0, 0, {1}}}, {}, ElfShape{1, 1, 2, 3}), "not an ARM"},
        BadFile{"Relocatable", build_elf({{0, 0, {1}}}, {}, ElfShape{1, 1, 1, 40}), "not an executable"},
        BadFile{"Truncated", truncated(), "truncated"},
        BadFile{"OutsideFlash", build_elf({{0x2000'0000, 0x2000'0000, {1, 2}}}), "does not fit in flash"},
        BadFile{"NoProgramHeaders", build_elf({}), "no program headers"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ElfImage, MissingFileIsReported) {
  EXPECT_THROW(
      {
        try {
          ElfImage::load("/nonexistent/image.elf");
        } catch (const ElfError& e) {
          EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos);
          // Rethrown so that the surrounding EXPECT_THROW still sees the error after its text has
          // been checked.
          throw;
        }
      },
      ElfError);
}

// Holds segments rather than raw bytes because these files must parse; only the vector table check
// may refuse them.
struct BadVectors {
  const char* name;
  std::vector<Segment> segments;
  const char* message;
};

class VectorTableRejects : public ::testing::TestWithParam<BadVectors> {};

TEST_P(VectorTableRejects, WithAMessageNamingTheProblem) {
  // Parsing stays outside the try block, so an ElfError from the parser fails the test instead of
  // passing for the expected rejection.
  const ElfImage image = ElfImage::parse(build_elf(GetParam().segments), "t.elf");
  try {
    image.check_vector_table();
    FAIL() << "accepted";
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// A reset value of 0x40 has its low bit clear, while 0x1001 has it set but points to 0x1000, far
// beyond the 0x42-byte image. NothingAtZero uses a valid table, only placed at 0x1000.
INSTANTIATE_TEST_SUITE_P(
    Images, VectorTableRejects,
    ::testing::Values(BadVectors{"NothingAtZero", {{0x1000, 0x1000, vector_table_image()}}, "no vector table"},
                      BadVectors{"StackInFlash", {{0, 0, vector_table_image(0x0000'1000)}}, "not in SRAM"},
                      BadVectors{"StackPastSram", {{0, 0, vector_table_image(0x2000'8004)}}, "not in SRAM"},
                      BadVectors{"ArmReset", {{0, 0, vector_table_image(0x2000'0200, 0x40)}}, "Thumb bit"},
                      BadVectors{"ResetOutside", {{0, 0, vector_table_image(0x2000'0200, 0x1001)}}, "outside the image"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace boardsim
