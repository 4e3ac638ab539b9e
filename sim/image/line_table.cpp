#include "image/line_table.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

void add_lines(Dwarf_Die& cu, std::map<LineKey, SourceLine>& out) {
  Dwarf_Lines* lines = nullptr;
  std::size_t count = 0;
  if (dwarf_getsrclines(&cu, &lines, &count) != 0) return;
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
    const char* file = dwarf_linesrc(row, nullptr, nullptr);
    if (number <= 0 || !file || end <= begin) continue;
    SourceLine& line = out[{file, number}];
    line.file = file;
    line.line = number;
    line.ranges.emplace_back(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
  }
}

// Subprograms with code, at the top of the unit or inside namespaces and classes.
void add_functions(Dwarf_Die& parent, std::vector<SourceFunction>& out) {
  Dwarf_Die child;
  if (dwarf_child(&parent, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type) {
      add_functions(child, out);
      continue;
    }
    if (tag != DW_TAG_subprogram) continue;
    Dwarf_Addr entry = 0;
    if (dwarf_entrypc(&child, &entry) != 0) continue;
    Dwarf_Attribute attr;
    const char* name = nullptr;
    for (const int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
      if (dwarf_attr_integrate(&child, at, &attr) && (name = dwarf_formstring(&attr))) break;
    }
    const char* file = dwarf_decl_file(&child);
    int line = 0;
    if (!name || !file || dwarf_decl_line(&child, &line) != 0) continue;
    out.push_back({file, name, line, static_cast<std::uint32_t>(entry)});
  } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

LineTable LineTable::read(const std::string& elf_path) {
  DwarfFile dwarf(elf_path);
  std::map<LineKey, SourceLine> lines;
  LineTable table;
  Dwarf_Off offset = 0, next = 0;
  std::size_t header = 0;
  while (dwarf_nextcu(dwarf.get(), offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dwarf.get(), offset + header, &cu)) {
      add_lines(cu, lines);
      add_functions(cu, table.functions);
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
