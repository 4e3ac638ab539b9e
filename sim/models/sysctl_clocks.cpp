/*
 * Turns guest writes of RCC and RCC2 into a system clock and a PWM clock. Each write stores the
 * accepted fields, then settles the oscillator, the PLL and the clocks in that order, because each
 * step reads what the one before it left. Nothing ticks here: oscillator start and PLL lock are
 * kept as points in time, and queries compare them with the caller's `now`. Two latch flags
 * remember which of these events have already been reported. Rates stay fractions until they are
 * rounded to whole hertz, and the listener hears only of a changed result.
 */
#include "models/sysctl_clocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "bus/hex.h"

namespace boardsim {
namespace {

// RCC fields.
constexpr std::uint32_t kRccReset = 0x078E3AD1;
constexpr std::uint32_t kRccMoscDis = 1u << 0;
constexpr std::uint32_t kRccOscSrcMask = 0x3u << 4;
constexpr std::uint32_t kRccXtalMask = 0x1Fu << 6;
constexpr std::uint32_t kRccBypass = 1u << 11;
// write_rcc forces this bit to 1 whatever the guest writes, so it is left out of the writable
// mask.
constexpr std::uint32_t kRccReservedOne = 1u << 12;
constexpr std::uint32_t kRccPwrDn = 1u << 13;
constexpr std::uint32_t kRccPwmDivMask = 0x7u << 17;
constexpr std::uint32_t kRccUsePwmDiv = 1u << 20;
constexpr std::uint32_t kRccUseSysDiv = 1u << 22;
constexpr std::uint32_t kRccSysDivMask = 0xFu << 23;
constexpr std::uint32_t kRccAcg = 1u << 27;
constexpr std::uint32_t kRccWritable = kRccMoscDis | kRccOscSrcMask | kRccXtalMask | kRccBypass |
                                       kRccPwrDn | kRccPwmDivMask | kRccUsePwmDiv | kRccUseSysDiv |
                                       kRccSysDivMask | kRccAcg;

// RCC2 fields.
constexpr std::uint32_t kRcc2Reset = 0x07C06810;
constexpr std::uint32_t kRcc2OscSrcMask = 0x7u << 4;
constexpr std::uint32_t kRcc2Bypass = 1u << 11;
constexpr std::uint32_t kRcc2PwrDn = 1u << 13;
constexpr std::uint32_t kRcc2UsbPwrDn = 1u << 14;
constexpr std::uint32_t kRcc2SysDivLsb = 1u << 22;
constexpr std::uint32_t kRcc2SysDivMask = 0x3Fu << 23;
constexpr std::uint32_t kRcc2Div400 = 1u << 30;
constexpr std::uint32_t kRcc2UseRcc2 = 1u << 31;
constexpr std::uint32_t kRcc2Writable = kRcc2OscSrcMask | kRcc2Bypass | kRcc2PwrDn | kRcc2UsbPwrDn |
                                        kRcc2SysDivLsb | kRcc2SysDivMask | kRcc2Div400 |
                                        kRcc2UseRcc2;

// Oscillator source codes (OSCSRC / OSCSRC2).
constexpr unsigned kSrcMosc = 0;
constexpr unsigned kSrcPiosc = 1;
constexpr unsigned kSrcPioscDiv4 = 2;
constexpr unsigned kSrcLfiosc = 3;
constexpr unsigned kSrcHib32k = 7;
constexpr std::uint64_t kLfioscHz = 30'000;
constexpr std::uint64_t kHibOscHz = 32'768;
constexpr std::uint64_t kVcoHz = 400'000'000;
constexpr std::uint32_t kMaxSysclkHz = 80'000'000;
constexpr unsigned kXtal16MHz = 0x15;

// clang-format off
constexpr std::array<std::uint32_t, 32> kXtalHz = [] {
  // write_rcc refuses a code whose entry is 0, and the reset code 0x0B has an entry, so the XTAL
  // field held in rcc_ never leads to a division by zero in the PLL arithmetic.
  std::array<std::uint32_t, 32> t{};  // 0 = reserved code
  t[0x06] = 4'000'000;  t[0x07] = 4'096'000;  t[0x08] = 4'915'200;  t[0x09] = 5'000'000;
  t[0x0A] = 5'120'000;  t[0x0B] = 6'000'000;  t[0x0C] = 6'144'000;  t[0x0D] = 7'372'800;
  t[0x0E] = 8'000'000;  t[0x0F] = 8'192'000;  t[0x10] = 10'000'000; t[0x11] = 12'000'000;
  t[0x12] = 12'288'000; t[0x13] = 13'560'000; t[0x14] = 14'318'180; t[0x15] = 16'000'000;
  t[0x16] = 16'384'000; t[0x17] = 18'000'000; t[0x18] = 20'000'000; t[0x19] = 24'000'000;
  t[0x1A] = 25'000'000;
  return t;
}();
// clang-format on


constexpr std::uint32_t field(std::uint32_t v, std::uint32_t mask) {
  // The mask must be one contiguous, non-zero run of bits. The RCC reset value with the XTAL mask
  // gives 0x2C0 >> 6 = 0x0B, the 6 MHz code.
  return (v & mask) >> std::countr_zero(mask);
}

constexpr std::uint64_t rounded_hz(std::uint64_t num, std::uint64_t den) {
  // Adding half the divisor rounds to nearest: 400 MHz / 6 gives 66,666,667 rather than
  // 66,666,666.
  return (num + den / 2) / den;
}

// The clock-relevant fields after RCC2 has replaced what it replaces.
struct ClockFields {
  bool use_rcc2;
  unsigned source;
  bool bypass;
  bool pll_powered;
  unsigned sysdiv;
  bool div400;
  bool sysdiv2_lsb;
  bool use_sysdiv;
  bool use_pwmdiv;
  unsigned pwmdiv;
  unsigned xtal;
};

// The power-down bits are inverted into pll_powered. USESYSDIV, the PWM divider and XTAL come from
// RCC even with USERCC2 set. The SYSDIV2 low bit is decoded unconditionally, but it counts only
// with div400, which itself needs USERCC2.
ClockFields decode(std::uint32_t rcc, std::uint32_t rcc2) {
  const bool u = rcc2 & kRcc2UseRcc2;
  return ClockFields{
      .use_rcc2 = u,
      .source = u ? field(rcc2, kRcc2OscSrcMask) : field(rcc, kRccOscSrcMask),
      .bypass = u ? (rcc2 & kRcc2Bypass) != 0 : (rcc & kRccBypass) != 0,
      .pll_powered = u ? (rcc2 & kRcc2PwrDn) == 0 : (rcc & kRccPwrDn) == 0,
      .sysdiv = u ? field(rcc2, kRcc2SysDivMask) : field(rcc, kRccSysDivMask),
      .div400 = u && (rcc2 & kRcc2Div400),
      .sysdiv2_lsb = (rcc2 & kRcc2SysDivLsb) != 0,
      .use_sysdiv = (rcc & kRccUseSysDiv) != 0,
      .use_pwmdiv = (rcc & kRccUsePwmDiv) != 0,
      .pwmdiv = field(rcc, kRccPwmDivMask),
      .xtal = field(rcc, kRccXtalMask),
  };
}

// PLL settings that give a 400 MHz VCO from the crystal: the input is divided down to at most
// 8 MHz, the multiplier is rounded to 1/1024.
struct PllSettings {
  std::uint32_t mint;
  std::uint32_t mfrac;
  std::uint32_t n;
  std::uint32_t q;
};

// Precondition: xtal_hz is not 0. For 16 MHz, n becomes 1 (an 8 MHz input) and m1024 is 51200, so
// mint is 50 and mfrac 0. For 6 MHz, n stays 0 and m1024 rounds to 68267, which splits into 66 and
// 683/1024.
PllSettings pll_settings_for(std::uint32_t xtal_hz) {
  std::uint32_t n = 0;
  while (xtal_hz > 8'000'000ULL * (n + 1)) ++n;
  const std::uint64_t m1024 = (kVcoHz * (n + 1) * 1024 + xtal_hz / 2) / xtal_hz;
  return {static_cast<std::uint32_t>(m1024 >> 10), static_cast<std::uint32_t>(m1024 & 0x3FF), n, 0};
}

}  // namespace

// At reset the source is PIOSC with BYPASS and PWRDN set and USESYSDIV clear, which matches the 16
// MHz both clock members start with, so no clock update is needed here.
SysCtlClocks::SysCtlClocks(SysCtlLog& log, const SysCtlOptions& options)
    : log_(log), options_(options), rcc_(kRccReset), rcc2_(kRcc2Reset) {
  pll_input_ = pll_input();
}

// Empty both when the oscillator is stopped and when there is no crystal; otherwise the time may
// lie in the future.
std::optional<Picos> SysCtlClocks::mosc_valid_at() const {
  if (!mosc_started_ || !options_.crystal_present) return std::nullopt;
  return *mosc_started_ + options_.mosc_startup;
}

bool SysCtlClocks::mosc_valid(Picos now) const {
  const auto at = mosc_valid_at();
  return at && *at <= now;
}

bool SysCtlClocks::pll_locked(Picos now) const { return pll_lock_at_ && *pll_lock_at_ <= now; }

// Call this before a write that stops the oscillator or changes the PLL input: such a write drops
// the stored time, and an event not yet collected would be lost with it.
std::uint32_t SysCtlClocks::newly_latched_flags(Picos now) {
  std::uint32_t flags = 0;
  if (!mosc_flag_latched_ && mosc_valid(now)) {
    flags |= kMoscPowerUpFlag;
    mosc_flag_latched_ = true;
  }
  if (!pll_flag_latched_ && pll_locked(now)) {
    flags |= kPllLockFlag;
    pll_flag_latched_ = true;
  }
  return flags;
}

// Events already latched are left out, or their past times would be returned for ever. An event
// that is due but not yet collected still gives its past time.
Picos SysCtlClocks::next_flag_time() const {
  Picos next = kNever;
  if (const auto at = mosc_valid_at(); at && !mosc_flag_latched_) next = std::min(next, *at);
  if (pll_lock_at_ && !pll_flag_latched_) next = std::min(next, *pll_lock_at_);
  return next;
}

std::uint32_t SysCtlClocks::pllfreq0() const {
  const PllSettings p = pll_settings_for(kXtalHz[field(rcc_, kRccXtalMask)]);
  return (p.mfrac << 10) | p.mint;
}

std::uint32_t SysCtlClocks::pllfreq1() const {
  const PllSettings p = pll_settings_for(kXtalHz[field(rcc_, kRccXtalMask)]);
  return (p.q << 8) | p.n;
}

void SysCtlClocks::write_rcc(std::uint32_t value, Picos now) {
  std::uint32_t next = (value & kRccWritable) | kRccReservedOne;
  if (kXtalHz[field(next, kRccXtalMask)] == 0) {
    log_.guest("RCC.XTAL: reserved crystal code " + hex(field(next, kRccXtalMask)) + " (field unchanged)");
    // Only XTAL falls back to its old value; the other fields of the same write take effect.
    next = (next & ~kRccXtalMask) | (rcc_ & kRccXtalMask);
  }
  rcc_ = next;
  // The order matters: update_pll needs the oscillator's start time, and update_clocks needs to
  // know whether the lock still stands.
  update_oscillator(now);
  update_pll(now);
  update_clocks(now);
}

void SysCtlClocks::write_rcc2(std::uint32_t value, Picos now) {
  std::uint32_t next = value & kRcc2Writable;
  const unsigned source = field(next, kRcc2OscSrcMask);
  // Refuses codes 4 to 6, so source_rate never sees them.
  if (source > kSrcLfiosc && source != kSrcHib32k) {
    log_.guest("RCC2.OSCSRC2: reserved source code " + std::to_string(source) + " (field unchanged)");
    next = (next & ~kRcc2OscSrcMask) | (rcc2_ & kRcc2OscSrcMask);
  }
  rcc2_ = next;
  update_oscillator(now);
  update_pll(now);
  update_clocks(now);
}

// The main oscillator runs while MOSCDIS is clear, or while it is the active source (RCC2.OSCSRC2
// with USERCC2, else RCC.OSCSRC) whatever MOSCDIS says: code that selects it through RCC2 and never
// clears MOSCDIS gets a locked PLL on boards (docs/simulator.md, "Model choices").
void SysCtlClocks::update_oscillator(Picos now) {
  const bool enabled = !(rcc_ & kRccMoscDis) || decode(rcc_, rcc2_).source == kSrcMosc;
  // An oscillator that is already running keeps its start time, so unrelated writes do not delay
  // it. A new start clears the latch so that the power-up flag can be raised again.
  if (enabled && !mosc_started_) {
    mosc_started_ = now;
    mosc_flag_latched_ = false;
  } else if (!enabled) {
    mosc_started_.reset();
  }
}

SysCtlClocks::PllInput SysCtlClocks::pll_input() const {
  const ClockFields f = decode(rcc_, rcc2_);
  PllInput in;
  // A powered-down PLL always compares equal to another one, so changing the source or crystal
  // meanwhile is no event, while powering up always is.
  if (!f.pll_powered) return in;
  in.powered = true;
  in.source = f.source;
  in.xtal = f.xtal;
  // The start time is part of the comparison so that stopping and restarting the oscillator counts
  // as a new reference, even with the same source and crystal code.
  if (f.source == kSrcMosc) in.mosc_started = mosc_started_;
  return in;
}

// Restarts the lock whenever the PLL is powered up or its reference changes.
void SysCtlClocks::update_pll(Picos now) {
  const PllInput in = pll_input();
  // A write that leaves the input alone, such as one that only clears BYPASS, keeps the lock or
  // the lock time already running.
  if (in == pll_input_) return;
  pll_input_ = in;
  pll_lock_at_.reset();
  pll_flag_latched_ = false;
  if (!in.powered) return;
  std::optional<Picos> reference_from;
  if (in.source == kSrcPiosc) {
    reference_from = now;
    if (in.xtal != kXtal16MHz) {
      log_.guest("PLL fed by PIOSC with RCC.XTAL " + hex(in.xtal) +
            " instead of 0x15 (16 MHz): VCO off 400 MHz");
    }
  } else if (in.source == kSrcMosc) {
    // Locking starts at the later of this write and the oscillator becoming valid. With the
    // default options, starting both at time 0 gives a valid oscillator at 1 ms and a lock at 1.5
    // ms. Without a crystal there is no reference, so no lock time is set.
    if (auto valid = mosc_valid_at()) reference_from = std::max(now, *valid);
  } else {
    log_.guest("PLL powered with oscillator source " + std::to_string(in.source) +
          ", which cannot drive it: it never locks");
  }
  if (reference_from && options_.pll_locks) pll_lock_at_ = *reference_from + options_.pll_lock_time;
}

SysCtlClocks::Rate SysCtlClocks::source_rate(unsigned source, Picos now) {
  switch (source) {
    case kSrcMosc:
      if (mosc_valid(now)) {
        mosc_fallback_ = false;
        return {kXtalHz[field(rcc_, kRccXtalMask)], 1};
      }
      // Selecting the oscillator while it starts is the datasheet's own initialisation order
      // (select the source, power the PLL, wait for the lock), so it is no guest error; one that
      // will never be valid (no crystal) is, once per fallback.
      if (!mosc_fallback_ && !mosc_valid_at())
        log_.guest("main oscillator selected while not valid: running from PIOSC (clock-fail fallback)");
      // Keeps later writes from logging the same fallback again; a valid oscillator or a change to
      // another source clears it.
      mosc_fallback_ = true;
      return {ClockTree::kPioscHz, 1};
    case kSrcPioscDiv4: return {ClockTree::kPioscHz / 4, 1};
    case kSrcLfiosc: return {kLfioscHz, 1};
    case kSrcHib32k: return {kHibOscHz, 1};
    default: return {ClockTree::kPioscHz, 1};
  }
}

// Returns an unrounded fraction, so that the system and PWM clocks are each rounded only once.
SysCtlClocks::Rate SysCtlClocks::system_rate(Picos now) {
  const ClockFields f = decode(rcc_, rcc2_);
  if (!f.bypass) {
    if (pll_locked(now)) {
      // A PIOSC reference is scaled by the multiplier chosen for the XTAL setting.
      const Rate vco =
          f.source == kSrcPiosc ? Rate{kVcoHz * ClockTree::kPioscHz, kXtalHz[f.xtal]} : Rate{kVcoHz, 1};
      // Both forms divide the 400 MHz VCO. With DIV400, SYSDIV2 = 2 and a clear low bit give 5, so
      // 80 MHz; without it, a divider field of 4 gives 10, so 40 MHz. USESYSDIV plays no part on
      // this path.
      const std::uint64_t divisor =
          f.div400 ? 2ULL * f.sysdiv + (f.sysdiv2_lsb ? 1 : 0) + 1 : 2ULL * (f.sysdiv + 1);
      return {vco.num, vco.den * divisor};
    }
    log_.guest("system clock switched to the PLL before it locked: staying on the bypass path");
  }
  const Rate source = source_rate(f.source, now);
  return {source.num, source.den * (f.use_sysdiv ? f.sysdiv + 1 : 1)};
}

void SysCtlClocks::update_clocks(Picos now) {
  const ClockFields f = decode(rcc_, rcc2_);
  if (f.source != kSrcMosc) mosc_fallback_ = false;
  const Rate rate = system_rate(now);
  const auto sysclk = static_cast<std::uint32_t>(rounded_hz(rate.num, rate.den));
  // Field values 5 to 7 all divide by 64. A value of 2 gives a shift of 3, so 80 MHz becomes 10
  // MHz.
  const unsigned pwm_shift = std::min(f.pwmdiv, 5u) + 1;
  const auto pwm = f.use_pwmdiv
                       ? static_cast<std::uint32_t>(rounded_hz(rate.num, rate.den << pwm_shift))
                       : sysclk;
  if (sysclk > kMaxSysclkHz) {
    log_.guest("system clock " + std::to_string(sysclk) +
          " Hz exceeds the 80 MHz maximum (reserved "
          "divider)");
  }
  if (sysclk == sysclk_hz_ && pwm == pwm_clock_hz_) return;
  // Both rates are stored before the call, so a listener that queries them sees the new values.
  sysclk_hz_ = sysclk;
  pwm_clock_hz_ = pwm;
  if (listener_) listener_(now);
}

}  // namespace boardsim
