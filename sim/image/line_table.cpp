#include "image/line_table.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <tuple>

namespace boardsim {
namespace {

class DwarfFile {
 public:
  explicit DwarfFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) throw LineTableError(path + ": cannot open");
    dwarf_ = dwarf_begin(fd_, DWARF_C_READ);
    if (!dwarf_) {
      close(fd_);
      throw LineTableError(path + ": no debug information (build the image with -g)");
    }
  }
  ~DwarfFile() {
    dwarf_end(dwarf_);
    close(fd_);
  }
  DwarfFile(const DwarfFile&) = delete;
  DwarfFile& operator=(const DwarfFile&) = delete;
  Dwarf* get() const { return dwarf_; }

 private:
  int fd_;
  Dwarf* dwarf_ = nullptr;
};

using LineKey = std::pair<std::string, int>;

// A file name of the unit as an absolute path: names the compiler recorded relative to its
// working directory (a compiler cache may make them so) are taken from the unit's compilation
// directory.
std::string absolute_name(Dwarf_Die& cu, const char* file) {
  std::filesystem::path path(file);
  if (path.is_relative()) {
    Dwarf_Attribute attr;
    const char* dir = dwarf_attr_integrate(&cu, DW_AT_comp_dir, &attr) ? dwarf_formstring(&attr) : nullptr;
    if (dir) path = std::filesystem::path(dir) / path;
  }
  return path.lexically_normal().string();
}

// Address ranges [begin, end), sorted and disjoint.
using CodeRanges = std::vector<std::pair<Dwarf_Addr, Dwarf_Addr>>;

// The range of `ranges` that holds `address`, or nullptr.
const std::pair<Dwarf_Addr, Dwarf_Addr>* range_holding(const CodeRanges& ranges, Dwarf_Addr address) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                [](Dwarf_Addr a, const auto& range) { return a < range.first; });
  if (after == ranges.begin()) return nullptr;
  --after;
  return address < after->second ? &*after : nullptr;
}

// The image's code: its allocated, executable sections.
CodeRanges code_ranges(Dwarf* dwarf) {
  CodeRanges ranges;
  Elf* elf = dwarf_getelf(dwarf);
  for (Elf_Scn* scn = elf ? elf_nextscn(elf, nullptr) : nullptr; scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr header;
    if (!gelf_getshdr(scn, &header) || header.sh_type != SHT_PROGBITS) continue;
    if ((header.sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR) && header.sh_size)
      ranges.emplace_back(header.sh_addr, header.sh_addr + header.sh_size);
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// A unit's code in the image, one range per input section (function) it put there; those of the
// sections the linker left out (at address 0, outside the code) are not.
CodeRanges unit_ranges(Dwarf_Die& cu, const CodeRanges& code) {
  CodeRanges ranges;
  Dwarf_Addr base = 0, begin = 0, end = 0;
  for (ptrdiff_t offset = 0; (offset = dwarf_ranges(&cu, offset, &base, &begin, &end)) > 0;) {
    const auto* section = range_holding(code, begin);
    if (end > begin && section && end <= section->second) ranges.emplace_back(begin, end);
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// The rows of a unit's line table with the code each covers: up to the next row (libdw sorts them
// by address, across sequences) and no further than the end of the unit's section that holds it,
// so that a row at the very end of a function (a closing brace with no code left) does not take
// the padding or the next unit's code. Rows outside the image's code belong to input sections the
// linker left out (--gc-sections gives their debug references address 0, the vector table): lines
// with no code in this image, not lines that did not run.
void add_lines(Dwarf_Die& cu, const CodeRanges& code, std::map<LineKey, SourceLine>& out) {
  Dwarf_Lines* lines = nullptr;
  std::size_t count = 0;
  if (dwarf_getsrclines(&cu, &lines, &count) != 0) return;
  const CodeRanges sections = unit_ranges(cu, code);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    Dwarf_Line* row = dwarf_onesrcline(lines, i);
    Dwarf_Line* next = dwarf_onesrcline(lines, i + 1);
    bool end_of_sequence = false;
    dwarf_lineendsequence(row, &end_of_sequence);
    if (end_of_sequence) continue;
    Dwarf_Addr begin = 0, end = 0;
    int number = 0;
    dwarf_lineaddr(row, &begin);
    dwarf_lineaddr(next, &end);
    dwarf_lineno(row, &number);
    const char* name = dwarf_linesrc(row, nullptr, nullptr);
    const auto* section = range_holding(sections, begin);
    if (number <= 0 || !name || !section) continue;
    end = std::min(end, section->second);
    if (end <= begin) continue;
    const std::string file = absolute_name(cu, name);
    SourceLine& line = out[{file, number}];
    line.file = file;
    line.line = number;
    line.ranges.emplace_back(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
  }
}

// Subprograms with code in the image (not those the linker left out, as above), at the top of the
// unit or inside namespaces and classes.
void add_functions(Dwarf_Die& cu, Dwarf_Die& parent, const CodeRanges& code, std::vector<SourceFunction>& out) {
  Dwarf_Die child;
  if (dwarf_child(&parent, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type) {
      add_functions(cu, child, code, out);
      continue;
    }
    if (tag != DW_TAG_subprogram) continue;
    Dwarf_Addr entry = 0;
    if (dwarf_entrypc(&child, &entry) != 0 || !range_holding(code, entry)) continue;
    Dwarf_Attribute attr;
    const char* name = nullptr;
    for (const int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
      if (dwarf_attr_integrate(&child, at, &attr) && (name = dwarf_formstring(&attr))) break;
    }
    const char* file = dwarf_decl_file(&child);
    int line = 0;
    if (!name || !file || dwarf_decl_line(&child, &line) != 0) continue;
    out.push_back({absolute_name(cu, file), name, line, static_cast<std::uint32_t>(entry)});
  } while (dwarf_siblingof(&child, &child) == 0);
}

std::string test_name_of(const std::string& elf_path) {
  std::string name = elf_path.substr(elf_path.find_last_of('/') + 1);
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  return name.empty() ? "image" : name;
}

}  // namespace

LineTable LineTable::read(const std::string& elf_path) {
  DwarfFile dwarf(elf_path);
  std::map<LineKey, SourceLine> lines;
  LineTable table;
  table.image = test_name_of(elf_path);
  const CodeRanges code = code_ranges(dwarf.get());
  Dwarf_Off offset = 0, next = 0;
  std::size_t header = 0;
  while (dwarf_nextcu(dwarf.get(), offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dwarf.get(), offset + header, &cu)) {
      add_lines(cu, code, lines);
      add_functions(cu, cu, code, table.functions);
    }
    offset = next;
  }
  if (lines.empty()) throw LineTableError(elf_path + ": no line table (build the image with -g)");
  for (auto& [key, line] : lines) table.lines.push_back(std::move(line));
  std::sort(table.functions.begin(), table.functions.end(), [](const SourceFunction& a, const SourceFunction& b) {
    return std::tie(a.file, a.line, a.name) < std::tie(b.file, b.line, b.name);
  });
  table.functions.erase(std::unique(table.functions.begin(), table.functions.end(),
                                    [](const SourceFunction& a, const SourceFunction& b) {
                                      return a.name == b.name && a.entry == b.entry;
                                    }),
                        table.functions.end());
  return table;
}

}  // namespace boardsim
