#include "models/adc.h"
#include "bus/hex.h"
#include "bus/register_block.h"

#include "bus/byte_lanes.h"

#include <cmath>
#include <cstdio>

namespace boardsim {
namespace {

enum Offset : std::uint32_t {
  kActss = 0x000,
  kRis = 0x004,
  kIm = 0x008,
  kIsc = 0x00C,
  kOstat = 0x010,
  kEmux = 0x014,
  kUstat = 0x018,
  kTssel = 0x01C,
  kSspri = 0x020,
  kSpc = 0x024,
  kPssi = 0x028,
  kSac = 0x030,
  kDcisc = 0x034,
  kCtl = 0x038,
  kSequencerFirst = 0x040,  // SSn block at 0x040 + 0x20 * n: MUX, CTL, FIFO, FSTAT, OP, DC
  kSequencerLast = 0x0B4,
  kDcric = 0xD00,
  kDcctlFirst = 0xE00,
  kDcctlLast = 0xE1C,
  kDccmpFirst = 0xE40,
  kDccmpLast = 0xE5C,
  kPp = 0xFC0,
  kPc = 0xFC4,
  kCc = 0xFC8,
};
enum SequencerRegister : std::uint32_t {
  kMux = 0x0,
  kSsctl = 0x4,
  kFifo = 0x8,
  kFstat = 0xC,
  kOp = 0x10,
  kDc = 0x14
};

constexpr int kSs3 = 3;
constexpr std::uint32_t kSs3Bit = 1u << kSs3;
constexpr std::uint32_t kBusy = 1u << 16;
constexpr std::uint32_t kGsync = 1u << 31, kSyncwait = 1u << 27;
// SSCTL3
constexpr std::uint32_t kTs0 = 1u << 3, kIe0 = 1u << 2, kEnd0 = 1u << 1, kD0 = 1u << 0;
// SSFSTAT
constexpr std::uint32_t kFull = 1u << 12, kEmpty = 1u << 8;

constexpr std::uint32_t kPpValue = 0x00B020C7;
constexpr int kChannels = 12;
constexpr double kFullScaleVolts = 3.3;
constexpr std::uint16_t kMaxCode = 4095;
constexpr unsigned kMaxAverageLog2 = 6;
constexpr Picos kSampleWindow = 4 * period_ps(16'000'000);  // 4 ADC clocks

// Writable bits of MUX, CTL, OP, DC for SS0 (8 steps), SS1, SS2 (4 steps) and SS3 (1 step).
struct SequencerMasks {
  std::uint32_t mux, ctl, op, dc;
};
constexpr std::array<SequencerMasks, 4> kSequencerMasks = {{
    {0xFFFFFFFF, 0xFFFFFFFF, 0x11111111, 0xFFFFFFFF},
    {0x0000FFFF, 0x0000FFFF, 0x00001111, 0x0000FFFF},
    {0x0000FFFF, 0x0000FFFF, 0x00001111, 0x0000FFFF},
    {0x0000000F, 0x0000000F, 0x00000001, 0x0000000F},
}};


constexpr RegisterName kRegisterNames[] = {
    {kActss, "ACTSS"}, {kRis, "RIS"},   {kIm, "IM"},     {kIsc, "ISC"},     {kOstat, "OSTAT"}, {kEmux, "EMUX"},
    {kUstat, "USTAT"}, {kTssel, "TSSEL"}, {kSspri, "SSPRI"}, {kSpc, "SPC"},   {kPssi, "PSSI"},   {kSac, "SAC"},
    {kDcisc, "DCISC"}, {kCtl, "CTL"},   {kDcric, "DCRIC"}, {kPp, "PP"},       {kPc, "PC"},       {kCc, "CC"},
};

std::string register_name(std::uint32_t reg) {
  if (const char* name = boardsim::register_name(kRegisterNames, reg)) return name;
  if (reg >= kSequencerFirst && reg <= kSequencerLast) {
    static constexpr const char* kNames[] = {"SSMUX", "SSCTL", "SSFIFO", "SSFSTAT", "SSOP", "SSDC"};
    const std::uint32_t slot = (reg - kSequencerFirst) % 0x20 / 4;
    if (slot < 6) return kNames[slot] + std::to_string((reg - kSequencerFirst) / 0x20);
  }
  return "offset " + hex(reg);
}

bool is_valid_trigger(std::uint32_t code) { return code <= 9 ? code != 3 : code == 0xF; }

}  // namespace

Picos Adc::Conversion::sample_time(unsigned i) const { return start + i * period + kSampleWindow; }

Adc::Adc(const ClockTree& clocks, SimLog& log, AnalogInput input)
    : log_(log), input_(std::move(input)) {
  (void)clocks;  // the converter runs from a 16 MHz clock whatever the system clock is
}

std::string_view Adc::name() const { return "adc0"; }

std::uint16_t Adc::volts_to_code(double volts) {
  if (!(volts > 0.0)) return 0;  // also NaN
  if (volts >= kFullScaleVolts) return kMaxCode;
  return static_cast<std::uint16_t>(std::lround(volts / kFullScaleVolts * kMaxCode));
}

// ---------------------------------------------------------------------------------------------
// Bus access

bool Adc::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  advance_to(now);
  return read_lanes(
      offset, size, value, [&](std::uint32_t reg) { return read_register(reg); },
      [&] { guest_error("misaligned or odd-sized read at " + hex(offset) + " ignored"); });
}

