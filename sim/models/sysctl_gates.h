// The system-control model's clock gates: the per-class PP, SR, RCGC and PR registers, their
// legacy views RCGC0-2 and SRCR0-2, GPIOHBCTL, and the gate check the bus asks before every
// access to a peripheral block (see sysctl.h for the behaviour).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "bus/clock_gates.h"
#include "models/sysctl_clocks.h"
#include "models/sysctl_log.h"

namespace boardsim {

class SysCtlGates {
 public:
  // Number of per-class slots (class offset / 4) in the 0x300/0x500/0x600/0xA00 groups.
  static constexpr unsigned kClassSlots = 24;
  static constexpr unsigned kMaxInstances = 8;

  SysCtlGates(SysCtlLog& log, const SysCtlOptions& options, const SysCtlClocks& clocks);

  // A per-class register (PP, SR, RCGC, PR) at `offset`; nothing for other offsets.
  std::optional<std::uint32_t> read_class_group(std::uint32_t offset, Picos now) const;
  bool write_class_group(std::uint32_t offset, std::uint32_t value, Picos now);
  // RCGC0-2 (reset_group false) and SRCR0-2 as views of the per-class registers.
  std::uint32_t read_legacy(unsigned reg, bool reset_group) const;
  void write_legacy(unsigned reg, bool reset_group, std::uint32_t value, Picos now);
  std::uint32_t gpiohbctl() const { return gpiohbctl_; }
  void write_gpiohbctl(std::uint32_t value);
  bool aperture_is_ahb(int port) const;
  // The names of the per-class sleep and deep-sleep gate registers (not modelled) at `offset`.
  std::optional<std::string> unmodelled_class_register(std::uint32_t offset) const;

  ClockGates::Gate gate(std::uint32_t block_base, Picos now) const;
  Picos open_from(std::uint32_t block_base) const;

 private:
  struct InstanceTiming {
    Picos settled_at = 0;  // gate no longer TooSoon
    Picos ready_at = 0;    // PR may read 1
  };
  struct ClassState {
    std::uint32_t rcgc = 0;
    std::uint32_t sr = 0;
    std::array<InstanceTiming, kMaxInstances> timing{};
  };

  void set_rcgc(unsigned slot, std::uint32_t value, Picos now);
  void set_sr(unsigned slot, std::uint32_t value, Picos now);
  std::uint32_t pr(unsigned slot, Picos now) const;

  SysCtlLog& log_;
  const SysCtlOptions& options_;
  const SysCtlClocks& clocks_;
  std::uint32_t gpiohbctl_;
  std::uint32_t legacy_adc_speed_ = 0;
  std::array<ClassState, kClassSlots> classes_{};
};

}  // namespace boardsim
