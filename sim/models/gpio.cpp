#include "models/gpio.h"
#include "bus/hex.h"

#include <cstdio>
#include <stdexcept>

namespace boardsim {
namespace {

constexpr std::uint32_t kDataWindowEnd = 0x3FC;
constexpr std::uint32_t kDir = 0x400;
constexpr std::uint32_t kIs = 0x404;
constexpr std::uint32_t kIbe = 0x408;
constexpr std::uint32_t kIev = 0x40C;
constexpr std::uint32_t kIm = 0x410;
constexpr std::uint32_t kRis = 0x414;
constexpr std::uint32_t kMis = 0x418;
constexpr std::uint32_t kIcr = 0x41C;
constexpr std::uint32_t kAfsel = 0x420;
constexpr std::uint32_t kDr2r = 0x500;
constexpr std::uint32_t kDr4r = 0x504;
constexpr std::uint32_t kDr8r = 0x508;
constexpr std::uint32_t kOdr = 0x50C;
constexpr std::uint32_t kPur = 0x510;
constexpr std::uint32_t kPdr = 0x514;
constexpr std::uint32_t kSlr = 0x518;
constexpr std::uint32_t kDen = 0x51C;
constexpr std::uint32_t kLock = 0x520;
constexpr std::uint32_t kCr = 0x524;
constexpr std::uint32_t kAmsel = 0x528;
constexpr std::uint32_t kPctl = 0x52C;
constexpr std::uint32_t kAdcCtl = 0x530;
constexpr std::uint32_t kDmaCtl = 0x534;
constexpr std::uint32_t kIdFirst = 0xFD0;

constexpr std::uint32_t kUnlockKey = 0x4C4F434B;

// PeriphID4-7, PeriphID0-3, PCellID0-3 (0xFD0-0xFFC).
constexpr std::array<std::uint32_t, 12> kIdValues = {0x00, 0x00, 0x00, 0x00, 0x61, 0x00,
                                                     0x18, 0x01, 0x0D, 0xF0, 0x05, 0xB1};

struct PortTraits {
  char letter;
  std::uint32_t pctl_reset;
  std::uint8_t protected_pins;
  std::uint8_t jtag_pins;  // committed to their alternate function at reset
};
constexpr PortTraits kPorts[] = {
    {'A', 0x00222211, 0x00, 0x00}, {'B', 0x00003300, 0x00, 0x00}, {'C', 0x00001111, 0x0F, 0x0F},
    {'D', 0x00000000, 0x80, 0x00}, {'E', 0x00000000, 0x00, 0x00}, {'F', 0x00000000, 0x01, 0x00},
};


const PortTraits& traits_of(char letter) {
  for (const PortTraits& p : kPorts) {
    if (p.letter == letter) return p;
  }
  throw std::invalid_argument(std::string("no GPIO port ") + letter + " on this part");
}




}  // namespace

GpioPort::GpioPort(char letter, SimLog& log, PinSink& pins)
    : letter_(letter),
      name_(std::string("gpio") + letter),
      log_(log),
      pins_(pins),
      protected_pins_(traits_of(letter).protected_pins) {
  const PortTraits& t = traits_of(letter);
  pctl_ = t.pctl_reset;
  afsel_ = den_ = pur_ = t.jtag_pins;
  cr_ = static_cast<std::uint8_t>(~t.protected_pins);
  for (std::size_t s = 0; s < kSignals; ++s) {
    signal_levels_[s] = idles_high(static_cast<Signal>(s));
  }
  for (int pin = 0; pin < 8; ++pin) {
    if (driven_level(pin)) pin_levels_ |= 1u << pin;
  }
  update_followers();
}

bool GpioPort::pin_level(int pin) const { return (pin_levels_ >> pin) & 1; }

void GpioPort::unimplemented_once(const std::string& feature) {
  reported_unimplemented_.unimplemented(log_, name_, feature);
}

// --- Pins -----------------------------------------------------------------------------------

bool GpioPort::board_level(int pin) const { return letter_ == 'A' && pin == 1; }

std::optional<Signal> GpioPort::routed_signal(int pin) const {
  const std::uint32_t code = (pctl_ >> (4 * pin)) & 0xF;
  for (const PinRoute& r : kPinRoutes) {
    if (r.port == letter_ && r.pin == pin && r.code == code) return r.signal;
  }
  return std::nullopt;
}

bool GpioPort::driven_level(int pin) const {
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << pin);
  if (!(den_ & bit)) return board_level(pin);
  if (afsel_ & bit) {
    const auto s = routed_signal(pin);
    return s ? signal_levels_[static_cast<std::size_t>(*s)] : board_level(pin);
  }
  if (!(dir_ & bit)) return board_level(pin);
  const bool drive = data_ & bit;
  if (drive && (odr_ & bit)) return board_level(pin);  // open drain releases the line
  return drive;
}

