// The system-control model's clock tree (RCC/RCC2, the main oscillator, the PLL, the system and
// PWM clocks): see sysctl.h for what is modelled and the choices made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "bus/peripheral.h"
#include "models/sysctl_log.h"

namespace boardsim {

struct SysCtlOptions {
  bool crystal_present = true;  // false: the main oscillator never becomes valid (--crystal none)
  bool pll_locks = true;        // false: the PLL never locks (--pll no-lock)
  // A 16 MHz crystal starts in well under a millisecond to a few; 1 ms is a middle figure.
  Picos mosc_startup = 1'000'000'000;
  // Lock time of the main PLL, in the range such PLLs take (a few hundred microseconds).
  Picos pll_lock_time = 500'000'000;
  // PRxxx reads 1 this many system clocks after RCGCxxx was set: "a few", past the 3-clock rule.
  unsigned ready_delay_cycles = 5;
};

class SysCtlClocks {
 public:
  // RIS bits of the clock events.
  static constexpr std::uint32_t kPllLockFlag = 1u << 6;
  static constexpr std::uint32_t kMoscPowerUpFlag = 1u << 8;

  SysCtlClocks(SysCtlLog& log, const SysCtlOptions& options);

  std::uint32_t rcc() const { return rcc_; }
  std::uint32_t rcc2() const { return rcc2_; }
  void write_rcc(std::uint32_t value, Picos now);
  void write_rcc2(std::uint32_t value, Picos now);
  std::uint32_t pllfreq0() const;
  std::uint32_t pllfreq1() const;

  std::uint32_t sysclk_hz() const { return sysclk_hz_; }
  std::uint32_t pwm_clock_hz() const { return pwm_clock_hz_; }
  Picos sysclk_period() const { return period_ps(sysclk_hz_); }
  bool mosc_valid(Picos now) const;
  bool pll_locked(Picos now) const;
  // The RIS flags of oscillator and PLL events that have happened by `now`, each once.
  std::uint32_t newly_latched_flags(Picos now);
  // When the next of those flags is due (kNever: none is).
  Picos next_flag_time() const;
  // Called with the time of the RCC/RCC2 write after which sysclk or the PWM clock changed.
  void set_listener(std::function<void(Picos)> on_change) { listener_ = std::move(on_change); }

 private:
  // What the PLL locks onto; a change restarts the lock.
  struct PllInput {
    bool powered = false;
    unsigned source = 0;
    unsigned xtal = 0;
    std::optional<Picos> mosc_started;
    bool operator==(const PllInput&) const = default;
  };
  // A clock as an exact fraction of hertz.
  struct Rate {
    std::uint64_t num;
    std::uint64_t den;
  };

  void update_oscillator(Picos now);
  void update_pll(Picos now);
  PllInput pll_input() const;
  std::optional<Picos> mosc_valid_at() const;
  void update_clocks(Picos now);
  Rate system_rate(Picos now);
  Rate source_rate(unsigned source, Picos now);

  SysCtlLog& log_;
  const SysCtlOptions& options_;
  std::function<void(Picos)> listener_;
  std::uint32_t rcc_;
  std::uint32_t rcc2_;
  std::optional<Picos> mosc_started_;
  bool mosc_flag_latched_ = false;
  PllInput pll_input_;
  std::optional<Picos> pll_lock_at_;
  bool pll_flag_latched_ = false;
  bool mosc_fallback_ = false;  // the system clock runs from PIOSC in the oscillator's place
  std::uint32_t sysclk_hz_ = ClockTree::kPioscHz;
  std::uint32_t pwm_clock_hz_ = ClockTree::kPioscHz;
};

}  // namespace boardsim