bool Adc::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  advance_to(now);
  return write_lanes(
      offset, size, value,
      [&](std::uint32_t reg, std::uint32_t bits, std::uint32_t mask) { write_register(reg, bits, mask, now); },
      [&] { guest_error("misaligned or odd-sized write at " + hex(offset) + " ignored"); });
}

std::uint32_t Adc::read_register(std::uint32_t reg) {
  std::uint32_t value = 0;
  if (read_sequencer(reg, value)) return value;
  if (reg >= kDcctlFirst && reg <= kDcctlLast) return dcctl_[(reg - kDcctlFirst) / 4];
  if (reg >= kDccmpFirst && reg <= kDccmpLast) return dccmp_[(reg - kDccmpFirst) / 4];
  switch (reg) {
    case kActss: return actss_ | (conversion_ ? kBusy : 0);
    case kRis: return ris_;
    case kIm: return im_;
    case kIsc: return ris_ & im_ & 0xF;  // the comparator interrupt (INRDC) is never raised
    case kOstat: return ostat_;
    case kEmux: return emux_;
    case kUstat: return ustat_;
    case kTssel: return tssel_;
    case kSspri: return sspri_;
    case kSpc: return spc_;
    case kSac: return sac_;
    case kDcisc: return 0;
    case kCtl: return ctl_;
    case kPp: return kPpValue;
    case kPc: return pc_;
    case kCc: return cc_;
    case kPssi:
    case kDcric: guest_error("read of write-only " + register_name(reg)); return 0;
    default: guest_error("read of unknown " + register_name(reg)); return 0;
  }
}

