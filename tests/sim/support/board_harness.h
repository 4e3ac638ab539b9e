// A board driven from the host, in the manner of QEMU's qtest: the core sits in a branch to itself,
// and the test writes and reads registers through the bus (clock gates, logging and tracing as for
// the core's own accesses), steps simulated time and looks at the interrupt lines. No guest code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "board/board.h"
#include "support/core_support.h"

namespace boardsim::testing {

class BoardHarness {
 public:
  explicit BoardHarness(BoardOptions options = {})
      : image_(std::make_unique<ElfImage>(assemble("FUNC reset\n  b reset\n"))),
        board_(std::make_unique<Board>(*image_, log, options)) {}

  // A read through the bus; nothing for a bus fault.
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned size = 4) {
    std::uint32_t value = 0;
    if (!board_->bus_read(address, size, value)) return std::nullopt;
    return value;
  }
  // A write through the bus; false for a bus fault.
  bool write(std::uint32_t address, std::uint32_t value, unsigned size = 4) {
    return board_->bus_write(address, size, value);
  }
  // Lets `duration` of simulated time pass (every model catches up to the end).
  void step(Picos duration) { board_->run_until(board_->now() + duration); }
  bool irq(unsigned line) const { return board_->irq_level(line); }
  Picos now() const { return board_->now(); }
  Board& board() { return *board_; }

  RecordingLog log;

 private:
  std::unique_ptr<ElfImage> image_;
  std::unique_ptr<Board> board_;
};

}  // namespace boardsim::testing
