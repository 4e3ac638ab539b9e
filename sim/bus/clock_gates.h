// The clock gates in front of the peripheral blocks, as the bus asks them before every access.
// The system-control model implements it; the bus needs no more of that model than this.
#pragma once

#include <cstdint>

#include "bus/peripheral.h"

namespace boardsim {

class ClockGates {
 public:
  enum class Gate { Open, Closed, TooSoon };
  virtual ~ClockGates() = default;
  // Whether an access at `now` to the block at `block_base` goes through.
  virtual Gate gate(std::uint32_t block_base, Picos now) const = 0;
  // For the bus's cache: the time from which gate() says Open for that block (kNever while it is
  // closed), valid while gate_epoch() stays the same (it changes at every write to the gates).
  virtual Picos open_from(std::uint32_t block_base) const = 0;
  virtual std::uint64_t gate_epoch() const = 0;
};

}  // namespace boardsim