void Adc::write_register(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Picos now) {
  if (write_sequencer(reg, value, lanes)) return;
  if (reg >= kDcctlFirst && reg <= kDcctlLast) {
    auto& dcctl = dcctl_[(reg - kDcctlFirst) / 4];
    const std::uint32_t old = dcctl;
    dcctl = merge("DCCTL", old, value, lanes, 0x1F1F);
    unimplemented_if_newly_set(old, dcctl, "the digital comparators (DCCTLn)");
    return;
  }
  if (reg >= kDccmpFirst && reg <= kDccmpLast) {
    auto& dccmp = dccmp_[(reg - kDccmpFirst) / 4];
    dccmp = merge("DCCMP", dccmp, value, lanes, 0x0FFF0FFF);
    return;
  }
  switch (reg) {
    case kActss: write_actss(value); return;
    case kIm: {
      const std::uint32_t old = im_;
      im_ = merge("IM", old, value, lanes, 0x000F000F);
      unimplemented_if_newly_set(old, im_, "interrupt delivery (IM)");
      return;
    }
    case kIsc:
      if (reserved_bits(value, 0x000F000F)) guest_error("ISC: reserved bits written (" + hex(value) + ")");
      ris_ = write_one_to_clear(ris_, value, 0xF);
      return;
    case kOstat:
      if (reserved_bits(value, 0xF)) guest_error("OSTAT: reserved bits written (" + hex(value) + ")");
      ostat_ = write_one_to_clear(ostat_, value, ~0u);
      return;
    case kUstat:
      if (reserved_bits(value, 0xF)) guest_error("USTAT: reserved bits written (" + hex(value) + ")");
      ustat_ = write_one_to_clear(ustat_, value, ~0u);
      return;
    case kEmux: write_emux(merge("EMUX", emux_, value, lanes, 0xFFFF)); return;
    case kTssel: {
      const std::uint32_t old = tssel_;
      tssel_ = merge("TSSEL", old, value, lanes, 0x30303030);
      unimplemented_if_newly_set(old, tssel_, "PWM module 1 as trigger source (TSSEL)");
      return;
    }
    case kSspri: write_sspri(merge("SSPRI", sspri_, value, lanes, 0x3333)); return;
    case kSpc: {
      const std::uint32_t old = spc_;
      spc_ = merge("SPC", old, value, lanes, 0xF);
      unimplemented_if_newly_set(old, spc_, "sample phase delay (SPC)");
      return;
    }
    case kPssi: write_pssi(value, now); return;
    case kSac:
      sac_ = merge("SAC", sac_, value, lanes, 0x7);
      if (sac_ > kMaxAverageLog2) guest_error("SAC: reserved AVG code 7 (treated as x64)");
      return;
    case kDcisc:
      if (value & ~0xFFu) guest_error("DCISC: reserved bits written (" + hex(value) + ")");
      return;
    case kCtl: {
      const std::uint32_t old = ctl_;
      ctl_ = merge("CTL", old, value, lanes, 0x1);
      unimplemented_if_newly_set(old, ctl_, "the external voltage reference (CTL.VREF)");
      return;
    }
    case kPc:
      pc_ = merge("PC", pc_, value, lanes, 0xF);
      if (pc_ != 1 && pc_ != 3 && pc_ != 5 && pc_ != 7) {
        guest_error("PC: reserved sample rate code " + hex(pc_) +
                    " (treated as the next valid code, at most 7)");
      }
      return;
    case kCc:
      cc_ = merge("CC", cc_, value, lanes, 0xF);
      if (cc_ > 1) guest_error("CC: reserved clock source " + hex(cc_));
      return;
    case kDcric: return;  // resets comparator state, which is not modelled
    case kRis:
    case kPp: guest_error("write to read-only " + register_name(reg) + " ignored"); return;
    default: guest_error("write to unknown " + register_name(reg) + " ignored"); return;
  }
}

bool Adc::read_sequencer(std::uint32_t reg, std::uint32_t& value) {
  if (reg < kSequencerFirst || reg > kSequencerLast) return false;
  const int n = static_cast<int>((reg - kSequencerFirst) / 0x20);
  const Sequencer& ss = sequencers_[n];
  switch ((reg - kSequencerFirst) % 0x20) {
    case kMux: value = ss.mux; return true;
    case kSsctl: value = ss.ctl; return true;
    case kFifo: value = pop_fifo(n); return true;
    case kFstat: value = (n == kSs3 && fifo3_) ? kFull : kEmpty; return true;
    case kOp: value = ss.op; return true;
    case kDc: value = ss.dc; return true;
    default: return false;
  }
}

