// The source lines and functions of an image, from the DWARF line table and debug entries of its
// ELF file (read with elfutils' libdw), for firmware coverage: each line with the address ranges
// its code occupies, each function with its entry address. Only code in the image counts: lines
// and functions of sections the linker dropped (whose debug entries it points at address 0) and
// rows left with no instruction are not listed. Line 0 (code the compiler attributes to no line)
// is left out. File names are as the compiler recorded them, made absolute with the compilation
// directory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

class LineTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SourceLine {
  std::string file;
  int line = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // [begin, end) addresses
};

struct SourceFunction {
  std::string file, name;  // the linkage name where there is one
  int line = 0;
  std::uint32_t entry = 0;
};

struct LineTable {
  // The image's file name without its extension, in the letters an lcov test name may hold
  // (others become '_'): the TN: of its tracefiles, so that merged runs still tell their images.
  std::string image;
  std::vector<SourceLine> lines;          // sorted by file, then line
  std::vector<SourceFunction> functions;  // sorted by file, then line

  // Throws LineTableError if the file cannot be read or holds no line table (built without -g).
  static LineTable read(const std::string& elf_path);
};

}  // namespace boardsim
