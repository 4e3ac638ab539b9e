// Fixtures for tests that run assembled programs on the whole board: one that builds a Board from
// a program, one that gives each test a scratch directory for images and output files, and the
// guest code several of them drive the board with.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "board/board.h"
#include "support/core_support.h"

namespace boardsim::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A board running one assembled program; `start` again replaces both.
class AssembledBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  void start(const std::string& program, const BoardOptions& options = {}) {
    image = std::make_unique<ElfImage>(assemble(program));
    board = std::make_unique<Board>(*image, log, options);
  }

  RecordingLog log;
  std::unique_ptr<ElfImage> image;
  std::unique_ptr<Board> board;
};

// A fresh directory under /tmp per test, named after `prefix`, removed with all in it afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  explicit ScratchDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    if (const std::string why = toolchain_missing(); !why.empty()) GTEST_SKIP() << why;
    std::string pattern = "/tmp/" + prefix_ + "_XXXXXX";
    dir = mkdtemp(pattern.data());
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Assembles `body` into the directory; returns the image's path.
  std::string image(const std::string& body, const std::string& name = "image.elf") {
    const std::string path = file(name.c_str());
    assemble_to_file(body, path);
    return path;
  }
  std::string file(const char* name) const { return (dir / name).string(); }

  std::filesystem::path dir;

 private:
  std::string prefix_;
};

// Guest code. A whole program ends parked in `done`; a fragment continues the caller's.

// PB4 driven high as a plain GPIO output, once.
inline const char* const kPb4HighProgram = R"(
FUNC reset
  ldr r0, =0x400FE000
  movs r1, #2
  str r1, [r0, #0x608]
  ldr r1, [r0, #0x608]
  ldr r1, [r0, #0x608]
  ldr r0, =0x40005000
  movs r1, #0x10
  str r1, [r0, #0x400]
  str r1, [r0, #0x51C]
  str r1, [r0, #0x40]
FUNC done
  b done
)";

// UART0 and GPIO port A clocked (the read back gives the gates time to open).
inline const char* const kUart0Clocks =
    "  ldr r0, =0x400FE000\n"
    "  movs r1, #1\n"
    "  str r1, [r0, #0x618]\n"
    "  str r1, [r0, #0x608]\n"
    "  ldr r1, [r0, #0x608]\n";

// PA0/PA1 handed to UART0 (port A clocked already); leaves r0 = UART0.
inline const char* const kUart0Pins =
    "  ldr r0, =0x40004000\n"
    "  movs r1, #3\n"
    "  str r1, [r0, #0x420]\n"
    "  str r1, [r0, #0x51C]\n"
    "  ldr r0, =0x4000C000\n";

// r0 = UART0: 115200 baud from the 16 MHz reset clock, 8N1 with FIFOs, then enabled.
inline const char* const kUart0At115200 =
    "  movs r1, #8\n"
    "  str r1, [r0, #0x24]\n"
    "  movs r1, #44\n"
    "  str r1, [r0, #0x28]\n"
    "  movs r1, #0x70\n"
    "  str r1, [r0, #0x2C]\n"
    "  movw r1, #0x301\n"
    "  str r1, [r0, #0x30]\n";

// r0 = UART0: queues "OK".
inline const char* const kUart0SendOk =
    "  movs r2, #'O'\n"
    "  str r2, [r0]\n"
    "  movs r2, #'K'\n"
    "  str r2, [r0]\n";

}  // namespace boardsim::testing
