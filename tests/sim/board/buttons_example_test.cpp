// The buttons example (examples/buttons) on the board, its buttons pressed from the host: each
// press of SW1 steps the RGB LED to its next colour, SW2 back, through port F's interrupt.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "board/board.h"
#include "support/core_support.h"

namespace boardsim::testing {
namespace {

constexpr Picos kMs = 1'000'000'000;

class ButtonsExample : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = std::string(FIRMWARE_DIR) + "/buttons.elf";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not built (make firmware)";
    image = std::make_unique<ElfImage>(ElfImage::load(path));
    board = std::make_unique<Board>(*image, log);
    board->run_until(kMs);
  }
  // Pressed for 20 ms, then released for 20 ms, as a finger would.
  void press(int pin, const char* name) {
    board->drive_pin('F', pin, false, name);
    board->run_until(board->now() + 20 * kMs);
    board->release_pin('F', pin);
    board->run_until(board->now() + 20 * kMs);
  }
  // The LED's colour: bit 0 red (PF1), bit 1 blue (PF2), bit 2 green (PF3).
  unsigned colour() {
    return (board->pin_level('F', 1) ? 1u : 0u) | (board->pin_level('F', 2) ? 2u : 0u) |
           (board->pin_level('F', 3) ? 4u : 0u);
  }

  RecordingLog log;
  std::unique_ptr<ElfImage> image;
  std::unique_ptr<Board> board;
};

TEST_F(ButtonsExample, Sw1StepsTheColourForwardAndSw2Back) {
  EXPECT_EQ(colour(), 0u) << "off at start";
  EXPECT_TRUE(board->pin_level('F', 4)) << "released buttons read high through their pull-ups";
  EXPECT_TRUE(board->pin_level('F', 0)) << "PF0 unlocked, its pull-up on";
  for (unsigned expected : {1u, 2u, 3u}) {
    press(4, "SW1");
    EXPECT_EQ(colour(), expected);
  }
  press(0, "SW2");
  EXPECT_EQ(colour(), 2u);
  press(0, "SW2");
  press(0, "SW2");
  press(0, "SW2");
  EXPECT_EQ(colour(), 7u) << "back past off: white";
  EXPECT_TRUE(log.guest.empty()) << log.guest.front();
}

}  // namespace
}  // namespace boardsim::testing