void GpioPort::update_pins(Picos now) {
  for (int pin = 0; pin < 8; ++pin) {
    const bool level = driven_level(pin);
    if (level == pin_level(pin)) continue;
    pin_levels_ ^= static_cast<std::uint8_t>(1u << pin);
    pins_.pin_changed(letter_, pin, level, now);
  }
}

void GpioPort::update_followers() {
  followers_.fill(0);
  for (int pin = 0; pin < 8; ++pin) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << pin);
    if (!(den_ & afsel_ & bit)) continue;
    if (const auto s = routed_signal(pin)) followers_[static_cast<std::size_t>(*s)] |= bit;
  }
}

// Only the pins that carry the signal can change.
void GpioPort::signal_changed(SignalId s, bool level, Picos when) {
  if (s >= kSignals) return;
  const std::size_t index = s;
  signal_levels_[index] = level;
  const std::uint8_t changed = followers_[index] & (level ? ~pin_levels_ : pin_levels_);
  if (!changed) return;
  for (int pin = 0; pin < 8; ++pin) {
    if (!((changed >> pin) & 1)) continue;
    pin_levels_ ^= static_cast<std::uint8_t>(1u << pin);
    pins_.pin_changed(letter_, pin, level, when);
  }
}

void GpioPort::signal_wave(SignalId s, const PeriodicWave& wave) {
  if (s >= kSignals) return;
  const std::size_t index = s;
  waves_[index] = wave;
  wave_signals_ |= std::uint64_t{1} << index;
  for (int pin = 0; pin < 8; ++pin) {
    if ((followers_[index] >> pin) & 1) pins_.pin_wave(letter_, pin, wave);
  }
}

void GpioPort::signal_wave_end(SignalId s, Picos end) {
  if (s >= kSignals) return;
  const std::size_t index = s;
  if (!waves_[index]) return;
  const bool level = waves_[index]->level_at(end);
  waves_[index].reset();
  wave_signals_ &= ~(std::uint64_t{1} << index);
  signal_levels_[index] = level;
  for (int pin = 0; pin < 8; ++pin) {
    if (!((followers_[index] >> pin) & 1)) continue;
    pins_.pin_wave_end(letter_, pin, end);
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << pin);
    pin_levels_ = static_cast<std::uint8_t>(level ? pin_levels_ | bit : pin_levels_ & ~bit);
  }
}

std::uint8_t GpioPort::data_readback() const {
  const std::uint8_t outputs = dir_ & static_cast<std::uint8_t>(~afsel_);
  return den_ & ((data_ & outputs) | (pin_levels_ & static_cast<std::uint8_t>(~outputs)));
}

// --- Register access ------------------------------------------------------------------------

std::optional<std::uint32_t> GpioPort::peek(std::uint32_t offset) const {
  if (offset <= kDataWindowEnd) return data_readback() & ((offset >> 2) & 0xFF);
  if (offset >= kIdFirst && offset <= 0xFFC) return kIdValues[(offset - kIdFirst) / 4];
  switch (offset) {
    case kDir: return dir_;
    case kIs: return is_;
    case kIbe: return ibe_;
    case kIev: return iev_;
    case kIm: return im_;
    case kRis: return 0u;
    case kMis: return 0u;
    case kIcr: return 0u;
    case kAfsel: return afsel_;
    case kDr2r: return dr2r_;
    case kDr4r: return dr4r_;
    case kDr8r: return dr8r_;
    case kOdr: return odr_;
    case kPur: return pur_;
    case kPdr: return pdr_;
    case kSlr: return slr_;
    case kDen: return den_;
    case kLock: return locked_ ? 1u : 0u;
    case kCr: return cr_;
    case kAmsel: return amsel_;
    case kPctl: return pctl_;
    case kAdcCtl: return adcctl_;
    case kDmaCtl: return dmactl_;
    default: return std::nullopt;
  }
}

bool GpioPort::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  if (wave_signals_ && settle_waves_) settle_waves_(now);
  value = 0;
  if (offset % size != 0) {
    guest("misaligned " + std::to_string(size) + "-byte read at " + hex(offset) + " ignored");
    return true;
  }
  const std::uint32_t word_offset = offset & ~3u;
  const auto word = peek(word_offset);
  if (!word) {
    guest("read of reserved offset " + hex(offset) + " (reads 0)");
    return true;
  }
  if (word_offset == kIcr) guest("read of write-only ICR (reads 0)");
  const std::uint32_t lanes = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  value = (*word >> (8 * (offset & 3))) & lanes;
  return true;
}