bool Adc::write_sequencer(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes) {
  if (reg < kSequencerFirst || reg > kSequencerLast) return false;
  const int n = static_cast<int>((reg - kSequencerFirst) / 0x20);
  Sequencer& ss = sequencers_[n];
  const SequencerMasks& masks = kSequencerMasks[n];
  const std::string name = register_name(reg);
  switch ((reg - kSequencerFirst) % 0x20) {
    case kMux:
      ss.mux = merge(name, ss.mux, value, lanes, masks.mux);
      if (n == kSs3 && ss.mux >= kChannels) {
        guest_error("SSMUX3: analog input " + std::to_string(ss.mux) + " does not exist");
      }
      return true;
    case kSsctl:
      ss.ctl = merge(name, ss.ctl, value, lanes, masks.ctl);
      if (n == kSs3) reported_missing_end_ = reported_differential_ = false;
      return true;
    case kOp:
      ss.op = merge(name, ss.op, value, lanes, masks.op);
      if (n == kSs3) reported_comparator_ = false;
      return true;
    case kDc: ss.dc = merge(name, ss.dc, value, lanes, masks.dc); return true;
    case kFifo:
    case kFstat: guest_error("write to read-only " + name + " ignored"); return true;
    default: return false;
  }
}

void Adc::write_actss(std::uint32_t value) {
  // BUSY is read-only; a read-modify-write that carries it back is harmless.
  if (value & ~(0xFu | kBusy)) guest_error("ACTSS: reserved bits written (" + hex(value) + ")");
  const std::uint32_t old = actss_;
  actss_ = value & 0xF;
  for (int n = 0; n < kSs3; ++n) {
    unimplemented_if_newly_set(
        old & (1u << n), actss_ & (1u << n),
        "sample sequencer " + std::to_string(n) + " (ACTSS.ASEN" + std::to_string(n) + ")");
  }
}

void Adc::write_emux(std::uint32_t value) {
  for (int n = 0; n < 4; ++n) {
    const std::uint32_t code = (value >> (4 * n)) & 0xF, old = (emux_ >> (4 * n)) & 0xF;
    if (code == old || code == 0) continue;
    if (!is_valid_trigger(code)) {
      guest_error("EMUX.EM" + std::to_string(n) + ": reserved trigger code " + hex(code));
    } else {
      log_.unimplemented("adc0", "trigger source " + hex(code) + " for sequencer " +
                                     std::to_string(n) + " (EMUX) is not modelled");
    }
  }
  emux_ = value;
}

void Adc::write_sspri(std::uint32_t value) {
  unsigned seen = 0;
  for (int n = 0; n < 4; ++n) seen |= 1u << ((value >> (4 * n)) & 3);
  if (seen != 0xF) guest_error("SSPRI: the four priorities must differ (" + hex(value) + ")");
  sspri_ = value;
}

void Adc::write_pssi(std::uint32_t value, Picos now) {
  constexpr std::uint32_t kWritable = kGsync | kSyncwait | 0xF;
  if (value & ~kWritable) guest_error("PSSI: reserved bits written (" + hex(value) + ")");
  if (value & (kGsync | kSyncwait)) {
    log_.unimplemented("adc0", "synchronised triggers (PSSI.GSYNC/SYNCWAIT) are not modelled");
    if (value & kSyncwait) return;  // the armed sequencers would wait for a GSYNC
  }
  for (int n = 0; n < kSs3; ++n) {
    if (value & (1u << n)) {
      log_.unimplemented("adc0", "trigger of sample sequencer " + std::to_string(n) + " ignored");
    }
  }
  if (value & kSs3Bit) trigger_ss3(now);
}

// ---------------------------------------------------------------------------------------------
// Sequencer 3

