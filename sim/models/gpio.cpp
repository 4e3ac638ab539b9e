#include "models/gpio.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "bus/byte_lanes.h"
#include "bus/hex.h"

namespace boardsim {
namespace {

constexpr std::uint32_t kData = 0x3FC;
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

constexpr std::uint32_t kUnlockKey = 0x4C4F434B;

// PeriphID4-7, PeriphID0-3, PCellID0-3 (0xFD0-0xFFC).
struct IdRegister {
  std::uint32_t offset;
  const char* name;
  const char* field;
  std::uint32_t value;
};
constexpr IdRegister kIds[] = {
    {0xFD0, "PeriphID4", "PID4", 0x00}, {0xFD4, "PeriphID5", "PID5", 0x00}, {0xFD8, "PeriphID6", "PID6", 0x00},
    {0xFDC, "PeriphID7", "PID7", 0x00}, {0xFE0, "PeriphID0", "PID0", 0x61}, {0xFE4, "PeriphID1", "PID1", 0x00},
    {0xFE8, "PeriphID2", "PID2", 0x18}, {0xFEC, "PeriphID3", "PID3", 0x01}, {0xFF0, "PCellID0", "CID0", 0x0D},
    {0xFF4, "PCellID1", "CID1", 0xF0},  {0xFF8, "PCellID2", "CID2", 0x05},  {0xFFC, "PCellID3", "CID3", 0xB1},
};

struct PortTraits {
  char letter;
  std::uint8_t present;         // pins of the package
  std::uint8_t protected_pins;  // behind the commit register
  std::uint8_t jtag_pins;       // committed to their alternate function at reset
  std::uint32_t pctl_reset;
};
constexpr PortTraits kPorts[] = {
    {'A', 0xFF, 0x00, 0x00, 0x00222211}, {'B', 0xFF, 0x00, 0x00, 0x00003300},
    {'C', 0xFF, 0x0F, 0x0F, 0x00001111}, {'D', 0xFF, 0x80, 0x00, 0x00000000},
    {'E', 0x3F, 0x00, 0x00, 0x00000000}, {'F', 0x1F, 0x01, 0x00, 0x00000000},
};

const PortTraits& traits_of(char letter) {
  for (const PortTraits& p : kPorts) {
    if (p.letter == letter) return p;
  }
  throw std::invalid_argument(std::string("no GPIO port ") + letter + " on this part");
}

// The wave `w` as seen from `now` on: the same edges, restarted at its first edge after `now`
// (a pin that starts carrying a running wave must not be handed edges from before).
PeriodicWave from_next_edge(const PeriodicWave& w, Picos now) {
  if (now < w.start) return w;
  const std::uint64_t k = w.edges_until(now);
  const unsigned j = static_cast<unsigned>(k % w.count);
  PeriodicWave r = w;
  r.start = w.edge_time(k);
  r.initial = w.level_at(now);
  for (unsigned i = 0; i < w.count; ++i) {
    const unsigned idx = (j + i) % w.count;
    r.offsets[i] = w.offsets[idx] + (idx < j ? w.period : 0) - w.offsets[j];
  }
  return r;
}

std::string pin_name(char letter, int pin) { return std::string("P") + letter + std::to_string(pin); }

}  // namespace

GpioPort::GpioPort(char letter, SimLog& log, PinSink& pins)
    : RegisterModel(std::string("gpio") + letter, log),
      letter_(letter),
      pins_(pins),
      present_(traits_of(letter).present),
      protected_(traits_of(letter).protected_pins) {
  for (SignalId s = 0; s < kSignalCount; ++s) signal_levels_[s] = idles_high(static_cast<Signal>(s));
  declare_registers();
  for (std::uint32_t offset = kDir; offset < kDmaCtl + 4; offset += 4)
    by_offset_[(offset - kDir) / 4] = regs_.find(offset);
  update_followers();
  for (int pin = 0; pin < 8; ++pin) {
    if (!((present_ >> pin) & 1)) continue;
    const Resolved r = resolve(pin, 0);
    const bool level = r.level;
    pads_[static_cast<std::size_t>(pin)] = r.pad;
    if (level) levels_ |= static_cast<std::uint8_t>(1u << pin);
    seen_before_[static_cast<std::size_t>(pin)] = level && ((reg(kDen) >> pin) & 1);
  }
}

// --- Registers ------------------------------------------------------------------------------

// A register with one bit per pin of the package.
void GpioPort::declare_pin_register(std::uint32_t offset, std::string name, std::uint32_t reset) {
  const unsigned high = static_cast<unsigned>(std::bit_width(present_)) - 1;
  regs_.define(offset, std::move(name), reset).field("PINS", high, 0, Access::ReadWrite);
}

// AFSEL, PUR, PDR, DEN: bits of uncommitted pins keep their value. `exclusive_with`: the register
// whose bit a 1 written here clears (PUR/PDR).
void GpioPort::declare_committed(std::uint32_t offset, std::string name, std::uint32_t reset,
                                 std::uint32_t exclusive_with) {
  declare_pin_register(offset, name, reset);
  regs_.at(offset).on_write([this, offset, name, exclusive_with](std::uint32_t old, std::uint32_t, std::uint32_t,
                                                                  Picos now) {
    Register& self = regs_.at(offset);
    const std::uint32_t cr = reg(kCr);
    const std::uint32_t dropped = (old ^ self.value()) & ~cr & present_;
    if (dropped)
      regs_.guest_error(name + " change on uncommitted pins " + hex(dropped) + " ignored (CR " + hex(cr) + ")");
    self.set((self.value() & cr) | (old & ~cr));
    if (exclusive_with) {
      Register& other = regs_.at(exclusive_with);
      other.set(other.value() & ~(self.value() & ~old));
    }
    update_followers();
    update_pins(now);
  });
}

void GpioPort::declare_registers() {
  const PortTraits& t = traits_of(letter_);
  const auto pins_changed = [this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { update_pins(now); };

  // DATA: the whole window is served in read()/write(); this is its all-pins word.
  data_ = &regs_.define(kData, "DATA", 0).field("PINS", 7, 0, Access::ReadWrite);
  data_->on_read([this](Picos now) { return static_cast<std::uint32_t>(data_readback(now)); });
  declare_pin_register(kDir, "DIR", 0);
  regs_.at(kDir).on_write(pins_changed);
  declare_interrupt_registers();
  declare_committed(kAfsel, "AFSEL", t.jtag_pins);

  // Drive strength: a 1 written in one of the three clears the pin in the other two.
  constexpr std::uint32_t kDrive[] = {kDr2r, kDr4r, kDr8r};
  const char* drive_names[] = {"DR2R", "DR4R", "DR8R"};
  for (unsigned i = 0; i < 3; ++i) {
    declare_pin_register(kDrive[i], drive_names[i], i == 0 ? 0xFF : 0);
    regs_.at(kDrive[i]).on_write([this, i, kDrive](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
      const std::uint32_t set = written & lanes & present_;
      for (unsigned k = 0; k < 3; ++k)
        if (k != i) regs_.at(kDrive[k]).set(reg(kDrive[k]) & ~set);
    });
  }
  declare_pin_register(kOdr, "ODR", 0);
  regs_.at(kOdr).on_write(pins_changed);
  declare_committed(kPur, "PUR", t.jtag_pins, kPdr);
  declare_committed(kPdr, "PDR", 0, kPur);
  declare_pin_register(kSlr, "SLR", 0);
  declare_committed(kDen, "DEN", t.jtag_pins);

  regs_.define(kLock, "LOCK", 1)
      .field("LOCK", 31, 0, Access::ReadWrite)
      .on_read([this](Picos) { return locked_ ? 1u : 0u; })
      .on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) { locked_ = reg(kLock) != kUnlockKey; });
  // CR: the protected pins' bits are writable while unlocked; every other bit reads 1.
  // Every other bit is hard-wired to 1; firmware commonly writes CR on every port (`CR = 0xFF`
  // after the key), which the chip ignores: so does the model, on ports without protected pins too.
  Register& cr = regs_.define(kCr, "CR", 0xFFu & ~protected_).writes_ignored();
  for (int pin = 0; pin < 8; ++pin)
    cr.flag("CR" + std::to_string(pin), static_cast<unsigned>(pin),
            ((protected_ >> pin) & 1) ? Access::ReadWrite : Access::ReadOnly);
  cr.on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos) {
    if (!locked_) return;
    Register& self = regs_.at(kCr);
    if ((old ^ self.value()) & protected_)
      regs_.guest_error("CR write " + hex(self.value()) + " while locked ignored (write the key to LOCK first)");
    self.set(old);
  });
  declare_pin_register(kAmsel, "AMSEL", 0);

  Register& pctl = regs_.define(kPctl, "PCTL", t.pctl_reset);
  for (int pin = 0; pin < 8; ++pin) {
    if (!((present_ >> pin) & 1)) continue;
    const auto low = static_cast<unsigned>(4 * pin);
    pctl.field("PMC" + std::to_string(pin), low + 3, low, Access::ReadWrite);
  }
  pctl.on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
    update_followers();
    update_pins(now);
  });
  const unsigned high = static_cast<unsigned>(std::bit_width(present_)) - 1;
  regs_.define(kAdcCtl, "ADCCTL", 0).field("PINS", high, 0, Access::ReadWrite);
  regs_.define(kDmaCtl, "DMACTL", 0).field("PINS", high, 0, Access::Unmodelled);
  for (const IdRegister& id : kIds) regs_.define(id.offset, id.name, id.value).field(id.field, 7, 0, Access::ReadOnly);
}

