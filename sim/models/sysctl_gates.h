// The system-control model's clock gates: the state behind the per-class PP, SR, RCGC and PR
// registers, their legacy views RCGC0-2 and SRCR0-2, GPIOHBCTL, and the gate check the bus asks
// before every access to a peripheral block (see sysctl.h for the behaviour). The registers
// themselves are declared in sysctl.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <functional>

#include "bus/clock_gates.h"
#include "models/sysctl_clocks.h"
#include "models/sysctl_log.h"

namespace boardsim {

class SysCtlGates {
 public:
  // Number of per-class slots (class offset / 4) in the 0x300/0x500/0x600/0xA00 groups.
  static constexpr unsigned kClassSlots = 24;
  static constexpr unsigned kMaxInstances = 8;
  static constexpr std::uint32_t kGpioHbCtlReset = 0x7E00;

  // The classes of this part: the instances present (the PP value, 0 for a slot with no class)
  // and the class's name in its register names (RCGC<name>).
  static std::uint32_t present(unsigned slot);
  static const char* class_name(unsigned slot);
  static std::uint32_t gated_at_reset(unsigned slot);
  // The bits of the legacy gate and reset registers (RCGC0-2, SRCR0-2 have the same layout) that
  // mirror a per-class instance, with their names for the registers' declarations.
  struct LegacyBit {
    unsigned reg;  // 0, 1, 2 for RCGC0-2 / SRCR0-2
    unsigned bit;
    unsigned slot;
    unsigned instance;
    const char* name;
  };
  static const LegacyBit* legacy_bits(std::size_t& count);

  SysCtlGates(SysCtlLog& log, const SysCtlOptions& options, const SysCtlClocks& clocks);
  // Called for every instance whose SR bit a write sets; false: nothing was reset.
  using ResetListener = std::function<bool(const GateRef& block, Picos now)>;
  void set_reset_listener(ResetListener listener) { reset_listener_ = std::move(listener); }

  std::uint32_t rcgc(unsigned slot) const { return classes_[slot].rcgc; }
  std::uint32_t sr(unsigned slot) const { return classes_[slot].sr; }
  std::uint32_t pr(unsigned slot, Picos now) const;
  void set_rcgc(unsigned slot, std::uint32_t value, Picos now);
  void set_sr(unsigned slot, std::uint32_t value, Picos now);
  // RCGC0-2 (reset_group false) and SRCR0-2 as views of the per-class registers.
  std::uint32_t read_legacy(unsigned reg, bool reset_group) const;
  void write_legacy(unsigned reg, bool reset_group, std::uint32_t value, Picos now);
  std::uint32_t gpiohbctl() const { return gpiohbctl_; }
  void set_gpiohbctl(std::uint32_t value) { gpiohbctl_ = value; }
  bool aperture_is_ahb(int port) const;

  ClockGates::Gate gate(const GateRef& block, Picos now) const;
  Picos open_from(const GateRef& block) const;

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
  // Whether `block`'s mapping is live (its aperture selected, for a GPIO port).
  bool aperture_live(const GateRef& block) const;

  SysCtlLog& log_;
  const SysCtlOptions& options_;
  const SysCtlClocks& clocks_;
  ResetListener reset_listener_;
  std::uint32_t gpiohbctl_ = kGpioHbCtlReset;
  std::array<ClassState, kClassSlots> classes_{};
};

}  // namespace boardsim
