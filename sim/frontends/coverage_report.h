// Firmware coverage as an lcov tracefile: every source line with code in the image's line table,
// hit (count 1) when any of its code ran, else 0, and every function, hit when its entry ran.
// Counts are 0 or 1 (ran or not), not execution counts. The test name (TN:) is the image's name.
// Tracefiles of several runs merge with `lcov -a`, which adds the counts: a merged count is the
// number of runs that reached the line.
#pragma once

#include <ostream>
#include <string>

#include "core/coverage.h"
#include "image/line_table.h"

namespace boardsim {

void write_lcov(const LineTable& table, const ExecutedCode& executed, std::ostream& out);
// Reads the line table of `elf_path` and writes the tracefile to `info_path`; throws
// LineTableError or std::runtime_error (cannot write) with a one-line message.
void write_coverage_file(const std::string& elf_path, const ExecutedCode& executed, const std::string& info_path);

}  // namespace boardsim
