/*
 * Simulates a timer module with two halves without stepping it tick by tick: each running half
 * holds a counter that yields its value for an asked time. Register writes settle into cached
 * settings of a half through configure(), and enable() and run() then start its counter.
 * next_event() predicts when something observable will next change, and catch_up() replays those
 * instants in time order, with last_ marking how far the replay has come. Events meet in RIS, from
 * which update_irq() derives both interrupt lines. The register handlers do not catch up by
 * themselves, so they count on the module already being advanced to the time of the write.
 */
#include "models/timer.h"

#include <algorithm>

namespace boardsim {
namespace {

constexpr std::uint32_t kCfg = 0x000, kTamr = 0x004, kCtl = 0x00C, kSync = 0x010, kImr = 0x018, kRis = 0x01C,
                        kMis = 0x020, kIcr = 0x024, kTailr = 0x028, kTamatchr = 0x030, kTapr = 0x038,
                        kTapmr = 0x040, kTar = 0x048, kTav = 0x050, kRtcpd = 0x058, kTaps = 0x05C, kTapv = 0x064,
                        kPp = 0xFC0;

// CFG codes.
constexpr std::uint32_t kCfgConcatenated = 0, kCfgRtc = 1, kCfgSplit = 4;
// TnMR bits.
constexpr std::uint32_t kMrMode = 0x3, kMrCmr = 1u << 2, kMrAms = 1u << 3, kMrCdir = 1u << 4, kMrMie = 1u << 5,
                        kMrWot = 1u << 6, kMrSnaps = 1u << 7, kMrIld = 1u << 8, kMrPwmie = 1u << 9,
                        kMrMrsu = 1u << 10, kMrPlo = 1u << 11;
// The bits of TnMR that choose the mode (changing them while the timer runs is a guest error).
constexpr std::uint32_t kMrModeBits = kMrMode | kMrCmr | kMrAms | kMrCdir;
// CTL bits of timer A; timer B's are 8 higher.
constexpr std::uint32_t kCtlEn = 1u << 0, kCtlStall = 1u << 1, kCtlOte = 1u << 5,
                        kCtlPwml = 1u << 6, kCtlRtcen = 1u << 4;
// RIS bits of timer A; timer B's (but RTC and WUE) are 8 higher.
constexpr unsigned kTo = 0, kCm = 1, kCe = 2, kRtc = 3, kMatch = 4;
// Bits 0 to 4 and 16 (WUE) drive timer A's interrupt line, bits 8 to 11 timer B's.
constexpr std::uint32_t kAFlags = 0x1001F, kBFlags = 0xF00;

// In RTC mode the raw count runs in 1/32768 second steps, so dividing it by this gives seconds and
// the remainder the position within the second.
constexpr std::uint64_t kRtcHz = 32'768;

// A shift by 64 is undefined for a 64-bit value, so the full width has its own case; mask_of(16)
// is 0xFFFF.
constexpr std::uint64_t mask_of(unsigned bits) { return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1; }

const char* half_name(unsigned h) { return h == 0 ? "timer A" : "timer B"; }

}  // namespace

Timer::Timer(Kind kind, unsigned index, const ClockTree& clocks, SimLog& log, SignalSink& signals,
             std::array<SignalId, 2> ccp_signals)
    : RegisterModel((kind == Kind::Wide ? "WTIMER" : "TIMER") + std::to_string(index), log),
      kind_(kind),
      index_(index),
      clocks_(clocks),
      signals_(signals),
      ccp_signals_(ccp_signals) {
  // The indices and the registers must be in place before the loop below, because configure()
  // finds a half's registers through its index.
  halves_[kA].index = kA;
  halves_[kB].index = kB;
  declare_registers();
  for (Half& half : halves_) {
    half.counter.set_tick(tick(), 0);
    configure(half, 0);
  }
}

// --- Registers -----------------------------------------------------------------------------------

void Timer::declare_registers() {
  const bool wide = kind_ == Kind::Wide;
  cfg_ = &regs_.define(kCfg, "CFG", 0).field("CFG", 2, 0, Access::ReadWrite).on_write(
      [this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos) {
        // Rewriting the same value must not mark the halves dirty, since the next enable would
        // then reload a count that should simply resume.
        if (old == cfg_->value()) return;
        if (halves_[kA].running || halves_[kA].waiting || halves_[kB].running || halves_[kB].waiting)
          regs_.guest_error("CFG written while a timer runs (applies at the next enable)");
        // Both halves depend on CFG for their mode and width, so both are recomputed.
        for (Half& half : halves_) half.dirty = true;
      });
  declare_half_registers(kA);
  declare_half_registers(kB);

  ctl_ = &regs_.define(kCtl, "CTL", 0);
  ctl_->flag("TBPWML", 14, Access::ReadWrite).flag("TBOTE", 13, Access::ReadWrite)
      .field("TBEVENT", 11, 10, Access::ReadWrite).flag("TBSTALL", 9, Access::ReadWrite)
      .flag("TBEN", 8, Access::ReadWrite).flag("TAPWML", 6, Access::ReadWrite)
      .flag("TAOTE", 5, Access::ReadWrite).flag("RTCEN", 4, Access::ReadWrite)
      .field("TAEVENT", 3, 2, Access::ReadWrite).flag("TASTALL", 1, Access::ReadWrite)
      .flag("TAEN", 0, Access::ReadWrite)
      .on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos now) { on_ctl_write(old, now); });

  // One SYNC register, in the narrow module 0, serves the twelve modules: two bits each, the
  // narrow ones in bits 0 to 11 and the wide ones in bits 12 to 23. SYNCT1 is bits 3:2 and SYNCWT1
  // bits 15:14.
  if (!wide && index_ == 0) {
    Register& sync = regs_.define(kSync, "SYNC", 0);
    for (unsigned i = 0; i < 6; ++i) {
      sync.field("SYNCT" + std::to_string(i), 2 * i + 1, 2 * i, Access::WriteOnly);
      sync.field("SYNCWT" + std::to_string(i), 2 * i + 13, 2 * i + 12, Access::WriteOnly);
    }
    sync.on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { on_sync_write(now); });
  }

  // The position in this table is the bit number and a null entry has no flag. Timer B's match
  // flag, TBM, sits at bit 11 rather than 8 above TAM.
  static const char* const kFlagNames[] = {"TATO", "CAM", "CAE", "RTC", "TAM", nullptr, nullptr, nullptr,
                                           "TBTO", "CBM", "CBE", "TBM"};
  imr_ = &regs_.define(kImr, "IMR", 0);
  ris_ = &regs_.define(kRis, "RIS", 0);
  Register& mis = regs_.define(kMis, "MIS", 0);
  Register& icr = regs_.define(kIcr, "ICR", 0);
  for (unsigned bit = 0; bit < 12; ++bit) {
    if (!kFlagNames[bit]) continue;
    const std::string n = kFlagNames[bit];
    imr_->flag(n + "IM", bit, Access::ReadWrite);
    ris_->flag(n + "RIS", bit, Access::ReadOnly);
    mis.flag(n + "MIS", bit, Access::ReadOnly);
    icr.flag(n + "CINT", bit, Access::WriteOnly);
  }
  if (wide) {
    imr_->flag("WUEIM", 16, Access::Unmodelled);
    ris_->flag("WUERIS", 16, Access::ReadOnly);
    mis.flag("WUEMIS", 16, Access::ReadOnly);
    icr.flag("WUECINT", 16, Access::WriteOnly);
  }
  imr_->on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { update_irq(now); });
  // MIS is computed on each read from RIS and IMR, so there is no stored copy to keep in step.
  mis.on_read([this](Picos) { return ris_->value() & imr_->value(); });
  // Writing 1 clears a flag. This also changes the schedule: next_timeout() and next_match() leave
  // out events whose flag is already set, and a cleared flag makes them due again.
  icr.on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t, Picos now) {
    ris_->set(ris_->value() & ~written);
    update_irq(now);
  });

  // The predivider counts down within each second while the raw count goes up: raw 0 reads 32767,
  // raw 32767 reads 0, and raw 32768 reads 32767 again.
  rtcpd_ = &regs_.define(kRtcpd, "RTCPD", 0x7FFF).field("RTCPD", 15, 0, Access::ReadOnly).on_read([this](Picos now) {
    const Half& a = halves_[kA];
    if (a.mode != Mode::Rtc) return rtcpd_->value();
    return static_cast<std::uint32_t>(kRtcHz - 1 - a.counter.value(now) % kRtcHz);
  });
  regs_.define(kPp, "PP", wide ? 1 : 0).field("SIZE", 3, 0, Access::ReadOnly);
}