void GpioPort::declare_interrupt_registers() {
  const auto sense_changed = [this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
    update_level_flags(now);
    update_irq(now);
  };
  declare_pin_register(kIs, "IS", 0);
  regs_.at(kIs).on_write(sense_changed);
  declare_pin_register(kIbe, "IBE", 0);
  regs_.at(kIbe).on_write(sense_changed);
  declare_pin_register(kIev, "IEV", 0);
  regs_.at(kIev).on_write(sense_changed);
  declare_pin_register(kIm, "IM", 0);
  regs_.at(kIm).on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
    update_irq(now);
    if (interest_listener_) interest_listener_();
  });
  const unsigned high = static_cast<unsigned>(std::bit_width(present_)) - 1;
  ris_ = &regs_.define(kRis, "RIS", 0).field("PINS", high, 0, Access::ReadOnly);
  regs_.define(kMis, "MIS", 0).field("PINS", high, 0, Access::ReadOnly).on_read([this](Picos) {
    return ris_->value() & reg(kIm);
  });
  // ICR takes all eight bits: clearing absent pins is harmless.
  regs_.define(kIcr, "ICR", 0)
      .field("PINS", 7, 0, Access::WriteOnly)
      .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos now) {
        ris_->set(ris_->value() & ~(written & lanes & ~reg(kIs)));
        update_level_flags(now);
        update_irq(now);
      });
}

