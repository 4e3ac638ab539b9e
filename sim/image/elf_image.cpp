/*
 * Turns a 32-bit ARM ELF executable into the flash bytes a board would hold, plus a symbol list
 * for finding addresses by name and names by address. A file passes through load, which reads it
 * under a size bound, then parse, which checks the header, copies loadable segments into an erased
 * flash array and collects symbols. Raw bytes enter through from_flash instead and give the same
 * kind of object. The loaded_ flags tell written bytes from erased ones, and the overlap and
 * vector table checks rely on them. Loading does not run check_vector_table, so a caller who needs
 * a bootable image must call it.
 */
#include "image/elf_image.h"
#include "bus/hex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace boardsim {
namespace {

// SRAM spans 32 KiB; kSramEnd is one past its last byte.
constexpr std::uint32_t kSramBase = 0x2000'0000;
constexpr std::uint32_t kSramEnd = 0x2000'8000;

constexpr std::uint16_t kTypeExec = 2;
constexpr std::uint16_t kMachineArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr unsigned kSttFunc = 2;
constexpr unsigned kSttSection = 3;
constexpr unsigned kSttFile = 4;
// Only these two bindings are told apart; a symbol with another binding, such as global, is
// neither local nor weak.
constexpr unsigned kStbLocal = 0, kStbWeak = 2;
constexpr std::uint32_t kSymbolEntrySize = 16;  // Elf32_Sym


// Bounds-checked little-endian reads from the file, so a truncated file gives a clear error
// instead of reading past the end.
class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& bytes, const std::string& label)
      : bytes_(bytes), label_(label) {}

  // The length is compared with the bytes left after offset, so no sum can wrap. In a 100-byte
  // file, offset 96 with length 8 fails because only 4 bytes remain.
  void need(std::uint64_t offset, std::uint64_t length, const char* what) const {
    if (offset > bytes_.size() || length > bytes_.size() - offset)
      throw ElfError(label_ + ": truncated ELF file (" + what + " past the end)");
  }
  std::uint16_t u16(std::uint64_t offset) const {
    need(offset, 2, "field");
    return static_cast<std::uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
  }
  std::uint32_t u32(std::uint64_t offset) const {
    need(offset, 4, "field");
    return static_cast<std::uint32_t>(bytes_[offset]) | bytes_[offset + 1] << 8 |
           bytes_[offset + 2] << 16 | static_cast<std::uint32_t>(bytes_[offset + 3]) << 24;
  }
  // Unlike the integer reads this never throws: it stops at a zero byte, at limit or at the end of
  // the file, whichever comes first.
  std::string cstring(std::uint64_t offset, std::uint64_t limit) const {
    std::string s;
    while (offset < limit && offset < bytes_.size() && bytes_[offset] != 0) s += char(bytes_[offset++]);
    return s;
  }
  // Unchecked, so the caller must first have covered the bytes with need() or a size test.
  const std::uint8_t* at(std::uint64_t offset) const { return bytes_.data() + offset; }
  const std::string& label() const { return label_; }

 private:
  // Both members are references: the file bytes and the label must outlive the Reader.
  const std::vector<std::uint8_t>& bytes_;
  const std::string& label_;
};

void check_header(const Reader& r, std::size_t size) {
  // The size test comes first because the raw reads through at() do no checking. 52 bytes is a
  // whole ELF32 header, so the header fields parse reads later are in range too.
  if (size < 52 || std::memcmp(r.at(0), "\x7f" "ELF", 4) != 0)
    throw ElfError(r.label() + ": not an ELF file");
  if (*r.at(4) != 1) throw ElfError(r.label() + ": not a 32-bit ELF file");
  if (*r.at(5) != 1) throw ElfError(r.label() + ": not a little-endian ELF file");
  if (r.u16(16) != kTypeExec) throw ElfError(r.label() + ": not an executable ELF file");
  if (r.u16(18) != kMachineArm) throw ElfError(r.label() + ": not an ARM ELF file");
}

// The path as messages show it, as the command line's messages show their tokens: control bytes
// escaped, at most 64 bytes with the total length said.
std::string message_label(const std::string& path) {
  constexpr std::size_t kShown = 64;
  std::string out;
  for (std::size_t i = 0; i < std::min(path.size(), kShown); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    char escape[8];
    // Each byte is formatted, but the escape is used only for control bytes: 0x1B shows as \x1b
    // and zero as \0. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
    std::snprintf(escape, sizeof escape, c == 0 ? "\\0" : "\\x%02x", c);
    if (c < 0x20 || c == 0x7F) out += escape;
    else out += static_cast<char>(c);
  }
  if (path.size() > kShown) out += "... (" + std::to_string(path.size()) + " bytes)";
  return out;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path_given) {
  // The escaped form is for messages only; opening needs the path exactly as given.
  const std::string path = message_label(path_given);
  const int fd = ::open(path_given.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ElfError(path + ": cannot open file (" + std::strerror(errno) + ")");
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) throw ElfError(path + ": is a directory, not an ELF file");
  // Read with a bound, never whole: a device or a huge sparse file must not fill memory first.
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ElfError(path + ": cannot read file (" + std::strerror(errno) + ")");
    if (n == 0) break;
    // Tested before the append, so the buffer never grows past the limit; a file of exactly
    // kMaxFileBytes still passes.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxFileBytes)
      throw ElfError(path + ": larger than " + std::to_string(kMaxFileBytes >> 20) +
                     " MiB, too large to be a firmware image for 256 KiB of flash");
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return parse(bytes, path);
}