void Timer::declare_half_registers(unsigned h) {
  const bool wide = kind_ == Kind::Wide;
  const std::uint32_t d = 4 * h;  // B registers follow A's
  const std::string t = h == kA ? "TA" : "TB";
  // Timer B of a narrow module has 16-bit load and match registers, while timer A's are 32 bits
  // wide because they also serve the concatenated counter.
  const bool narrow_b = !wide && h == kB;
  const std::uint32_t ones = narrow_b ? 0xFFFF : 0xFFFF'FFFF;
  const unsigned high = narrow_b ? 15 : 31;

  mr_[h] = &regs_.define(kTamr + d, t + "MR", 0);
  mr_[h]->flag(t + "PLO", 11, Access::ReadWrite).flag(t + "MRSU", 10, Access::ReadWrite)
      .flag(t + "PWMIE", 9, Access::ReadWrite).flag(t + "ILD", 8, Access::ReadWrite)
      .flag(t + "SNAPS", 7, Access::ReadWrite).flag(t + "WOT", 6, Access::ReadWrite)
      .flag(t + "MIE", 5, Access::ReadWrite).flag(t + "CDIR", 4, Access::ReadWrite)
      .flag(t + "AMS", 3, Access::ReadWrite).flag(t + "CMR", 2, Access::ReadWrite)
      .field(t + "MR", 1, 0, Access::ReadWrite)
      .on_write([this, h](std::uint32_t old, std::uint32_t, std::uint32_t, Picos) {
        // Only a change of the mode bits calls for a new configuration. The other bits, such as
        // TnMIE, TnSNAPS or TnWOT, are read from the register at the moment they matter.
        if (!((old ^ mr_[h]->value()) & kMrModeBits)) return;
        Half& half = halves_[h];
        if (half.running || half.waiting)
          regs_.guest_error(std::string(half_name(h)) + ": mode written while it runs (applies at the next enable)");
        half.dirty = true;
      });

  ilr_[h] = &regs_.define(kTailr + d, t + "ILR", ones).field(t + "ILR", high, 0, Access::ReadWrite);
  ilr_[h]->on_write([this, h](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { on_load_write(h, now); });
  matchr_[h] = &regs_.define(kTamatchr + d, t + "MATCHR", ones).field(t + "MR", high, 0, Access::ReadWrite);
  matchr_[h]->on_write([this, h](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { on_match_write(h, now); });

  pr_[h] = &regs_.define(kTapr + d, t + "PR", 0).field(t + "PSR", 7, 0, Access::ReadWrite);
  pmr_[h] = &regs_.define(kTapmr + d, t + "PMR", 0).field(t + "PSMR", 7, 0, Access::ReadWrite);
  if (wide) {
    pr_[h]->field(t + "PSRH", 15, 8, Access::ReadWrite);
    pmr_[h]->field(t + "PSMRH", 15, 8, Access::ReadWrite);
  }
  pr_[h]->on_write([this, h](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { on_load_write(h, now); });
  pmr_[h]->on_write([this, h](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { on_match_write(h, now); });

  // In a narrow module TBR and TBV need 24 bits: the 16-bit count with the 8-bit prescale above
  // it.
  const unsigned count_high = narrow_b ? 23 : 31;
  const std::uint32_t count_reset = narrow_b ? 0xFFFF : 0xFFFF'FFFF;
  r_[h] = &regs_.define(kTar + d, t + "R", count_reset).field(t + "R", count_high, 0, Access::ReadOnly);
  r_[h]->on_read([this, h](Picos now) { return read_r(h, now); });
  v_[h] = &regs_.define(kTav + d, t + "V", count_reset).field(t + "V", count_high, 0, Access::ReadWrite);
  v_[h]->on_read([this, h](Picos now) { return read_value(h, now); })
      .on_write([this, h](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { on_value_write(h, now); });
  ps_[h] = &regs_.define(kTaps + d, t + "PS", 0).field("PSS", 15, 0, Access::ReadOnly);
  pv_[h] = &regs_.define(kTapv + d, t + "PV", 0).field("PSV", 15, 0, Access::ReadOnly);
  // The prescale exists only in the split configuration, and the edge-count mode shows it as 0
  // here. TnPS, by contrast, has no read handler: it holds what the last snapshot or capture
  // stored.
  pv_[h]->on_read([this, h](Picos now) {
    const Half& half = owner(h);
    if (!split() || half.mode == Mode::EdgeCount) return std::uint32_t{0};
    return static_cast<std::uint32_t>(prescale_of(half, raw(half, now)));
  });
}

// --- Configuration -------------------------------------------------------------------------------

bool Timer::split() const { return (cfg_->value() & 7) == kCfgSplit; }
std::uint32_t Timer::mode_register(unsigned h) const { return mr_[h]->value(); }
std::uint32_t Timer::ctl() const { return ctl_->value(); }
Picos Timer::tick() const { return period_ps(clocks_.sysclk_hz()); }

// Works the mode out from CFG and TnMR without changing anything. configure() calls it silently,
// because registers are often half written at that point; enable() calls it again with logging
// when the result was Off.
Timer::Mode Timer::decode_mode(unsigned h, bool log_errors) {
  const auto error = [&](const std::string& what) {
    if (log_errors) regs_.guest_error(std::string(half_name(h)) + ": " + what + ": the timer does not count");
    return Mode::Off;
  };
  const std::uint32_t cfg = cfg_->value() & 7;
  if (cfg != kCfgConcatenated && cfg != kCfgRtc && cfg != kCfgSplit) return error("reserved CFG " + std::to_string(cfg));
  if (cfg != kCfgSplit && h == kB) return Mode::Off;  // timer A runs the concatenated counter
  if (cfg == kCfgRtc) return Mode::Rtc;
  const std::uint32_t mr = mode_register(h);
  // TnAMS has to be tested before the mode field: TnMR 2 means PWM with it and periodic without
  // it.
  if (mr & kMrAms) {
    if (cfg != kCfgSplit) return error("PWM mode needs the split configuration (CFG 4)");
    if ((mr & kMrMode) != 2 || (mr & kMrCmr)) return error("PWM mode needs TnMR 2 and TnCMR 0");
    return Mode::Pwm;
  }
  switch (mr & kMrMode) {
    case 1: return Mode::OneShot;
    case 2: return Mode::Periodic;
    case 3:
      if (cfg != kCfgSplit) return error("capture modes need the split configuration (CFG 4)");
      return (mr & kMrCmr) ? Mode::EdgeTime : Mode::EdgeCount;
    default: return error("reserved TnMR 0");
  }
}

// Outside the split configuration the answer is the same for both halves. A wide module joins
// TBILR (upper) and TAILR (lower) into 64 bits; a narrow one uses TAILR alone, since
// on_load_write() keeps TBILR equal to its upper half.
std::uint64_t Timer::ilr(unsigned h) const {
  if (split()) return ilr_[h]->value() & mask_of(kind_ == Kind::Wide ? 32 : 16);
  if (kind_ == Kind::Wide) return (std::uint64_t{ilr_[kB]->value()} << 32) | ilr_[kA]->value();
  return ilr_[kA]->value();
}

std::uint64_t Timer::matchr(unsigned h) const {
  if (split()) return matchr_[h]->value() & mask_of(kind_ == Kind::Wide ? 32 : 16);
  if (kind_ == Kind::Wide) return (std::uint64_t{matchr_[kB]->value()} << 32) | matchr_[kA]->value();
  return matchr_[kA]->value();
}

// The prescale registers count as 0 outside the split configuration, which lets the raw formulas
// below serve both cases.
std::uint64_t Timer::pr(unsigned h) const { return split() ? pr_[h]->value() : 0; }
std::uint64_t Timer::pmr(unsigned h) const { return split() ? pmr_[h]->value() : 0; }

// The true prescaler (split, one-shot or periodic, counting down) divides; otherwise the prescale
// register is the count's extension.
std::uint64_t Timer::raw_start(const Half& half) const {
  // The raw count merges count and prescale into one number. With ILR 999 and a divider of 4 the
  // start is 1000 * 4 - 1 = 3999, a period of 4000 ticks. For a 64-bit load of all ones the + 1
  // wraps to 0 and the - 1 wraps back, so the result still holds.
  if (half.up) return 0;
  if (half.div > 1 || half.mode == Mode::OneShot || half.mode == Mode::Periodic)
    return (ilr(half.index) + 1) * half.div - 1;
  // As an extension the prescale sits above the count: PR 1 and ILR 0x1234 at width 16 give
  // 0x11234.
  return (pr(half.index) << half.width) | ilr(half.index);
}

std::uint64_t Timer::raw_end(const Half& half) const {
  // Counting up there is no division, so the top is the extended value: PR 2 and ILR 0xFFFF give
  // 0x2FFFF.
  if (!half.up) return 0;
  return (pr(half.index) << half.width) | ilr(half.index);
}

std::uint64_t Timer::raw_match(const Half& half) const {
  // Uses the same scale as raw_start(): match 10 and prescale match 1 with a divider of 4 give 41,
  // the raw value that splits back into 10 and 1. half.div must therefore be current before this
  // is called.
  if (half.div > 1) {
    if (pmr(half.index) >= half.div) return ~std::uint64_t{0};  // the prescaler never gets there
    return matchr(half.index) * half.div + pmr(half.index);
  }
  return (pmr(half.index) << half.width) | matchr(half.index);
}

// Derives the cached settings from the registers and puts the count back to its beginning,
// dropping deferred load and match writes. The order matters: raw_start(), raw_end() and
// raw_match() read the mode, width, direction and divider set just before them.
void Timer::configure(Half& half, Picos now) {
  const unsigned h = half.index;
  half.mode = decode_mode(h, false);
  half.dirty = false;
  const bool wide = kind_ == Kind::Wide;
  half.width = split() ? (wide ? 32 : 16) : (wide ? 64 : 32);
  const std::uint32_t mr = mode_register(h);
  // The RTC counts up and PWM counts down whatever TnCDIR says.
  half.up = half.mode == Mode::Rtc || (half.mode != Mode::Pwm && (mr & kMrCdir));
  const bool prescales = split() && !half.up && (half.mode == Mode::OneShot || half.mode == Mode::Periodic);
  // A prescale register of n divides by n + 1, so the divider is never 0.
  half.div = prescales ? pr(h) + 1 : 1;
  half.pending_div = half.div;
  half.load_pending = half.match_pending = false;
  half.start = raw_start(half);
  half.end = raw_end(half);
  half.match = raw_match(half);
  half.counter.stop(now);
  if (half.mode == Mode::Rtc) {
    // Without an RTC clock the tick is 0, which holds the count.
    half.counter.set_tick(rtc_hz_ ? period_ps(rtc_hz_) : 0, now);
    // The narrow top covers 2^32 whole seconds of 32768 steps each, so the seconds value wraps
    // just as the raw count does.
    half.counter.restart(Counter::Shape::Up, kind_ == Kind::Wide ? ~std::uint64_t{0} : (kRtcHz << 32) - 1, now);
  } else {
    half.counter.set_tick(tick(), now);
    if (half.up) half.counter.restart(Counter::Shape::Up, half.end, now);
    else half.counter.restart(Counter::Shape::Down, half.start, now);
  }
  // Edge counting moves with pin edges and not with time, so it keeps its own count and leaves the
  // counter stopped.
  half.edge_count = half.up ? 0 : half.start;
}

// --- Control -------------------------------------------------------------------------------------

bool Timer::enabled_bit(unsigned h) const { return ctl() & (kCtlEn << (8 * h)); }

// RTCEN keeps the timer counting through a debug halt in every mode, TnSTALL or not; the RTC
// stalls without it.
bool Timer::stall_bit(const Half& half) const {
  if (ctl() & kCtlRtcen) return false;
  if (half.mode == Mode::Rtc) return true;
  return ctl() & (kCtlStall << (8 * half.index));
}

void Timer::on_ctl_write(std::uint32_t old, Picos now) {
  // Inverting a running PWM output changes the pin at once (one being enabled starts inverted).
  for (unsigned h = 0; h < 2; ++h) {
    const std::uint32_t pwml = kCtlPwml << (8 * h);
    const Half& half = halves_[h];
    if (((old ^ ctl()) & pwml) && half.running && half.mode == Mode::Pwm)
      signals_.signal_changed(ccp_signals_[h], half.output != ((ctl() & pwml) != 0), now);
  }
  // Only a change of TnEN acts. Writing CTL with the bit still set neither reloads nor restarts a
  // running timer.
  for (unsigned h = 0; h < 2; ++h) {
    if (h == kB && !split()) continue;  // TBEN has no counter of its own
    const std::uint32_t en = kCtlEn << (8 * h);
    if ((ctl() & en) && !(old & en)) enable(halves_[h], now);
    if (!(ctl() & en) && (old & en)) disable(halves_[h], now);
  }
  // The write may have changed TnSTALL or RTCEN during a debug halt.
  apply_stall(now);
}

void Timer::enable(Half& half, Picos now) {
  // A second enable of a running or waiting half would otherwise reconfigure it in mid-count.
  if (half.running || half.waiting) return;
  // A half that is not dirty resumes from the count it stopped at.
  if (half.dirty) configure(half, now);
  // TnEN stays set in CTL although nothing runs; the second decode only reports the reason.
  if (half.mode == Mode::Off) {
    decode_mode(half.index, true);
    return;
  }
  if (half.mode == Mode::Rtc) {
    // An RTC that was never loaded starts at 1 second. An earlier TAILR write has set rtc_started_
    // and its own base, which must survive the enable.
    if (!rtc_started_) {
      rtc_started_ = true;
      rtc_base_ = 1;
      half.counter.load(0, now);
    }
    if (!rtc_hz_) regs_.unimplemented_once("RTC mode with no 32.768 kHz clock on the CCP0 pin: the count holds (--rtc-clock gives one)");
  }
  // Timer A of module 0 (of either kind) has no timer before it: TnWOT does not hold it.
  if ((mode_register(half.index) & kMrWot) && !(half.index == kA && index_ == 0)) {
    half.waiting = true;
    // The timer before it (in another model for timer A) now has a time-out to report.
    if (half.index == kA && schedule_changed_) schedule_changed_();
    return;
  }
  run(half, now);
}

// The stall state is settled before the counter starts, so a timer enabled during a debug halt is
// running but does not move until the halt ends.
void Timer::run(Half& half, Picos now) {
  half.waiting = false;
  half.running = true;
  half.stalled = halted_ && stall_bit(half);
  if (!half.stalled && half.mode != Mode::EdgeCount) half.counter.start(now);
  if (half.mode == Mode::Pwm) set_pwm_output(half, half.match < half.start || (mode_register(half.index) & kMrPlo), now);
}

// CTL is left alone: one caller reacts to a cleared TnEN, and edge_count_event() clears the bit
// itself.
void Timer::disable(Half& half, Picos now) {
  half.running = half.waiting = half.stalled = false;
  half.counter.stop(now);
}

// A stalled half stays marked running, so it resumes without a new enable. Halves whose stall
// state is unchanged are skipped and their counters left undisturbed.
void Timer::apply_stall(Picos now) {
  for (Half& half : halves_) {
    if (!half.running) continue;
    const bool stall = halted_ && stall_bit(half);
    if (stall == half.stalled) continue;
    half.stalled = stall;
    if (half.mode == Mode::EdgeCount) continue;
    if (stall) half.counter.stop(now);
    else half.counter.start(now);
  }
}

void Timer::set_debug_halted(bool halted, Picos now) {
  // Events up to now belong to the old halt state. Once a half is stalled the next_ functions
  // return kNever for it, and events not yet replayed would be lost.
  catch_up(now);
  halted_ = halted;
  apply_stall(now);
}

void Timer::on_load_write(unsigned h, Picos now) {
  // The two registers show one 32-bit load. After TAILR = 0x00030D40, TBILR reads 0x0003; writing
  // 1 to TBILR then makes TAILR 0x00010D40.
  if (kind_ == Kind::Narrow && !split()) {  // TBILR is TAILR's upper half
    if (h == kA) ilr_[kB]->set(ilr_[kA]->value() >> 16);
    else ilr_[kA]->set((ilr_[kB]->value() << 16) | (ilr_[kA]->value() & 0xFFFF));
  }
  Half& half = owner(h);
  if (half.dirty) {  // a new mode: it applies at the next enable, the count with it
    // An idle half can take the new mode now, so its count already reads as the new load before it
    // is enabled.
    if (!half.running && !half.waiting) configure(half, now);
    return;
  }
  // Writing TAILR sets the seconds and restarts the current second, so the RTC reads the written
  // value for one full second.
  if (half.mode == Mode::Rtc) {
    rtc_started_ = true;
    rtc_base_ = ilr(kA);
    half.counter.load(0, now);
    return;
  }
  const bool prescales = half.div > 1 || (split() && !half.up && (half.mode == Mode::OneShot || half.mode == Mode::Periodic));
  const std::uint64_t new_div = prescales ? pr(half.index) + 1 : 1;
  // With TnILD set, a running half finishes its present period before the new load takes effect.
  const bool at_timeout = (mode_register(half.index) & kMrIld) && half.running;
  if (at_timeout) {
    half.pending_div = new_div;
    half.load_pending = true;
    // raw_start() reads half.div, so the new divider is lent to it for this one calculation. The
    // old one must come back, because the count in progress is still split by it until timeout()
    // takes over pending_div.
    const std::uint64_t saved = half.div;
    half.div = new_div;
    const std::uint64_t top = half.up ? raw_end(half) : raw_start(half);
    half.div = saved;
    half.counter.set_top(top, now);
    return;
  }
  half.div = half.pending_div = new_div;
  half.start = raw_start(half);
  half.end = raw_end(half);
  if (half.mode == Mode::EdgeCount) {
    if (!half.running) half.edge_count = half.up ? 0 : half.start;
    return;
  }
  if (half.up) {
    // An up-counter keeps its count but may not lie beyond the new end: a count of 500 with a new
    // end of 299 becomes 299. The count is read before the top changes.
    const std::uint64_t count = half.counter.value(now);
    half.counter.set_top(half.end, now);
    half.counter.load(std::min(count, half.end), now);
  } else {
    // A down-counter starts over from the new load at once.
    half.counter.set_top(half.start, now);
    half.counter.load(half.start, now);
    if (half.mode == Mode::Pwm && half.running) set_pwm_output(half, half.match < half.start, now);
  }
}

void Timer::on_match_write(unsigned h, Picos now) {
  (void)now;
  Half& half = owner(h);
  // configure() will read the match registers when the new mode takes effect.
  if (half.dirty) return;
  // With TnMRSU the register holds the new value while half.match stays in force until the next
  // time-out, or the next reload in PWM mode.
  if ((mode_register(half.index) & kMrMrsu) && half.running) {
    half.match_pending = true;
    return;
  }
  half.match = raw_match(half);
}

void Timer::on_value_write(unsigned h, Picos now) {
  Half& half = owner(h);
  // Configuring first keeps the written count: a half left dirty would be reloaded at the next
  // enable and lose it.
  if (half.dirty && !half.running && !half.waiting) configure(half, now);
  if (half.mode == Mode::Rtc) return;  // TAILR loads the RTC
  const std::uint64_t v = v_[h]->value();
  const std::uint64_t current = raw(half, now);
  std::uint64_t value = 0;
  if (split()) {
    // A wide TnV carries only the 32-bit count, so the present prescale is kept; a narrow one
    // carries the prescale in bits 23:16.
    std::uint64_t count = v, ps = prescale_of(half, current);
    if (kind_ == Kind::Narrow) {
      count = v & 0xFFFF;
      ps = (v >> 16) & 0xFF;
    }
    // The prescale is limited to what the divider can produce. With a divider of 4, writing
    // 0x00090010 gives count 16 and prescale 9, cut to 3, so the raw value is 16 * 4 + 3 = 67.
    value = half.div > 1 ? count * half.div + std::min(ps, half.div - 1) : (ps << half.width) | count;
  } else if (kind_ == Kind::Narrow) {
    // Writing one register of a concatenated pair must leave the part held by the other as it is.
    // A narrow TAV covers the whole 32-bit count, while TBV replaces only its upper half.
    value = h == kA ? v : ((v & 0xFFFF) << 16) | (current & 0xFFFF);
  } else {
    value = h == kA ? (current & ~mask_of(32)) | v : (v << 32) | (current & mask_of(32));
  }
  if (half.mode == Mode::EdgeCount) half.edge_count = value;
  else half.counter.load(value, now);
}

void Timer::on_sync_write(Picos now) {
  const std::uint32_t sync = regs_.value(kSync);
  for (unsigned i = 0; i < 12; ++i) {
    // Bit 0 of each code is timer A and bit 1 timer B: SYNC = 0x9 forces timer A of target 0 and
    // timer B of target 1.
    const std::uint32_t code = (sync >> (2 * i)) & 3;
    Timer* target = sync_targets_[i];
    if (!code || !target) continue;
    // Another module may lag behind, and its earlier events must be replayed before its count is
    // reloaded.
    if (target != this) target->advance_to(now);
    for (unsigned h = 0; h < 2; ++h)
      if (code & (1u << h)) target->force_timeout(h, now);
  }
  if (schedule_changed_) schedule_changed_();
}

void Timer::force_timeout(unsigned h, Picos now) {
  if (!split() && h == kB) return;
  Half& half = halves_[h];
  // Does only part of what timeout() does: it sets the flag and reloads the count, with no
  // snapshot, one-shot stop, ADC trigger or chained start.
  if (!half.running || (half.mode != Mode::OneShot && half.mode != Mode::Periodic)) return;
  ris_->set_bits(flag(h, kTo), true);
  half.counter.load(half.up ? 0 : half.start, now);
  update_irq(now);
}

void Timer::chain_trigger(Picos now) {
  // Called from the previous module's timeout() with the time of that event, so this timer starts
  // at that instant even if the replay runs later.
  catch_up(now);
  Half& a = halves_[kA];
  if (!a.waiting) return;
  run(a, now);
  update_irq(now);
}

// --- Views ---------------------------------------------------------------------------------------

std::uint64_t Timer::raw(const Half& half, Picos now) const {
  return half.mode == Mode::EdgeCount ? half.edge_count : half.counter.value(now);
}

std::uint64_t Timer::count_of(const Half& half, std::uint64_t raw_value) const {
  // Undoes the merge of raw_start(), together with prescale_of(): raw 41 with a divider of 4 is
  // count 10 and prescale 1; raw 0x11234 undivided at width 16 is count 0x1234 and prescale 1.
  if (half.div > 1) return raw_value / half.div;
  return raw_value & mask_of(half.width);
}

std::uint64_t Timer::prescale_of(const Half& half, std::uint64_t raw_value) const {
  if (half.div > 1) return raw_value % half.div;
  // A 64-bit count leaves no room for an extension, and shifting by 64 would be undefined.
  return half.width >= 64 ? 0 : raw_value >> half.width;
}

std::uint32_t Timer::read_count(unsigned h, std::uint64_t raw_value, bool high_word) const {
  // Formats a raw count the way the guest sees it. high_word picks the part that timer B's
  // registers show of a concatenated count; the split configuration ignores it.
  const Half& half = owner(h);
  if (split()) {
    const std::uint64_t count = count_of(half, raw_value), ps = prescale_of(half, raw_value);
    if (kind_ == Kind::Narrow) return static_cast<std::uint32_t>(((ps & 0xFF) << 16) | (count & 0xFFFF));
    return static_cast<std::uint32_t>(count);
  }
  if (kind_ == Kind::Narrow) return static_cast<std::uint32_t>(high_word ? (raw_value >> 16) & 0xFFFF : raw_value);
  return static_cast<std::uint32_t>(high_word ? raw_value >> 32 : raw_value);
}

std::uint32_t Timer::read_value(unsigned h, Picos now) {
  const Half& half = owner(h);
  const bool high = !split() && h == kB;
  if (half.mode == Mode::Rtc) {
    const std::uint64_t s = rtc_seconds(now);
    return static_cast<std::uint32_t>(high ? (kind_ == Kind::Wide ? s >> 32 : s >> 16) : s);
  }
  return read_count(h, raw(half, now), high);
}

std::uint32_t Timer::read_r(unsigned h, Picos now) {
  const Half& half = owner(h);
  // In these modes TnR returns what timeout() or edge_time_event() last stored; in the others it
  // follows the live count, as TnV does.
  const bool snapshot = half.mode == Mode::EdgeTime ||
                        (half.mode == Mode::Periodic && (mode_register(half.index) & kMrSnaps));
  if (snapshot) return r_[h]->value();
  return read_value(h, now);
}

std::uint64_t Timer::rtc_seconds(Picos now) const {
  // With a base of 1 and a raw count of 65536 this gives 3 seconds. The narrow RTC wraps at 32
  // bits.
  const std::uint64_t s = rtc_base_ + halves_[kA].counter.value(now) / kRtcHz;
  return kind_ == Kind::Wide ? s : s & mask_of(32);
}

// --- Events --------------------------------------------------------------------------------------

Picos Timer::next_timeout(const Half& half) const {
  if (!half.running || half.stalled || (half.mode != Mode::OneShot && half.mode != Mode::Periodic)) return kNever;
  const std::uint32_t mr = mode_register(half.index);
  const bool follower_waits = (split() && half.index == kA && halves_[kB].waiting) ||
                              ((!split() || half.index == kB) && successor_ && successor_->halves_[kA].waiting);
  // A time-out is scheduled only if it would have a visible effect. A periodic timer whose flag is
  // already set then costs no events, since its counter goes on wrapping by itself. An effect
  // added to timeout() needs its condition here too, or it will be skipped.
  const bool needed = !(ris_->value() & flag(half.index, kTo)) || half.mode == Mode::OneShot || (mr & kMrSnaps) ||
                      (ctl() & (kCtlOte << (8 * half.index))) || half.match_pending || half.load_pending ||
                      follower_waits;
  if (!needed) return kNever;
  if (!half.up) return half.counter.next_time_at(0, last_);
  // Counting up, the time-out is the period's last count: one tick before the count wraps to 0.
  const Picos wrap = half.counter.next_time_at(0, last_ + half.counter.tick());
  // Taking the tick off again undoes the shift of the search start, so the search still begins at
  // last_.
  return wrap == kNever ? kNever : wrap - half.counter.tick();
}

Picos Timer::next_match(const Half& half) const {
  if (!half.running || half.stalled) return kNever;
  if (half.mode == Mode::Rtc) {
    if (ris_->value() & flag(kA, kRtc)) return kNever;
    const std::uint64_t width_mask = kind_ == Kind::Wide ? ~std::uint64_t{0} : mask_of(32);
    // The distance from the base wraps with the register width. With a base of 1 and a match of 5
    // it is 4 seconds, a raw count of 131072.
    const std::uint64_t seconds = (matchr(kA) - rtc_base_) & width_mask;
    // The bound also keeps the multiplication below from overflowing for a wide module.
    if (seconds == 0 || seconds > half.counter.top() / kRtcHz) return kNever;
    return half.counter.next_time_at(seconds * kRtcHz, last_);
  }
  if (half.mode != Mode::OneShot && half.mode != Mode::Periodic) return kNever;
  if (!(mode_register(half.index) & kMrMie) || (ris_->value() & flag(half.index, kMatch))) return kNever;
  return half.counter.next_time_at(half.match, last_);
}

Picos Timer::next_pwm_rise(const Half& half) const {
  if (half.mode != Mode::Pwm || !half.running || half.stalled) return kNever;
  // The reload matters only if it raises the output or has a deferred load or match to apply;
  // otherwise no event is needed.
  const bool level_changes = !half.output && (half.match < half.start || (mode_register(half.index) & kMrPlo));
  if (!level_changes && !half.match_pending && !half.load_pending) return kNever;
  // The reload: one tick after the count enters 0.
  const Picos tick_ps = half.counter.tick();
  // The count may have entered 0 up to one tick before last_ with its reload still to come, so the
  // search begins a tick early, though not before time 0.
  const Picos zero = half.counter.next_time_at(0, last_ >= tick_ps ? last_ - tick_ps : 0);
  return zero == kNever ? kNever : zero + tick_ps;
}

Picos Timer::next_pwm_fall(const Half& half) const {
  // The output is high from the reload until the count enters the match. Start 99 and match 30
  // give 69 high ticks in a period of 100. A match at or above the start causes no fall.
  if (half.mode != Mode::Pwm || !half.running || half.stalled || !half.output || half.match >= half.start) return kNever;
  return half.counter.next_time_at(half.match, last_);
}

Picos Timer::next_of(const Half& half) const {
  return std::min({next_timeout(half), next_match(half), next_pwm_rise(half), next_pwm_fall(half)});
}

Picos Timer::next_event() const { return std::min(next_of(halves_[kA]), next_of(halves_[kB])); }

void Timer::advance_to(Picos now) { catch_up(now); }

void Timer::catch_up(Picos now) {
  for (;;) {
    // The next event is worked out afresh in each round, because handling one can start a chained
    // timer, stop a one-shot or change a period.
    const Picos t = next_event();
    if (t == kNever || t > now) break;
    for (Half& half : halves_) handle_events_at(half, t);
    // last_ moves only after both halves are handled: handle_events_at() repeats the predictions
    // from last_ and must arrive at the same t.
    last_ = std::max(last_, t);
    update_irq(t);
  }
  last_ = std::max(last_, now);
}

void Timer::handle_events_at(Half& half, Picos t) {
  // The four times are taken before any of them acts, since setting a flag or changing the output
  // alters what the next_ functions return.
  const Picos match = next_match(half), timeout_at = next_timeout(half);
  const Picos rise = next_pwm_rise(half), fall = next_pwm_fall(half);
  if (match == t) {
    ris_->set_bits(half.mode == Mode::Rtc ? flag(kA, kRtc) : flag(half.index, kMatch), true);
  }
  if (fall == t) set_pwm_output(half, false, t);
  if (rise == t) {
    // The deferred match and load are applied before the new level is chosen, so the period that
    // begins here uses the new values throughout.
    if (half.match_pending) half.match = raw_match(half);
    half.match_pending = false;
    half.load_pending = false;
    half.start = half.counter.top();
    set_pwm_output(half, half.match < half.start || (mode_register(half.index) & kMrPlo), t);
  }
  if (timeout_at == t) timeout(half, t);
}

void Timer::timeout(Half& half, Picos t) {
  const unsigned h = half.index;
  ris_->set_bits(flag(h, kTo), true);
  const std::uint32_t mr = mode_register(h);
  // The snapshot comes before the deferred divider is taken over, because this count still belongs
  // to the old one.
  if (half.mode == Mode::Periodic && (mr & kMrSnaps)) {
    const std::uint64_t at = half.counter.value(t);
    r_[h]->set(read_count(h, at, false));
    ps_[h]->set(static_cast<std::uint32_t>(prescale_of(half, at) & 0xFFFF));
  }
  if (half.load_pending) half.div = half.pending_div;
  half.load_pending = false;
  // on_load_write() may already have given the counter a new top; the cached bound follows it
  // here.
  if (half.up) half.end = half.counter.top();
  else half.start = half.counter.top();
  // raw_match() depends on the divider, so this has to come after pending_div is applied.
  if (half.match_pending) half.match = raw_match(half);
  half.match_pending = false;
  // A one-shot goes back to its start value and clears its own enable bit, which is TAEN for a
  // concatenated counter.
  if (half.mode == Mode::OneShot) {
    half.running = false;
    half.counter.stop(t);
    half.counter.load(half.up ? 0 : half.start, t);
    ctl_->set_bits(kCtlEn << (8 * (split() ? h : kA)), false);
  }
  if (adc_trigger_ && (ctl() & (kCtlOte << (8 * h)))) adc_trigger_(t);
  // The daisy chain: B follows A, the next module's A follows B (or the concatenated counter).
  if (split() && h == kA && halves_[kB].waiting) run(halves_[kB], t);
  if ((!split() || h == kB) && successor_ && successor_->halves_[kA].waiting) {
    successor_->chain_trigger(t);
    // The next module has just gained events of its own, so the times planned for it no longer
    // hold.
    if (schedule_changed_) schedule_changed_();
  }
}

void Timer::set_pwm_output(Half& half, bool level, Picos t) {
  const bool was = half.output;
  half.output = level;
  // half.output is the level before inversion; the pin carries it flipped when TnPWML is set.
  const bool invert = ctl() & (kCtlPwml << (8 * half.index));
  if (was != level) {
    signals_.signal_changed(ccp_signals_[half.index], level != invert, t);
    const std::uint32_t mr = mode_register(half.index);
    const std::uint32_t event = (ctl() >> (2 + 8 * half.index)) & 3;
    // TnEVENT selects edges of the pin and not of the uninverted level: with TnPWML set, a falling
    // output is a rising pin and counts for TnEVENT 0.
    const bool pin_rises = (level != invert);
    const bool selected = event == 3 || (event == 0 && pin_rises) || (event == 1 && !pin_rises);
    if ((mr & kMrPwmie) && selected) ris_->set_bits(flag(half.index, kCe), true);
  }
}

// --- Inputs --------------------------------------------------------------------------------------

void Timer::ccp_edge(unsigned h, bool level, Picos now) {
  if (h > 1) return;
  catch_up(now);
  Half& half = halves_[h];
  const bool rising = level && !half.pin_level, falling = !level && half.pin_level;
  // The level is recorded even while the half is not counting, so the first edge after an enable
  // is judged against the real pin state.
  half.pin_level = level;
  if (!rising && !falling) return;
  if (!half.running || half.stalled || !split()) return;
  if (half.mode != Mode::EdgeCount && half.mode != Mode::EdgeTime) return;
  const std::uint32_t event = (ctl() >> (2 + 8 * h)) & 3;
  if (event == 2) {
    regs_.guest_error(std::string(half_name(h)) + ": reserved TnEVENT 2 counts no edge");
    return;
  }
  const bool selected = event == 3 || (event == 0 && rising) || (event == 1 && falling);
  if (!selected) return;
  if (half.mode == Mode::EdgeCount) edge_count_event(half, now);
  else edge_time_event(half, now);
  update_irq(now);
}

void Timer::edge_count_event(Half& half, Picos now) {
  const std::uint64_t top = half.up ? half.end : half.start;
  // The count wraps at either end of its range and does not run past it.
  if (half.up) half.edge_count = half.edge_count >= top ? 0 : half.edge_count + 1;
  else half.edge_count = half.edge_count == 0 ? top : half.edge_count - 1;
  // The match ends the run: the flag is set, the count reloaded and TnEN cleared, so the guest
  // must enable the timer again. Down from 9 with a match of 5, the fourth edge does this.
  if (half.edge_count != half.match) return;
  ris_->set_bits(flag(half.index, kCm), true);
  half.edge_count = half.up ? 0 : half.start;
  disable(half, now);
  ctl_->set_bits(kCtlEn << (8 * half.index), false);
}

void Timer::edge_time_event(Half& half, Picos now) {
  // The capture keeps the count at the time of the edge for TnR and TnPS, while the counter runs
  // on.
  const std::uint64_t at = half.counter.value(now);
  r_[half.index]->set(read_count(half.index, at, false));
  ps_[half.index]->set(static_cast<std::uint32_t>(prescale_of(half, at) & 0xFFFF));
  ris_->set_bits(flag(half.index, kCe), true);
}

void Timer::set_rtc_clock_hz(std::uint32_t hz, Picos now) {
  // Time that has already passed must be replayed at the old rate before the tick changes.
  catch_up(now);
  rtc_hz_ = hz;
  if (halves_[kA].mode == Mode::Rtc) halves_[kA].counter.set_tick(hz ? period_ps(hz) : 0, now);
}

void Timer::clock_changed(Picos now) {
  for (Half& half : halves_)
    if (half.mode != Mode::Rtc) half.counter.set_tick(tick(), now);
}

bool Timer::software_reset(Picos now) {
  catch_up(now);
  regs_.reset();
  for (Half& half : halves_) {
    // The pin must be seen to go low before the half's state, output included, is wiped.
    if (half.output) signals_.signal_changed(ccp_signals_[half.index], false, now);
    const unsigned h = half.index;
    // Assigning a fresh Half clears the index and the tick too. Both are restored before
    // configure(), which looks up the registers, already reset above, by index.
    half = Half();
    half.index = h;
    half.counter.set_tick(tick(), now);
    configure(half, now);
  }
  rtc_started_ = false;
  rtc_base_ = 0;
  update_irq(now);
  return true;
}

void Timer::update_irq(Picos now) {
  // Called after RIS or IMR changes; the lines follow the masked flags and so fall again once
  // these are cleared or masked.
  const std::uint32_t mis = ris_->value() & imr_->value();
  irq_[kA].set((mis & kAFlags) != 0, now);
  irq_[kB].set((mis & kBFlags) != 0, now);
}

}  // namespace boardsim