bool GpioPort::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  catch_up(now);
  const auto lanes = byte_lanes(offset, size);
  if (!lanes || lanes->reg > kData) return regs_.read(offset, size, now, value);
  value = lanes->extract(data_readback(now) & ((lanes->reg >> 2) & 0xFF));
  return true;
}

bool GpioPort::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  catch_up(now);
  const auto lanes = byte_lanes(offset, size);
  if (!lanes || lanes->reg > kData) return regs_.write(offset, size, value, now);
  // The masked window: only the pins of the address's mask change; only the low byte has pins.
  const std::uint32_t mask = (lanes->reg >> 2) & lanes->mask & 0xFF;
  data_->set((data_->value() & ~mask) | (lanes->place(value) & mask));
  update_pins(now);
  return true;
}

// --- Pins -----------------------------------------------------------------------------------

std::optional<Signal> GpioPort::routed_signal(int pin) const {
  const std::uint32_t code = (reg(kPctl) >> (4 * pin)) & 0xF;
  for (const PinRoute& r : kPinRoutes) {
    if (r.port == letter_ && r.pin == pin && r.code == code) return r.signal;
  }
  return std::nullopt;
}

// Called at every write of DEN, AFSEL or PCTL: each pin's function (its signal with DEN and
// AFSEL set) is kept for the pin updates, which run at every change.
void GpioPort::update_followers() {
  followers_.fill(0);
  ccp_pins_ = 0;
  uart_rx_pins_ = 0;
  for (int pin = 0; pin < 8; ++pin) {
    const auto bit = static_cast<std::uint8_t>(1u << pin);
    auto& function = functions_[static_cast<std::size_t>(pin)];
    function = (reg(kDen) & reg(kAfsel) & bit) ? routed_signal(pin) : std::nullopt;
    if (function) followers_[signal_id(*function)] |= bit;
    if (function && is_ccp(*function)) ccp_pins_ |= bit;
    if (function && is_uart_rx(*function)) uart_rx_pins_ |= bit;
  }
  if (interest_listener_) interest_listener_();
}

