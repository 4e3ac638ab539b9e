// What the core sees beyond its own memories: the peripheral region and the private peripheral
// bus, reached through one interface so that the core knows nothing of the models behind it.
#pragma once

#include <cstdint>

#include "bus/memory_map.h"
#include "bus/peripheral.h"

namespace boardsim {

// The regions of the memory map that the bus serves (bus/memory_map.h).
namespace bus_region {
inline constexpr std::uint32_t kPeripheralBase = chip::kPeripheralBase;
inline constexpr std::uint32_t kPeripheralSize = chip::kPeripheralSize;
inline constexpr std::uint32_t kPpbBase = chip::kPpbBase;
inline constexpr std::uint32_t kPpbSize = chip::kPpbSize;
inline constexpr std::uint32_t kScsBase = chip::kScsBase;
}  // namespace bus_region

// Who made an access and when, for the bus (gating, tracing).
struct BusContext {
  Picos now = 0;
  std::uint64_t cycle = 0;
  std::uint32_t pc = 0;
};

// The peripheral region and the private peripheral bus, as seen by the core.
class MemoryBus {
 public:
  virtual ~MemoryBus() = default;
  // `address` is absolute; false = bus error.
  virtual bool read(std::uint32_t address, unsigned size, const BusContext& context, std::uint32_t& value) = 0;
  virtual bool write(std::uint32_t address, unsigned size, std::uint32_t value, const BusContext& context) = 0;
  // For the poll-loop fast-forward: the time before which reads of `address` keep returning what
  // the last one returned, with no side effect; 0 when that is not known.
  virtual Picos steady_until(std::uint32_t address, unsigned size, Picos now) {
    (void)address, (void)size, (void)now;
    return 0;
  }
  // For interrupt delivery and sleep: the earliest time a model behind the bus has something to
  // do (a model drives its interrupt lines as it advances), and catching the models up to `now`.
  virtual Picos next_model_event() const { return kNever; }
  virtual void advance_models_to(Picos now) { (void)now; }
  // `count` more reads of `address` that returned `value`, at cycles first_cycle + k * cycle_step,
  // made without calling read (counted and traced as if they had been).
  virtual void repeated_reads(std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc,
                              std::uint64_t first_cycle, std::uint64_t cycle_step, std::uint64_t count) {
    (void)address, (void)size, (void)value, (void)pc, (void)first_cycle, (void)cycle_step, (void)count;
  }
};

}  // namespace boardsim
