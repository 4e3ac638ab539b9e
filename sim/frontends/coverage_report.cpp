/*
 * Groups the line table's functions and lines by source file, asks the execution record which of
 * them ran, and prints one lcov record per file. The table is read before the output is opened, so
 * an image that cannot be read leaves an earlier report intact.
 */
#include "frontends/coverage_report.h"

#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

namespace boardsim {

void write_lcov(const LineTable& table, const ExecutedCode& executed, std::ostream& out) {
  struct FileRecord {
    std::vector<const SourceFunction*> functions;
    std::vector<std::pair<int, bool>> lines;
  };
  // Ordered by path, so the report's file order is stable; the stored pointers refer into `table`.
  std::map<std::string, FileRecord> files;
  for (const SourceFunction& f : table.functions) files[f.file].functions.push_back(&f);
  for (const SourceLine& l : table.lines) {
    bool ran = false;
    // One executed range is enough for a line split over several; a line with no ranges stays 0.
    for (const auto& [begin, end] : l.ranges) ran = ran || executed.any_ran(begin, end);
    files[l.file].lines.emplace_back(l.line, ran);
  }
  out << "TN:" << table.image << "\n";
  for (const auto& [file, record] : files) {
    // A file with functions but no lines is left out, its functions included.
    if (record.lines.empty()) continue;
    out << "SF:" << file << "\n";
    unsigned functions_hit = 0;
    for (const SourceFunction* f : record.functions) out << "FN:" << f->line << "," << f->name << "\n";
    for (const SourceFunction* f : record.functions) {
      const bool ran = executed.ran(f->entry);
      functions_hit += ran;
      out << "FNDA:" << (ran ? 1 : 0) << "," << f->name << "\n";
    }
    out << "FNF:" << record.functions.size() << "\nFNH:" << functions_hit << "\n";
    unsigned lines_hit = 0;
    for (const auto& [line, ran] : record.lines) {
      lines_hit += ran;
      out << "DA:" << line << "," << (ran ? 1 : 0) << "\n";
    }
    out << "LF:" << record.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
  }
}

void write_coverage_file(const std::string& elf_path, const ExecutedCode& executed, const std::string& info_path) {
  const LineTable table = LineTable::read(elf_path);
  std::ofstream out(info_path, std::ios::trunc);
  if (!out) throw std::runtime_error("--coverage: cannot write " + info_path);
  write_lcov(table, executed, out);
  // Flushing here makes a late write error, such as a full disk, throw; the destructor would drop
  // it silently.
  if (!out.flush()) throw std::runtime_error("--coverage: cannot write " + info_path);
}

}  // namespace boardsim
