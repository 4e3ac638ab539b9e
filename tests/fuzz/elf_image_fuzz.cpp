// Fuzzes the simulator's ELF reader with mutations of a small, valid firmware image: program
// headers, section headers, a symbol table and its strings, so mutations reach every field the
// reader looks at. AddressSanitizer and UndefinedBehaviorSanitizer catch any read out of bounds,
// wrap-around or overflow; the reader must either refuse the file with an ElfError of one line,
// or accept it with every symbol name within its bound, whatever the bytes say.
//
// Input layout: an input that starts with the ELF magic is parsed as a whole file. Otherwise it is
// a list of 7-byte edits to the built-in image: an operation byte, a 16-bit offset and a 32-bit
// value, little-endian. Operation bits 1:0: write 1, 2 or 4 bytes, or cut or grow the file to the
// offset; bits 3:2: the value as given, or its low byte as a small number, 2^31 plus it, or 2^32
// minus it (sizes and offsets that wrap 32-bit sums live there); bit 4: the offset picks one of
// the header fields (of the file, the program headers and the section headers) instead of a
// byte position (modulo the file size plus 64).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/elf_image.h"

namespace {

using boardsim::ElfError;
using boardsim::ElfImage;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "elf_image_fuzz: %s\n", what);
  std::abort();
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Header, two PT_LOAD segments (vector table and code, then data at a load address of its own),
// a .bss-like segment without file contents, then null, .symtab and .strtab section headers.
std::vector<std::uint8_t> template_image() {
  std::vector<std::uint8_t> b(52 + 3 * 32, 0);
  std::memcpy(b.data(), "\x7f" "ELF", 4);
  b[4] = 1;
  b[5] = 1;
  b[6] = 1;
  put16(b, 16, 2);
  put16(b, 18, 40);
  put32(b, 20, 1);
  put32(b, 24, 0x41);
  put32(b, 28, 52);
  put16(b, 40, 52);
  put16(b, 42, 32);
  put16(b, 44, 3);
  std::vector<std::uint8_t> code(0x44, 0);
  put32(code, 0, 0x2000'0200);
  put32(code, 4, 0x41);
  put16(code, 0x40, 0xE7FE);  // b .
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint32_t segments[3][4] = {// paddr, vaddr, filesz, memsz
                                        {0, 0, static_cast<std::uint32_t>(code.size()), 0x44},
                                        {0x100, 0x2000'0000, 8, 8},
                                        {0, 0x2000'0008, 0, 0x100}};
  const std::uint32_t code_off = static_cast<std::uint32_t>(b.size());
  b.insert(b.end(), code.begin(), code.end());
  const std::uint32_t data_off = static_cast<std::uint32_t>(b.size());
  b.insert(b.end(), data.begin(), data.end());
  for (int i = 0; i < 3; ++i) {
    const std::size_t ph = 52 + 32 * i;
    put32(b, ph, 1);
    put32(b, ph + 4, i == 0 ? code_off : data_off);
    put32(b, ph + 8, segments[i][1]);
    put32(b, ph + 12, segments[i][0]);
    put32(b, ph + 16, segments[i][2]);
    put32(b, ph + 20, segments[i][3]);
  }
  const std::string strings = std::string("\0reset\0$t\0g_data\0local_fn\0", 27);
  const std::uint32_t symbols[][4] = {// name, value, size, info
                                      {0, 0, 0, 0},
                                      {1, 0x41, 4, 0x12},
                                      {7, 0x40, 0, 0x00},
                                      {10, 0x2000'0000, 8, 0x11},
                                      {17, 0x41, 4, 0x02},
                                      {0, 0, 0, 0x03}};
  const std::uint32_t symtab_off = static_cast<std::uint32_t>(b.size());
  for (const auto& s : symbols) {
    const std::size_t at = b.size();
    b.resize(at + 16, 0);
    put32(b, at, s[0]);
    put32(b, at + 4, s[1]);
    put32(b, at + 8, s[2]);
    b[at + 12] = static_cast<std::uint8_t>(s[3]);
  }
  const std::uint32_t strtab_off = static_cast<std::uint32_t>(b.size());
  b.insert(b.end(), strings.begin(), strings.end());
  const std::uint32_t shoff = static_cast<std::uint32_t>(b.size());
  b.resize(b.size() + 3 * 40, 0);
  put32(b, shoff + 40 + 4, 2);
  put32(b, shoff + 40 + 16, symtab_off);
  put32(b, shoff + 40 + 20, static_cast<std::uint32_t>(sizeof symbols / sizeof symbols[0] * 16));
  put32(b, shoff + 40 + 24, 2);
  put32(b, shoff + 40 + 36, 16);
  put32(b, shoff + 80 + 4, 3);
  put32(b, shoff + 80 + 16, strtab_off);
  put32(b, shoff + 80 + 20, static_cast<std::uint32_t>(strings.size()));
  put32(b, 32, shoff);
  put16(b, 46, 40);
  put16(b, 48, 3);
  return b;
}

// Where the reader's fields are in the template: the file header's, then each program header's
// and section header's words.
std::vector<std::size_t> field_offsets(const std::vector<std::uint8_t>& b) {
  std::vector<std::size_t> out = {16, 18, 24, 28, 32, 40, 42, 44, 46, 48};
  for (std::size_t ph = 52; ph < 52 + 3 * 32; ph += 4) out.push_back(ph);
  const std::size_t shoff = b[32] | b[33] << 8 | b[34] << 16;
  for (std::size_t sh = shoff; sh < shoff + 3 * 40; sh += 4) out.push_back(sh);
  return out;
}

std::vector<std::uint8_t> mutated(const std::uint8_t* data, std::size_t size) {
  if (size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0) return {data, data + size};
  static const std::vector<std::uint8_t> kTemplate = template_image();
  static const std::vector<std::size_t> kFields = field_offsets(kTemplate);
  std::vector<std::uint8_t> b = kTemplate;
  for (std::size_t i = 0; i + 7 <= size; i += 7) {
    const unsigned op = data[i] & 3;
    const std::size_t raw_offset = static_cast<std::size_t>(data[i + 1] | data[i + 2] << 8);
    const std::size_t offset = (data[i] & 0x10) ? kFields[raw_offset % kFields.size()] : raw_offset % (b.size() + 64);
    std::uint32_t value = static_cast<std::uint32_t>(data[i + 3]) | data[i + 4] << 8 | data[i + 5] << 16 |
                          static_cast<std::uint32_t>(data[i + 6]) << 24;
    switch ((data[i] >> 2) & 3) {
      case 1: value &= 0xFF; break;
      case 2: value = 0x8000'0000u + (value & 0xFF); break;
      case 3: value = 0xFFFF'FFFFu - (value & 0xFF); break;
      default: break;
    }
    const std::size_t width = op == 0 ? 1 : op == 1 ? 2 : 4;
    if (op == 3) {
      b.resize(offset, static_cast<std::uint8_t>(value));
    } else if (offset + width <= b.size()) {
      for (std::size_t k = 0; k < width; ++k) b[offset + k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file = mutated(data, size);
  try {
    const ElfImage image = ElfImage::parse(file, "fuzz.elf");
    require(image.flash().size() == ElfImage::kFlashSize, "flash is not 256 KiB");
    require(image.flash_used() <= ElfImage::kFlashSize, "flash use past the end");
    std::size_t names = 0;
    for (const auto& s : image.symbols()) {
      require(!s.name.empty() && s.name.size() <= ElfImage::kMaxSymbolName, "symbol name out of bounds");
      names += s.name.size();
    }
    require(names <= ElfImage::kMaxSymbolNameBytes, "symbol names past their bound in all");
    (void)image.symbol_address("reset");
    (void)image.symbol_at(0x40);
    (void)image.flash_word(image.flash_used());
    (void)image.flash_word(0xFFFF'FFFF);
    try {
      image.check_vector_table();
    } catch (const ElfError& e) {
      require(std::strchr(e.what(), '\n') == nullptr, "a message of more than one line");
    }
  } catch (const ElfError& e) {
    require(std::strchr(e.what(), '\n') == nullptr, "a message of more than one line");
  }
  return 0;
}