ElfImage ElfImage::from_flash(std::vector<std::uint8_t> flash, std::vector<ElfSymbol> symbols) {
  ElfImage image;
  // Taken before the resize, which would hide the original length. Input longer than flash is cut
  // to kFlashSize.
  image.flash_used_ = static_cast<std::uint32_t>(std::min<std::size_t>(flash.size(), kFlashSize));
  flash.resize(kFlashSize, 0xFF);
  image.flash_ = std::move(flash);
  image.loaded_.assign(kFlashSize, false);
  std::fill_n(image.loaded_.begin(), image.flash_used_, true);
  image.symbols_ = std::move(symbols);
  // Raw contents have no ELF entry field, so the reset vector at address 4 stands in, Thumb bit
  // included. Under 8 bytes there is no complete vector and the entry is 0.
  image.entry_ = image.flash_used_ >= 8 ? image.flash_word(4) : 0;
  return image;
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& label) {
  Reader r(file, label);
  check_header(r, file.size());
  ElfImage image;
  image.flash_.assign(kFlashSize, 0xFF);
  image.loaded_.assign(kFlashSize, false);
  image.entry_ = r.u32(24);

  const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  const std::uint16_t shentsize = r.u16(46), shnum = r.u16(48);
  if (phnum == 0) throw ElfError(label + ": ELF file has no program headers");
  if (phentsize < 32) throw ElfError(label + ": malformed ELF program header size");
  // The product is formed in 64 bits and the whole table is checked at once. The file's own entry
  // size is the stride, so entries longer than 32 bytes work.
  r.need(phoff, std::uint64_t{phentsize} * phnum, "program headers");

  for (unsigned i = 0; i < phnum; ++i) {
    const std::uint64_t ph = phoff + std::uint64_t{i} * phentsize;
    if (r.u32(ph) != kPtLoad) continue;
    const std::uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
    // Must precede the flash range check: a .bss segment lies in SRAM and would otherwise be
    // refused.
    if (filesz == 0) continue;
    r.need(offset, filesz, "segment contents");
    // The first test keeps the subtraction from wrapping. A segment at 0x3FF00 with 0x200 bytes
    // fails, as only 0x100 bytes of flash are left there.
    if (paddr >= kFlashSize || filesz > kFlashSize - paddr)
      throw ElfError(label + ": segment at " + hex(paddr) + " (" + std::to_string(filesz) +
                     " bytes) does not fit in flash");
    // A programmer would write one segment over the other: which bytes win is not defined.
    const auto first = image.loaded_.begin() + paddr;
    if (const auto hit = std::find(first, first + filesz, true); hit != first + filesz)
      throw ElfError(label + ": segments overlap at " + hex(paddr + static_cast<std::uint32_t>(hit - first)));
    std::memcpy(image.flash_.data() + paddr, r.at(offset), filesz);
    std::fill_n(image.loaded_.begin() + paddr, filesz, true);
    // Segments may come in any address order, so the highest end is kept, not the latest.
    image.flash_used_ = std::max(image.flash_used_, paddr + filesz);
  }

  // A file without section headers is accepted; it just has no symbols.
  if (shnum != 0) {
    if (shentsize < 40) throw ElfError(label + ": malformed ELF section header size");
    r.need(shoff, std::uint64_t{shentsize} * shnum, "section headers");
    std::uint64_t name_bytes = 0;
    for (unsigned i = 0; i < shnum; ++i) {
      const std::uint64_t sh = shoff + std::uint64_t{i} * shentsize;
      if (r.u32(sh + 4) != kShtSymtab) continue;
      const std::uint32_t sym_off = r.u32(sh + 16), sym_size = r.u32(sh + 20);
      const std::uint32_t link = r.u32(sh + 24), entsize = r.u32(sh + 36);
      // The link index names the section holding the strings; keeping it below shnum puts that
      // header inside the range checked above.
      if (entsize != kSymbolEntrySize || link >= shnum) throw ElfError(label + ": malformed symbol table");
      const std::uint64_t strtab = shoff + std::uint64_t{link} * shentsize;
      const std::uint32_t str_off = r.u32(strtab + 16), str_size = r.u32(strtab + 20);
      r.need(sym_off, sym_size, "symbol table");
      r.need(str_off, str_size, "string table");
      // 64-bit arithmetic: a huge entry size must end the loop, not wrap it.
      for (std::uint64_t s = entsize; s + entsize <= sym_size; s += entsize) {  // entry 0 is null
        const std::uint64_t e = sym_off + s;
        const unsigned info = *r.at(e + 12), type = info & 0xF;
        if (type == kSttSection || type == kSttFile) continue;
        const std::uint32_t name_index = r.u32(e);
        if (name_index >= str_size) continue;
        ElfSymbol sym;
        const std::uint64_t name_at = std::uint64_t{str_off} + name_index;
        // The limit allows one byte more than the longest permitted name, so an overlong name
        // shows itself by its size without being copied in full.
        sym.name = r.cstring(name_at, std::min<std::uint64_t>(std::uint64_t{str_off} + str_size,
                                                              name_at + kMaxSymbolName + 1));
        if (sym.name.size() > kMaxSymbolName)
          throw ElfError(label + ": symbol name longer than " + std::to_string(kMaxSymbolName) + " bytes");
        if (sym.name.empty() || sym.name[0] == '$') continue;  // mapping symbols ($t, $d)
        // Many symbols may share one long name: bound what the table holds in all.
        name_bytes += sym.name.size();
        if (name_bytes > kMaxSymbolNameBytes)
          throw ElfError(label + ": symbol names take more than " + std::to_string(kMaxSymbolNameBytes >> 20) + " MiB");
        sym.is_function = type == kSttFunc;
        // Bit 0 of a function's address marks Thumb code, so 0x101 becomes 0x100. Data may really
        // sit at an odd address and keeps it.
        sym.address = r.u32(e + 4) & (sym.is_function ? ~1u : ~0u);
        sym.size = r.u32(e + 8);
        sym.is_local = (info >> 4) == kStbLocal;
        sym.is_weak = (info >> 4) == kStbWeak;
        image.symbols_.push_back(std::move(sym));
      }
    }
  }
  return image;
}