bool GpioPort::edges_may_interrupt() const { return reg(kIm) != 0 || ccp_pins_ != 0; }

GpioPort::Resolved GpioPort::resolve(int pin, Picos now) {
  const std::uint32_t bit = 1u << pin;
  bool port_drives = false;
  bool port_level = false;
  const char* port_driver = "";  // named only in a contention line
  std::optional<SignalId> wave;
  if (reg(kDen) & bit) {
    if (reg(kAfsel) & bit) {
      const auto& s = functions_[static_cast<std::size_t>(pin)];
      if (s && !is_input_function(*s)) {
        const SignalId id = signal_id(*s);
        port_drives = true;
        port_level = waves_[id] ? waves_[id]->level_at(now) : signal_levels_[id];
        if (waves_[id]) wave = id;
        port_driver = signal_label(*s);
      }
    } else if (reg(kDir) & bit) {
      port_drives = true;
      port_level = (data_->value() & bit) != 0;
      port_driver = "the port's output";
    }
    if (port_drives && !wave && port_level && (reg(kOdr) & bit)) port_drives = false;  // open drain
  }
  const Pad pad = port_drives        ? (port_level ? Pad::High : Pad::Low)
                  : reg(kPur) & bit ? Pad::PullUp
                  : reg(kPdr) & bit ? Pad::PullDown
                                    : Pad::None;
  const Outside& out = outside_[static_cast<std::size_t>(pin)];
  if (out.driving && !out.weak) {
    if (port_drives && (wave || port_level != out.level) && !out.quiet) {
      log_contention(pin, port_level, out.level, port_driver);
    } else {
      contended_ &= static_cast<std::uint8_t>(~bit);
    }
    return {out.level, std::nullopt, pad};
  }
  contended_ &= static_cast<std::uint8_t>(~bit);
  if (port_drives) return {port_level, wave, pad};
  if (out.driving) return {out.level, std::nullopt, pad};  // weak: a resistor outside
  if (reg(kPur) & bit) return {true, std::nullopt, pad};
  if (reg(kPdr) & bit) return {false, std::nullopt, pad};
  const bool board_pull = letter_ == 'A' && pin == 1;  // the debug interface's UART input
  return {board_pull, std::nullopt, pad};
}

void GpioPort::log_contention(int pin, bool port_level, bool outside_level, const char* port_driver) {
  const auto bit = static_cast<std::uint8_t>(1u << pin);
  if (contended_ & bit) return;
  contended_ |= bit;
  const auto level = [](bool l) { return l ? "high" : "low"; };
  regs_.guest_error(pin_name(letter_, pin) + " driven " + level(port_level) + " by " + port_driver + " and " +
                    level(outside_level) + " by " + outside_[static_cast<std::size_t>(pin)].by +
                    ": contention (the pin takes " + outside_[static_cast<std::size_t>(pin)].by + "'s level)");
}

// Resolves every pin at `now`. A pad listener that drives a pin of this port from outside in answer
// only marks the update for another pass (bounded: an outside driver does not change a pad).
// `pins`: the pins whose drivers may have changed (a signal's edge changes its followers only;
// every other pin resolves as before). A further pass, after a listener drove a pin, takes all.
void GpioPort::update_pins(Picos now, std::uint8_t pins) {
  if (updating_) {
    update_again_ = true;
    return;
  }
  updating_ = true;
  update_again_ = false;
  update_pins_once(now, pins);
  finish_update(now);
}

// The passes after the first, while a pad listener drove a pin of this port during the last.
void GpioPort::finish_update(Picos now) {
  constexpr int kPasses = 4;
  for (int pass = 1; update_again_ && pass < kPasses; ++pass) {
    update_again_ = false;
    update_pins_once(now, 0xFF);
  }
  updating_ = false;
}

