// Firmware coverage end to end on a tiny assembled image with a line table: the lines of the
// path taken are hit, those of the branch not taken and of a function never called are not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "frontends/cli_options.h"
#include "frontends/simulator.h"
#include "image/line_table.h"
#include "support/core_support.h"

namespace boardsim::testing {
namespace {

namespace fs = std::filesystem;

// Body line 1 is the empty line after R"(.
const char* const kBranchingProgram = R"(
FUNC reset
  movs r0, #1
  cmp r0, #1
  beq taken
  movs r1, #2
  movs r2, #3
taken:
  movs r3, #4
FUNC done
  b done
FUNC unused
  movs r0, #0
  bx lr
)";
constexpr int kRan[] = {3, 4, 5, 9, 11};
constexpr int kNotRun[] = {6, 7, 13, 14};

class CoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp before the directory is made, so `dir` stays empty and
    // TearDown has nothing to remove.
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/coverage_XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  // The program ends in an endless loop, so `--seconds` is what ends the run. Clearing `err` first
  // leaves only this run's messages to search.
  int run(const std::string& image) {
    err.str("");
    return run_simulator(parse_command_line({"--serial", "none", "--log", (dir / "log.txt").string(), "--seconds",
                                             "0.001", "--coverage", info(), image}),
                         err);
  }
  std::string info() const { return (dir / "run.info").string(); }
  // DA line -> count for the body's source file.
  std::map<int, int> body_lines() const {
    std::ifstream in(info());
    std::map<int, int> lines;
    bool in_body = false;
    for (std::string l; std::getline(in, l);) {
      // An SF record opens a source file's section and the DA records after it belong to that
      // file. The size check keeps `size() - 6` from wrapping on a short line.
      if (l.rfind("SF:", 0) == 0) in_body = l.size() >= 6 && l.compare(l.size() - 6, 6, "body.S") == 0;
      if (in_body && l.rfind("DA:", 0) == 0) {
        const auto comma = l.find(',');
        lines[std::stoi(l.substr(3, comma - 3)) - kBodyFirstLine + 1] = std::stoi(l.substr(comma + 1));
      }
    }
    return lines;
  }

  fs::path dir;
  std::ostringstream err;
};

TEST_F(CoverageTest, LinesOfThePathTakenAreHitAndNoOthers) {
  const std::string image = (dir / "image.elf").string();
  assemble_to_file(kBranchingProgram, image, 0x2000'0200, "-g");
  ASSERT_EQ(run(image), 0) << err.str();
  const std::map<int, int> lines = body_lines();
  // Nine entries, together with the nine distinct lines looked up below, leave no room for an
  // extra line. `at` would throw on a missing one.
  ASSERT_EQ(lines.size(), std::size(kRan) + std::size(kNotRun)) << "only the lines with code";
  for (const int line : kRan) EXPECT_EQ(lines.at(line), 1) << "body line " << line;
  for (const int line : kNotRun) EXPECT_EQ(lines.at(line), 0) << "body line " << line;
  std::ifstream in(info());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("TN:image\n", 0), 0u) << "the image's name";
  EXPECT_NE(text.find("LF:9\nLH:5\nend_of_record\n"), std::string::npos) << text;
}

TEST_F(CoverageTest, LineTableNamesEachLinesAddresses) {
  const std::string image = (dir / "image.elf").string();
  assemble_to_file(kBranchingProgram, image, 0x2000'0200, "-g");
  const LineTable table = LineTable::read(image);
  // Bit 0 of a function symbol marks Thumb code and is not part of the address, so it is cleared
  // before comparing with the table.
  const std::uint32_t reset = *ElfImage::load(image).symbol_address("reset") & ~1u;
  bool found = false;
  for (const SourceLine& l : table.lines) {
    if (l.line != kBodyFirstLine + 2) continue;  // movs r0, #1: the first instruction of reset
    ASSERT_EQ(l.ranges.size(), 1u);
    // The range's end is exclusive: this `movs` is one 16-bit instruction, hence reset to reset +
    // 2.
    EXPECT_EQ(l.ranges[0], std::make_pair(reset, reset + 2));
    found = true;
  }
  // Without this the test would pass on a table that lacks the line altogether.
  EXPECT_TRUE(found);
}

TEST_F(CoverageTest, ImageWithoutLineTableIsExitTwo) {
  const std::string image = (dir / "image.elf").string();
  assemble_to_file(kBranchingProgram, image);
  EXPECT_EQ(run(image), 2);
  EXPECT_NE(err.str().find("build the image with -g"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace boardsim::testing