std::uint32_t ElfImage::flash_word(std::uint32_t address) const {
  // The last full word starts at 0x3FFFC; anything beyond reads as erased flash. Copying with
  // memcpy allows unaligned addresses.
  if (address > kFlashSize - 4) return 0xFFFF'FFFF;
  std::uint32_t v;
  std::memcpy(&v, flash_.data() + address, 4);
  return v;
}

std::optional<std::uint32_t> ElfImage::symbol_address(std::string_view name) const {
  // A global definition wins over a file-local one of the same name.
  std::optional<std::uint32_t> local;
  for (const ElfSymbol& s : symbols_) {
    if (s.name != name) continue;
    // Ends the search at once, while a local match is only remembered, the first one winning. Weak
    // symbols count as non-local here.
    if (!s.is_local) return s.address;
    if (!local) local = s.address;
  }
  return local;
}

// Which of several symbols at one address names it: a function before data, and any other name
// before a weak alias (the default handler that unused vectors alias); else the first in the table.
int ElfImage::naming_rank(const ElfSymbol& s) { return (s.is_function ? 2 : 0) + (s.is_weak ? 0 : 1); }

std::optional<std::string> ElfImage::symbol_at(std::uint32_t address) const {
  const ElfSymbol* exact = nullptr;
  const ElfSymbol* containing = nullptr;
  for (const ElfSymbol& s : symbols_) {
    // Ranks run from 3 for a non-weak function down to 0 for weak data; the strict comparison
    // leaves the earlier symbol in place on a tie.
    if (s.address == address && (!exact || naming_rank(s) > naming_rank(*exact))) exact = &s;
    // A function at 0x100 of size 0x20 contains 0x11F but not 0x120, and one of size 0 contains
    // nothing. If functions nest or overlap, the later in the table wins.
    if (s.is_function && address > s.address && address - s.address < s.size) containing = &s;
  }
  if (exact) return exact->name;
  if (containing) return containing->name;
  return std::nullopt;
}

void ElfImage::check_vector_table() const {
  // flash_used_ alone is not enough, since an image loaded only at a higher address also passes
  // that test; the flags show that the table itself was written.
  if (flash_used_ < 8 || !loaded_[0] || !loaded_[7])
    throw ElfError("image has no vector table at address 0");
  const std::uint32_t sp = flash_word(0), reset = flash_word(4);
  // The stack grows down and a push decrements first, so a pointer equal to kSramEnd is valid,
  // while one at kSramBase leaves no room.
  if (sp <= kSramBase || sp > kSramEnd)
    throw ElfError("vector table: initial stack pointer " + hex(sp) + " is not in SRAM");
  if ((reset & 1) == 0)
    throw ElfError("vector table: reset vector " + hex(reset) + " lacks the Thumb bit");
  // The Thumb bit is not part of the address: vector 0x101 is checked at byte 0x100.
  const std::uint32_t target = reset & ~1u;
  if (target >= kFlashSize || !loaded_[target])
    throw ElfError("vector table: reset vector " + hex(reset) + " points outside the image");
}

}  // namespace boardsim