void Adc::trigger_ss3(Picos now) {
  if (!(actss_ & kSs3Bit)) {
    guest_error("PSSI.SS3 ignored: sequencer 3 is disabled (ACTSS.ASEN3=0)");
    return;
  }
  if ((emux_ >> 12) & 0xF) {
    guest_error("PSSI.SS3 ignored: EMUX.EM3 is not the processor trigger");
    return;
  }
  if (conversion_) {
    guest_error("PSSI.SS3 ignored: sequencer 3 is still converting");
    return;
  }
  const Sequencer& ss = sequencers_[kSs3];
  if (!(ss.ctl & kEnd0) && !reported_missing_end_) {
    guest_error("sequencer 3 runs without SSCTL3.END0 (it must be set for the last step)");
    reported_missing_end_ = true;
  }
  if ((ss.ctl & kD0) && !reported_differential_) {
    log_.unimplemented("adc0",
                       "differential sampling (SSCTL3.D0) is not modelled; sampled single-ended");
    reported_differential_ = true;
  }
  if ((ss.op & 1) && !reported_comparator_) {
    log_.unimplemented(
        "adc0",
        "SSOP3.S0DCOP: the digital comparators are not modelled; the result goes to the FIFO");
    reported_comparator_ = true;
  }
  const unsigned average_log2 = sac_ > kMaxAverageLog2 ? kMaxAverageLog2 : sac_;
  conversion_ = Conversion{.start = now,
                           .period = sample_period(),
                           .samples = 1u << average_log2,
                           .channel = static_cast<int>(ss.mux & 0xF),
                           .temperature = (ss.ctl & kTs0) != 0,
                           .interrupt = (ss.ctl & kIe0) != 0};
}

void Adc::advance_to(Picos now) {
  while (conversion_) {
    Conversion& c = *conversion_;
    while (c.taken < c.samples && c.sample_time(c.taken) <= now) {
      c.sum += take_sample(c.sample_time(c.taken));
      ++c.taken;
    }
    if (c.end() > now) return;
    finish_conversion();
  }
}

Picos Adc::next_event() const {
  if (!conversion_) return kNever;
  const Conversion& c = *conversion_;
  return c.taken < c.samples ? c.sample_time(c.taken) : c.end();
}

std::uint16_t Adc::take_sample(Picos when) const {
  const Conversion& c = *conversion_;
  if (c.temperature) return kTemperatureCode;
  if (c.channel >= kChannels || !input_) return 0;
  return volts_to_code(input_(c.channel, when));
}

void Adc::finish_conversion() {
  const Conversion& c = *conversion_;
  const auto result = static_cast<std::uint16_t>((c.sum + c.samples / 2) / c.samples);
  if (fifo3_) {
    ostat_ |= kSs3Bit;  // the newest result is dropped
  } else {
    fifo3_ = result;
  }
  if (c.interrupt) ris_ |= kSs3Bit;
  conversion_.reset();
}

std::uint32_t Adc::pop_fifo(int sequencer) {
  if (sequencer == kSs3 && fifo3_) {
    const std::uint16_t result = *fifo3_;
    fifo3_.reset();
    return result;
  }
  ustat_ |= 1u << sequencer;
  return 0;
}

Picos Adc::sample_period() const {
  // SR 1, 3, 5, 7 = 125, 250, 500, 1000 ksps; a reserved even code behaves as the next odd one.
  const std::uint32_t code = (pc_ | 1) > 7 ? 7 : (pc_ | 1);
  const std::uint64_t samples_per_second = 125'000ull << (code / 2);
  return kPicosPerSecond / samples_per_second;
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::uint32_t Adc::merge(const std::string& name, std::uint32_t old, std::uint32_t value,
                         std::uint32_t lanes, std::uint32_t writable) {
  if (reserved_bits(value, writable))
    guest_error(name + ": reserved bits written (" + hex(reserved_bits(value, writable)) + ")");
  return (old & ~lanes) | (value & lanes & writable);
}

void Adc::unimplemented_if_newly_set(std::uint32_t old_value, std::uint32_t new_value,
                                     const std::string& what) {
  if (new_value & ~old_value) log_.unimplemented("adc0", what + " is not modelled");
}

void Adc::guest_error(const std::string& message) { log_.guest_error("adc0", message); }

}  // namespace boardsim
