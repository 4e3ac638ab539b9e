// The firmware image as the board sees it: the bytes that programming would put into flash, and
// the symbol table for reporting (parking handler names, breakpoints, profiling).
//
// Models: a 32-bit little-endian ARM ELF executable. Every PT_LOAD segment with file contents is
// placed by its physical (load) address, which is where a flash programmer puts it; segments
// without file contents (.bss, .stack) are ignored, since the chip never sees them at load time.
// Does not model: relocations, debug information, anything outside flash (a segment that would
// have to be loaded outside flash is an error, as a programmer could not write it).
// Errors: a missing, truncated or malformed file, or one that is not an ARM executable, throws
// ElfError with a one-line description naming the problem. Refused as well, since no firmware for
// this chip looks like that: a file over kMaxFileBytes (read with that bound, never whole),
// segments that overlap in flash, a section header size below 40 bytes, a symbol name over
// kMaxSymbolName bytes, and symbol names over kMaxSymbolNameBytes in all.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boardsim {

class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfSymbol {
  std::string name;
  std::uint32_t address = 0;  // Thumb bit cleared for functions
  std::uint32_t size = 0;
  bool is_function = false;
  bool is_local = false;
  bool is_weak = false;
};

class ElfImage {
 public:
  static constexpr std::uint32_t kFlashBase = 0x0000'0000;
  static constexpr std::uint32_t kFlashSize = 256 * 1024;
  static constexpr std::size_t kMaxFileBytes = 4u << 20;
  static constexpr std::size_t kMaxSymbolName = 1024;
  static constexpr std::size_t kMaxSymbolNameBytes = 8u << 20;

  // Reads and checks the file; throws ElfError.
  static ElfImage load(const std::string& path);
  // Parses an image already in memory (tests build small ELF files on the fly).
  static ElfImage parse(const std::vector<std::uint8_t>& file, const std::string& label);
  // An image made of raw flash contents and a symbol list (unit tests of the core).
  static ElfImage from_flash(std::vector<std::uint8_t> flash, std::vector<ElfSymbol> symbols = {});

  // Flash contents: kFlashSize bytes, erased bytes read 0xFF as on the chip.
  const std::vector<std::uint8_t>& flash() const { return flash_; }
  std::uint32_t flash_word(std::uint32_t address) const;
  // Highest flash address written by the image, plus one.
  std::uint32_t flash_used() const { return flash_used_; }
  std::uint32_t entry() const { return entry_; }

  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  std::optional<std::uint32_t> symbol_address(std::string_view name) const;
  // The symbol at exactly `address`, preferring functions, or else the function containing it.
  // The symbol at `address` (a function before data, a weak alias last), else the function
  // containing it.
  std::optional<std::string> symbol_at(std::uint32_t address) const;

  // Throws ElfError unless flash starts with a plausible vector table: an initial stack pointer
  // inside SRAM and a reset vector inside the loaded flash contents with the Thumb bit set.
  void check_vector_table() const;

 private:
  static int naming_rank(const ElfSymbol& s);
  std::vector<std::uint8_t> flash_;
  std::uint32_t flash_used_ = 0;
  std::uint32_t entry_ = 0;
  std::vector<ElfSymbol> symbols_;
  std::vector<bool> loaded_;  // per flash byte: written by a segment
};

}  // namespace boardsim