bool GpioPort::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  if (wave_signals_ && settle_waves_) settle_waves_(now);
  if (offset % size != 0) {
    guest("misaligned " + std::to_string(size) + "-byte write at " + hex(offset) + " ignored");
    return true;
  }
  const std::uint32_t word_offset = offset & ~3u;
  const auto current = peek(word_offset);
  if (!current) {
    guest("write of " + hex(value) + " to reserved offset " + hex(offset) + " ignored");
    return true;
  }
  if (size != 4) {
    // The other bytes keep what they read; for the DATA window only the low byte carries pins.
    const unsigned shift = 8 * (offset & 3);
    const std::uint32_t lanes = ((1u << (8 * size)) - 1) << shift;
    const std::uint32_t kept = word_offset <= kDataWindowEnd ? 0 : *current & ~lanes;
    value = kept | ((value << shift) & lanes);
  }
  write_word(word_offset, value);
  update_followers();
  update_pins(now);
  return true;
}

void GpioPort::write_word(std::uint32_t offset, std::uint32_t value) {
  if (offset == kRis || offset == kMis || offset >= kIdFirst) {
    guest("write to read-only register at " + hex(offset) + " ignored");
    return;
  }
  if (offset == kPctl) {
    pctl_ = value;
    return;
  }
  if (offset == kLock) {
    locked_ = value != kUnlockKey;
    return;
  }
  if (value & ~0xFFu) {
    guest("write " + hex(value) + " to " + hex(offset) + " sets reserved bits 31:8 (dropped)");
  }
  const auto pins = static_cast<std::uint8_t>(value);
  if (offset <= kDataWindowEnd) {
    const auto mask = static_cast<std::uint8_t>(offset >> 2);
    data_ = static_cast<std::uint8_t>((data_ & ~mask) | (pins & mask));
    return;
  }
  write_pin_register(offset, pins);
}

void GpioPort::write_pin_register(std::uint32_t offset, std::uint8_t pins) {
  const auto clear = [pins](std::uint8_t& reg) { reg = static_cast<std::uint8_t>(reg & ~pins); };
  switch (offset) {
    case kDir: dir_ = pins; return;
    case kIs: is_ = pins; return;
    case kIbe: ibe_ = pins; return;
    case kIev: iev_ = pins; return;
    case kIm:
      im_ = pins;
      if (im_) unimplemented_once("GPIO interrupts (IM set): never detected or raised");
      return;
    case kIcr: return;  // no edge flag is ever raised, so nothing to clear
    case kAfsel: afsel_ = committed("AFSEL", afsel_, pins); return;
    case kDr2r:
      dr2r_ = pins;
      clear(dr4r_);
      clear(dr8r_);
      return;
    case kDr4r:
      dr4r_ = pins;
      clear(dr2r_);
      clear(dr8r_);
      return;
    case kDr8r:
      dr8r_ = pins;
      clear(dr2r_);
      clear(dr4r_);
      return;
    case kOdr: odr_ = pins; return;
    case kPur:
      pur_ = committed("PUR", pur_, pins);
      pdr_ = static_cast<std::uint8_t>(pdr_ & ~(pur_ & pins));
      return;
    case kPdr:
      pdr_ = committed("PDR", pdr_, pins);
      pur_ = static_cast<std::uint8_t>(pur_ & ~(pdr_ & pins));
      return;
    case kSlr: slr_ = pins; return;
    case kDen: den_ = committed("DEN", den_, pins); return;
    case kCr: write_cr(pins); return;
    case kAmsel: amsel_ = pins; return;
    case kAdcCtl:
      adcctl_ = pins;
      if (adcctl_) unimplemented_once("ADC trigger from pin edges (ADCCTL): stored only");
      return;
    case kDmaCtl:
      dmactl_ = pins;
      if (dmactl_) unimplemented_once("DMA trigger from pin edges (DMACTL): stored only");
      return;
    default: return;
  }
}

// Applies a write to a CR-gated register: bits of uncommitted pins keep their value.
std::uint8_t GpioPort::committed(std::string_view reg, std::uint8_t old_value, std::uint8_t value) {
  const auto dropped = static_cast<std::uint8_t>((old_value ^ value) & ~cr_);
  if (dropped) {
    guest(std::string(reg) + " change on uncommitted pins " + hex(dropped) + " dropped (CR " +
          hex(cr_) + ")");
  }
  return static_cast<std::uint8_t>((old_value & ~cr_) | (value & cr_));
}

void GpioPort::write_cr(std::uint32_t value) {
  if (locked_) {
    guest("CR write " + hex(value) + " while locked ignored");
    return;
  }
  const auto hardwired = static_cast<std::uint8_t>(~protected_pins_);
  if (~value & hardwired) {
    guest("CR write " + hex(value) + " clears hardwired bits " + hex(~value & hardwired) +
          " (they stay 1)");
  }
  cr_ = static_cast<std::uint8_t>(hardwired | (value & protected_pins_));
}

}  // namespace boardsim