void GpioPort::update_pins_once(Picos now, std::uint8_t pins) {
  for (int pin = 0; pin < 8; ++pin) {
    if (!((present_ & pins) >> pin & 1)) continue;
    const Resolved r = resolve(pin, now);
    auto& carried = pin_wave_[static_cast<std::size_t>(pin)];
    if (carried && r.wave == carried) continue;
    if (carried) {  // the pin leaves the wave, which goes on for the signal's other pins
      const bool level = waves_[*carried]->level_at(now);
      pins_.pin_wave_end(letter_, pin, now);
      levels_ = static_cast<std::uint8_t>(level ? levels_ | (1u << pin) : levels_ & ~(1u << pin));
      seen_before_[static_cast<std::size_t>(pin)] = level;  // the edges so far latched in catch_up
      set_carried(pin, std::nullopt);
    }
    set_static_level(pin, r.level, now);
    if (r.wave) {
      pins_.pin_wave(letter_, pin, from_next_edge(*waves_[*r.wave], now));
      set_carried(pin, r.wave);
    }
    set_pad(pin, r.pad, now);
    if (input_listener_) {
      const auto& s = functions_[static_cast<std::size_t>(pin)];
      const bool input = s && is_input_function(*s);
      report_input(pin, input ? s : std::nullopt, input_level(pin, *s, r.level), now);
    }
  }
}

// A CCP pin its timer has not driven, or a UART's receive input.
bool GpioPort::is_input_function(Signal s) const {
  return is_uart_rx(s) || (is_ccp(s) && !signal_driven_[signal_id(s)]);
}

// What the function's input sees: the pin's level; a UART's receive input on a pin that nothing
// drives and no pull holds sees its line idle (high), so an unconnected RX pin receives nothing.
bool GpioPort::input_level(int pin, std::optional<Signal> function, bool level) const {
  if (!function || !is_uart_rx(*function)) return level;
  const std::uint32_t bit = 1u << pin;
  const bool held = outside_[static_cast<std::size_t>(pin)].driving || ((reg(kPur) | reg(kPdr)) & bit);
  return held ? level : true;
}

void GpioPort::report_input(int pin, std::optional<Signal> function, bool level, Picos now) {
  InputSeen& seen = inputs_[static_cast<std::size_t>(pin)];
  if (seen.function == function && (!function || seen.level == level)) return;
  const std::optional<Signal> left = seen.function;
  seen = {function, level};
  // A UART's receive input left by its pin sees its line idle again.
  if (left && left != function && is_uart_rx(*left)) input_listener_(*left, true, now);
  if (function) input_listener_(*function, level, now);
}

void GpioPort::set_pad(int pin, Pad pad, Picos now) {
  Pad& current = pads_[static_cast<std::size_t>(pin)];
  if (current == pad) return;
  current = pad;
  if (pad_listener_) pad_listener_(letter_, pin, pad, now);
}

// The pin holds `level` from `now` on: reported if it changed, and seen by the interrupt logic.
void GpioPort::set_static_level(int pin, bool level, Picos now) {
  const bool before = pin_level(pin);
  if (level != before) {
    levels_ ^= static_cast<std::uint8_t>(1u << pin);
    pins_.pin_changed(letter_, pin, level, now);
  }
  // What the interrupt logic saw is the level with DEN=1, 0 without.
  const bool den = (reg(kDen) >> pin) & 1;
  const bool seen_after = den && level;
  const bool seen_before = seen_before_[static_cast<std::size_t>(pin)];
  seen_before_[static_cast<std::size_t>(pin)] = seen_after;
  pin_seen(pin, seen_before, seen_after, now);
}

bool GpioPort::level_at(int pin, Picos now) const {
  if (pin < 0 || pin > 7) return false;
  if (const auto& w = pin_wave_[static_cast<std::size_t>(pin)]) return waves_[*w]->level_at(now);
  return pin_level(pin);
}

std::uint8_t GpioPort::data_readback(Picos now) const {
  const std::uint32_t outputs = reg(kDir) & ~reg(kAfsel);
  std::uint32_t levels = 0;
  for (int pin = 0; pin < 8; ++pin)
    if (level_at(pin, now)) levels |= 1u << pin;
  return static_cast<std::uint8_t>(reg(kDen) & ((data_->value() & outputs) | (levels & ~outputs)));
}

void GpioPort::drive_pin(int pin, bool level, std::string by, Picos now, Strength strength) {
  if (pin < 0 || pin > 7 || !((present_ >> pin) & 1)) return;
  catch_up(now);
  outside_[static_cast<std::size_t>(pin)] =
      Outside{true, level, strength == Strength::Weak, strength == Strength::Wired, std::move(by)};
  update_pins(now);
}

void GpioPort::release_pin(int pin, Picos now) {
  if (pin < 0 || pin > 7) return;
  catch_up(now);
  outside_[static_cast<std::size_t>(pin)].driving = false;
  update_pins(now);
}

// --- Signals --------------------------------------------------------------------------------

void GpioPort::signal_changed(SignalId s, bool level, Picos when) {
  if (s >= kSignalCount) return;
  catch_up(when);
  signal_levels_[s] = level;
  const bool takes_over = !signal_driven_[s];
  signal_driven_[s] = true;
  if (takes_over && is_ccp(static_cast<Signal>(s))) {
    update_pins(when);  // the pin becomes the timer's output
  } else if (followers_[s]) {
    // Only the signal's pins can change; a level-sensitive pin elsewhere is looked at as by a
    // whole update (its flags follow its level at every update of the port).
    const std::uint8_t pins = (reg(kIs) & present_ & ~followers_[s]) ? 0xFF : followers_[s];
    if (pins == followers_[s] && (pins & (pins - 1)) == 0 && follows_plainly(std::countr_zero(pins), s)) {
      follow_edge(std::countr_zero(pins), level, when);
    } else {
      update_pins(when, pins);
    }
  }
}

// The pin is the signal's output and nothing else decides its level: no outside driver, no open
// drain, no wave, no input function reported; resolve() would give the signal's level and that
// pad, and the input listener would hear nothing.
bool GpioPort::follows_plainly(int pin, SignalId s) const {
  const auto index = static_cast<std::size_t>(pin);
  return !updating_ && !outside_[index].driving && !((reg(kOdr) >> pin) & 1) && !pin_wave_[index] && !waves_[s] &&
         !inputs_[index].function && !is_input_function(static_cast<Signal>(s));
}

// What update_pins does for such a pin, without resolving it (a UART's every bit edge comes here).
void GpioPort::follow_edge(int pin, bool level, Picos now) {
  updating_ = true;
  update_again_ = false;
  contended_ &= static_cast<std::uint8_t>(~(1u << pin));
  set_static_level(pin, level, now);
  set_pad(pin, level ? Pad::High : Pad::Low, now);
  finish_update(now);
}

void GpioPort::signal_wave(SignalId s, const PeriodicWave& wave) {
  if (s >= kSignalCount || wave.count == 0) return;
  if (!signal_driven_[s] && is_ccp(static_cast<Signal>(s))) {  // the pin becomes the timer's output first
    signal_driven_[s] = true;
    update_pins(std::max(last_, wave.start));
  }
  waves_[s] = wave;
  for (int pin = 0; pin < 8; ++pin) {
    const Outside& out = outside_[static_cast<std::size_t>(pin)];
    if (!((followers_[s] >> pin) & 1) || (out.driving && !out.weak)) continue;
    pins_.pin_wave(letter_, pin, from_next_edge(wave, last_));
    set_carried(pin, s);
  }
}

void GpioPort::signal_wave_end(SignalId s, Picos end) {
  if (s >= kSignalCount || !waves_[s]) return;
  catch_up(end);
  const bool level = waves_[s]->level_at(end);
  signal_levels_[s] = level;
  for (int pin = 0; pin < 8; ++pin) {
    auto& carried = pin_wave_[static_cast<std::size_t>(pin)];
    if (carried != s) continue;
    pins_.pin_wave_end(letter_, pin, end);
    levels_ = static_cast<std::uint8_t>(level ? levels_ | (1u << pin) : levels_ & ~(1u << pin));
    seen_before_[static_cast<std::size_t>(pin)] = level;  // a carried pin has DEN=1
    set_carried(pin, std::nullopt);
    set_pad(pin, level ? Pad::High : Pad::Low, end);
  }
  waves_[s].reset();
}

// --- Interrupts -----------------------------------------------------------------------------

// A change of what the interrupt logic sees on `pin`, at `when`.
void GpioPort::pin_seen(int pin, bool before, bool after, Picos when) {
  const std::uint32_t bit = 1u << pin;
  if (reg(kIs) & bit) {
    update_level_flags(when);
  } else if (before != after && ((reg(kIbe) & bit) || ((reg(kIev) & bit) != 0) == after)) {
    ris_->set(ris_->value() | bit);
    send_adc_trigger(bit, when);
  }
  update_irq(when);
}

// The pins whose interrupt condition is an ADC trigger: ADCCTL's, or PB4 on port B while ADCCTL
// is 0 (the legacy trigger); either only while its IM bit is set.
std::uint32_t GpioPort::adc_trigger_pins() const {
  const std::uint32_t adcctl = reg(kAdcCtl);
  const std::uint32_t legacy = (letter_ == 'B' && adcctl == 0) ? (1u << 4) : 0;
  return (adcctl | legacy) & reg(kIm);
}

void GpioPort::send_adc_trigger(std::uint32_t pins, Picos when) {
  if ((pins & adc_trigger_pins()) && adc_trigger_) adc_trigger_(when);
}

// Level-sensitive pins: RIS is the level's match with IEV now.
void GpioPort::update_level_flags(Picos now) {
  std::uint32_t seen = 0;
  for (int pin = 0; pin < 8; ++pin) {
    const auto& carried = pin_wave_[static_cast<std::size_t>(pin)];
    const bool level = carried ? waves_[*carried]->level_at(now) : seen_before_[static_cast<std::size_t>(pin)];
    if (level) seen |= 1u << pin;
  }
  const std::uint32_t is = reg(kIs) & present_;
  const std::uint32_t match = ~(seen ^ reg(kIev)) & is;
  const std::uint32_t started = match & ~ris_->value();
  ris_->set((ris_->value() & ~is) | match);
  send_adc_trigger(started, now);
}

// The first edge of the wave `pin` carries in (from, to] that its edge sense counts.
std::optional<Picos> GpioPort::first_counted_edge(int pin, Picos from, Picos to) const {
  const PeriodicWave& w = *waves_[*pin_wave_[static_cast<std::size_t>(pin)]];
  const std::uint32_t bit = 1u << pin;
  const std::uint64_t k = w.edges_until(from);
  for (std::uint64_t i = k; i < k + 2; ++i) {
    const Picos t = w.edge_time(i);
    if (t > to) return std::nullopt;
    if ((reg(kIbe) & bit) || ((reg(kIev) & bit) != 0) == w.level_after(i)) return t;
  }
  return std::nullopt;
}

void GpioPort::set_carried(int pin, std::optional<SignalId> wave) {
  pin_wave_[static_cast<std::size_t>(pin)] = wave;
  const auto bit = static_cast<std::uint8_t>(1u << pin);
  wave_pins_ = static_cast<std::uint8_t>(wave ? wave_pins_ | bit : wave_pins_ & ~bit);
}

// Edge flags of pins that carry a wave latch at the edges' own times.
void GpioPort::catch_up(Picos now) {
  if (now <= last_) return;
  if (!wave_pins_) {  // nothing moves between the port's own updates
    last_ = now;
    return;
  }
  bool waving = false;
  for (int pin = 0; pin < 8; ++pin) {
    if (!pin_wave_[static_cast<std::size_t>(pin)]) continue;
    waving = true;
    const std::uint32_t bit = 1u << pin;
    if (adc_trigger_pins() & bit)
      regs_.unimplemented_once("ADC trigger from a pin carrying a PWM wave: no trigger is sent");
    if ((reg(kIs) & bit) || (ris_->value() & bit)) continue;
    if (const auto t = first_counted_edge(pin, last_, now)) {
      ris_->set(ris_->value() | bit);
      update_irq(*t);
    }
  }
  last_ = now;
  if (waving) {
    update_level_flags(now);
    update_irq(now);
  }
}

Picos GpioPort::next_event() const {
  Picos next = kNever;
  for (int pin = 0; pin < 8; ++pin) {
    const auto& carried = pin_wave_[static_cast<std::size_t>(pin)];
    const std::uint32_t bit = 1u << pin;
    if (!carried || !(reg(kIm) & bit)) continue;
    if (reg(kIs) & bit) {
      const PeriodicWave& w = *waves_[*carried];
      next = std::min(next, w.edge_time(w.edges_until(last_)));
    } else if (!(ris_->value() & bit)) {
      if (const auto t = first_counted_edge(pin, last_, kNever)) next = std::min(next, *t);
    }
  }
  return next;
}

bool GpioPort::steady_read(std::uint32_t, unsigned) const {
  return std::none_of(pin_wave_.begin(), pin_wave_.end(), [](const auto& w) { return w.has_value(); });
}

void GpioPort::update_irq(Picos now) { irq_.set((ris_->value() & reg(kIm)) != 0, now); }

}  // namespace boardsim
