/*
 * Turns edges on the E pin into HD44780 bus transfers and keeps the display state they produce.
 * pin_changed() records signal levels; E rising starts a read in enable_rose(), and E falling ends
 * it or collects a write in enable_fell(). A complete written byte passes through execute() to
 * instruction() or write_ram(), and reads and writes share one address counter and one nibble
 * phase. Instructions and data transfers set busy_until_, against which later transfers are
 * judged. The text is worked out from RAM and shift position on request, so there is no second
 * copy to keep in step.
 */
#include "parts/lcd1602.h"

#include <cstdio>

namespace boardsim {
namespace {

constexpr std::uint8_t kBlank = 0x20;

std::string hex_byte(std::uint8_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", v);
  return text;
}

std::string millis(Picos t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f ms", static_cast<double>(t) / 1e9);
  return text;
}

// Rounds down to whole nanoseconds: 499,999 ps prints as "499 ns".
std::string nanos(Picos t) { return std::to_string(t / 1000) + " ns"; }

// Unicode for the code point, as UTF-8.
std::string utf8(char32_t c) {
  std::string s;
  // Three bytes are enough, as character_text() passes nothing above U+FF9F. U+E000 becomes EE 80
  // 80.
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// ROM A00, codes 0xE0-0xFF.
constexpr const char* kSymbols[32] = {"α", "ä", "β", "ε", "μ", "σ", "ρ", "g", "√", "⁻¹", "j", "ˣ", "¢", "£", "ñ", "ö",
                                      "p", "q", "θ", "∞", "Ω", "ü", "Σ", "π", "x̄", "y", "千", "万", "円", "÷", " ", "█"};

}  // namespace

// The names must stay in the order of enum Pin: the network reports a pin by its index in this
// list, and that index is used directly on levels_.
Lcd1602::Lcd1602(std::string id)
    : Part(std::move(id), {"VSS", "VDD", "V0", "RS", "RW", "E", "D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7", "A", "K"}) {
  levels_.fill(Level::Floating);
  ddram_.fill(kBlank);
}

std::string Lcd1602::character_text(std::uint8_t code) {
  if (code < 0x10) return utf8(0xE000 + (code & 7));
  if (code < 0x20) return " ";
  // The three codes where the ROM departs from ASCII must be tested before the plain ASCII range,
  // which would otherwise take 0x5C.
  if (code == 0x5C) return "¥";
  if (code == 0x7E) return "→";
  if (code == 0x7F) return "←";
  if (code < 0x7E) return std::string(1, static_cast<char>(code));
  if (code <= 0xA0) return " ";
  // The katakana run in the same order as Unicode's half-width block, so an offset is enough: 0xB1
  // gives 0xFF61 + 0x10 = U+FF71.
  if (code <= 0xDF) return utf8(0xFF61 + (code - 0xA1));
  return kSymbols[code - 0xE0];
}

std::array<std::uint8_t, Lcd1602::kColumns> Lcd1602::line_codes(int line) const {
  std::array<std::uint8_t, kColumns> codes;
  codes.fill(kBlank);
  for (int c = 0; c < kColumns; ++c) {
    // Each line is a ring of 40 cells, and shift_ (0-79) is reduced to it. With a shift of 30,
    // column 12 of the second line reads cell 40 + 42 % 40 = 42, which is address 0x42. In 1-line
    // mode the ring is 80 cells and the second line stays blank.
    if (two_lines_) codes[c] = ddram_[(line ? 40 : 0) + (shift_ % 40 + c) % 40];
    else if (line == 0) codes[c] = ddram_[(shift_ + c) % 80];
  }
  return codes;
}

// The result's byte length is not the column count: many characters take several UTF-8 bytes, and
// a few symbols are two code points.
std::string Lcd1602::line_text(int line) const {
  if (!powered_ || !display_on_) return std::string(kColumns, ' ');
  std::string text;
  for (std::uint8_t code : line_codes(line)) text += character_text(code);
  return text;
}

std::array<std::uint8_t, 8> Lcd1602::cgram_glyph(int character) const {
  std::array<std::uint8_t, 8> rows;
  for (int r = 0; r < 8; ++r) rows[r] = cgram_[(character & 7) * 8 + r] & 0x1F;
  return rows;
}

std::optional<std::uint8_t> Lcd1602::ddram_at(std::uint8_t address) const {
  const auto index = ddram_index(address);
  if (!index) return std::nullopt;
  return ddram_[*index];
}

// Maps a controller address to a cell of ddram_, or to nothing in the gaps. Both modes share the
// 80 cells, so switching modes moves no data: cell 40 is 0x28 in 1-line mode and 0x40 in 2-line
// mode.
std::optional<int> Lcd1602::ddram_index(std::uint8_t a) const {
  if (!two_lines_) return a <= 0x4F ? std::optional<int>(a) : std::nullopt;
  if (a <= 0x27) return a;
  if (a >= 0x40 && a <= 0x67) return 40 + (a - 0x40);
  return std::nullopt;
}

void Lcd1602::pin_changed(int pin, const NetState& state, Picos when) {
  if (pin == kVdd) {
    // An unwired VDD counts as powered from the start, as Wokwi's module is.
    const bool on = state.strength == Strength::None || state.level == Level::High;
    if (on && !powered_) power_on(when);
    if (!on && powered_) {
      powered_ = false;
      // Without power the module lets go of its pull-ups too. E is left out because the module
      // never drives it.
      for (int p = kRs; p <= kD7; ++p)
        if (p != kE) drive(p, PinDrive::none(), when);
    }
    return;
  }
  const bool enable_was_high = high(kE);
  levels_[pin] = state.level;
  // Only a change to or from High is an edge; Low to Floating is none. The level is stored even
  // without power, so it is current when power arrives.
  if (!powered_ || pin != kE || high(kE) == enable_was_high) return;
  if (high(kE)) enable_rose(when);
  else enable_fell(when);
}

void Lcd1602::power_on(Picos when) {
  powered_ = true;
  eight_bit_ = true, two_lines_ = false, font_5x10_ = false;
  display_on_ = cursor_on_ = blink_on_ = false;
  increment_ = true, shift_on_write_ = false;
  cgram_selected_ = false;
  address_ = 0, shift_ = 0;
  ddram_.fill(kBlank);
  busy_until_ = when + kPowerOnWait;
  busy_with_ = "the power-on reset, which needs 15 ms";
  init_function_sets_ = 0;
  low_nibble_next_ = false, reading_ = false, enable_seen_ = false;
  // The network only queues drives made while it is notifying parts, so pin_changed() is not
  // re-entered from here.
  drive_data(std::nullopt, when);
  drive(kRs, PinDrive{PinDrive::Kind::PullUp, 5.0}, when);
  drive(kRw, PinDrive{PinDrive::Kind::PullUp, 5.0}, when);
}

void Lcd1602::violation(const std::string& what, Picos when) {
  if (SimLog* l = log()) l->guest_error(id(), what + " at " + millis(when));
}

void Lcd1602::enable_rose(Picos when) {
  if (enable_seen_ && when - enable_rise_ < kMinEnableCycle)
    violation("enable cycle of " + nanos(when - enable_rise_) + ", shorter than 500 ns,", when);
  enable_rise_ = when;
  enable_seen_ = true;
  // The direction is fixed at the rising edge and used again at the falling one. A floating RW
  // counts as a read because of its pull-up.
  reading_ = levels_[kRw] != Level::Low;
  if (!reading_) return;
  const bool first_half = eight_bit_ || !low_nibble_next_;
  if (first_half) {
    const bool data = levels_[kRs] != Level::Low;
    if (data && busy(when)) violation("data read while busy with " + busy_with_ + " until " + millis(busy_until_), when);
    // Fetched once per byte, so both nibbles show the same moment even if busy ends between them.
    // Busy at address 0x45 gives 0xC5, driven in 4-bit mode as 0xC0 and then 0x50.
    high_nibble_ = data ? read_ram() : static_cast<std::uint8_t>((busy(when) ? 0x80 : 0) | address_);
    high_nibble_rs_ = data;
  }
  // The byte being read is kept in high_nibble_ for both halves of a 4-bit read.
  const std::uint8_t value = eight_bit_ ? high_nibble_ : first_half ? high_nibble_ >> 4 : high_nibble_ & 0x0F;
  drive_data(eight_bit_ ? value : static_cast<std::uint8_t>(value << 4), when);
}

void Lcd1602::enable_fell(Picos when) {
  if (when - enable_rise_ < kMinEnableHigh)
    violation("enable high for " + nanos(when - enable_rise_) + ", shorter than 230 ns,", when);
  if (!reading_) {
    write_transfer(when);
    return;
  }
  drive_data(std::nullopt, when);
  if (!eight_bit_) {
    low_nibble_next_ = !low_nibble_next_;
    // After the high nibble the address must not move yet, or the low nibble would end a read of a
    // different position.
    if (low_nibble_next_) return;
  }
  if (high_nibble_rs_) read_transfer_done(when);
}

void Lcd1602::read_transfer_done(Picos when) {
  move_address(increment_);
  busy_until_ = when + kInstructionTime;
  busy_with_ = "a data read";
}

void Lcd1602::write_transfer(Picos when) {
  const bool data = levels_[kRs] != Level::Low;
  const std::uint8_t lines = data_lines();
  if (eight_bit_) {
    byte_start_ = when;
    byte_dropped_ = busy(when);
    high_nibble_rs_ = data;
    high_nibble_ = lines;
  } else if (!low_nibble_next_) {
    low_nibble_next_ = true;
    byte_start_ = when;
    // The verdict is kept for the low nibble. A dropped byte still uses up both transfers, so the
    // nibble phase stays aligned with the sender.
    byte_dropped_ = busy(when);
    high_nibble_rs_ = data;
    high_nibble_ = static_cast<std::uint8_t>(lines & 0xF0);
    return;
  } else {
    low_nibble_next_ = false;
    // Despite its name, high_nibble_ now holds the whole byte. With D0-D3 floating, lines of 0x4F
    // and then 0x1F give 0x40 | 0x01 = 0x41.
    high_nibble_ = static_cast<std::uint8_t>(high_nibble_ | lines >> 4);
  }
  if (byte_dropped_) {
    violation(std::string(high_nibble_rs_ ? "data " : "instruction ") + hex_byte(high_nibble_) + " written while busy with " +
                  busy_with_ + " until " + millis(busy_until_) + " (dropped)",
              byte_start_);
    return;
  }
  execute(high_nibble_rs_, high_nibble_, when);
}

void Lcd1602::execute(bool data, std::uint8_t value, Picos when) {
  if (!data) {
    instruction(value, when);
    return;
  }
  init_function_sets_ = 3;
  write_ram(value);
  // Adding 79 modulo 80 is one step back. The range 0-79 serves both modes because 80 is a
  // multiple of 40. The shift is decided before move_address(), but depends only on the entry
  // mode.
  if (!cgram_selected_ && shift_on_write_) shift_ = (shift_ + (increment_ ? 1 : 79)) % 80;
  move_address(increment_);
  busy_until_ = when + kInstructionTime;
  busy_with_ = "a data write";
}

void Lcd1602::instruction(std::uint8_t v, Picos when) {
  Picos time = kInstructionTime;
  std::string name;
  if ((v & 0xF0) == 0x30 && init_function_sets_ < 3) check_initialisation_wait(when);
  else init_function_sets_ = 3;
  // The highest set bit selects the instruction and the bits below it are its parameters, so the
  // tests must run from bit 7 down.
  if (v & 0x80) {
    name = "set DDRAM address";
    address_ = v & 0x7F;
    cgram_selected_ = false;
    // A missing address is reported but kept: writes there are lost and reads return 0 until the
    // counter reaches an existing cell.
    if (!ddram_index(address_))
      violation("DDRAM address " + hex_byte(address_) + " does not exist in " +
                    (two_lines_ ? "2-line mode (0x00-0x27, 0x40-0x67)" : "1-line mode (0x00-0x4f)"),
                when);
  } else if (v & 0x40) {
    name = "set CGRAM address";
    address_ = v & 0x3F;
    cgram_selected_ = true;
  } else if (v & 0x20) {
    name = "function set";
    // In 4-bit wiring the first switch arrives as one 8-bit transfer: 0x2F selects 4-bit mode and,
    // from the floating D3 and D2, also sets N and F. A later two-nibble function set such as 0x28
    // gives the intended values.
    const bool eight_bit = (v & 0x10) != 0;
    if (eight_bit != eight_bit_) low_nibble_next_ = false;
    eight_bit_ = eight_bit;
    two_lines_ = (v & 0x08) != 0;
    font_5x10_ = (v & 0x04) != 0;
  } else if (v & 0x10) {
    name = "cursor or display shift";
    const bool right = (v & 0x04) != 0;
    if (v & 0x08) shift_ = (shift_ + (right ? 79 : 1)) % 80;
    else move_address(right);
  } else if (v & 0x08) {
    name = "display on/off control";
    display_on_ = (v & 0x04) != 0;
    cursor_on_ = (v & 0x02) != 0;
    blink_on_ = (v & 0x01) != 0;
  } else if (v & 0x04) {
    name = "entry mode set";
    increment_ = (v & 0x02) != 0;
    shift_on_write_ = (v & 0x01) != 0;
  } else if (v & 0x02) {
    name = "return home";
    time = kClearHomeTime;
    // Returning home leaves DDRAM and the entry mode alone, while clear display also blanks the
    // cells and restores increment, but not the shift-on-write flag.
    address_ = 0, shift_ = 0;
    cgram_selected_ = false;
  } else if (v & 0x01) {
    name = "clear display";
    time = kClearHomeTime;
    ddram_.fill(kBlank);
    address_ = 0, shift_ = 0;
    cgram_selected_ = false;
    increment_ = true;
  } else {
    return;  // 0x00 is no instruction
  }
  busy_until_ = when + time;
  busy_with_ = name + " (" + hex_byte(v) + ")";
}

// The initialisation by instruction: 8-bit function sets as the first instructions after power-on,
// the second at least 4.1 ms after the first, the third at least 100 us after the second. Too early
// is reported but taken: a controller its internal reset has initialised would take it.
void Lcd1602::check_initialisation_wait(Picos when) {
  // n is the number of sets taken before this one, so the first has nothing to wait for. A second
  // set 3 ms after the first is reported and still counted. One sent within the busy time never
  // gets here, because write_transfer() drops it.
  const int n = init_function_sets_++;
  const Picos wait = n == 1 ? kFirstInitWait : kSecondInitWait;
  if (n > 0 && when - last_init_set_ < wait)
    violation(std::string(n == 1 ? "second" : "third") + " function set of the initialisation " +
                  millis(when - last_init_set_) + " after the " + (n == 1 ? "first" : "second") + " (wait at least " +
                  (n == 1 ? "4.1 ms" : "100 us") + ")",
              when);
  last_init_set_ = when;
}

void Lcd1602::write_ram(std::uint8_t value) {
  if (cgram_selected_) {
    cgram_[address_ & 0x3F] = value;
    return;
  }
  if (const auto index = ddram_index(address_)) ddram_[*index] = value;
}

std::uint8_t Lcd1602::read_ram() const {
  if (cgram_selected_) return cgram_[address_ & 0x3F];
  const auto index = ddram_index(address_);
  return index ? ddram_[*index] : 0;
}

void Lcd1602::move_address(bool up) {
  if (cgram_selected_) {
    // Adding 63 under a 6-bit mask steps back by one, so 0 wraps to 63.
    address_ = static_cast<std::uint8_t>((address_ + (up ? 1 : 63)) & 0x3F);
  } else if (!two_lines_) {
    address_ = up ? (address_ >= 0x4F ? 0 : address_ + 1) : (address_ == 0 ? 0x4F : address_ - 1);
  } else if (up) {
    // Only the two line ends jump; an address in a gap simply counts on, as from 0x30 to 0x31.
    address_ = address_ == 0x27 ? 0x40 : address_ == 0x67 ? 0x00 : static_cast<std::uint8_t>((address_ + 1) & 0x7F);
  } else {
    address_ = address_ == 0x00 ? 0x67 : address_ == 0x40 ? 0x27 : address_ - 1;
  }
}

std::uint8_t Lcd1602::data_lines() const {
  std::uint8_t bits = 0;
  for (int i = 0; i < 8; ++i)
    if (levels_[kD0 + i] != Level::Low) bits |= static_cast<std::uint8_t>(1u << i);  // pull-ups: floating reads 1
  return bits;
}

// The data lines driven with `value` (4-bit mode: D7-D4 only), or released to the pull-ups.
void Lcd1602::drive_data(std::optional<std::uint8_t> value, Picos when) {
  const NetState vdd = pin_state(kVdd);
  // High outputs follow the VDD net's voltage, with 5 V standing in when VDD is unwired.
  const double supply = vdd.has_volts() && vdd.level == Level::High ? vdd.volts : 5.0;
  for (int i = 0; i < 8; ++i) {
    // A 4-bit caller must have moved its nibble to bits 7-4 already. Undriven lines go back to
    // pull-ups, which yield to the chip's strong drive without contention.
    const bool driven = value && (eight_bit_ || i >= 4);
    drive(kD0 + i, !driven ? PinDrive{PinDrive::Kind::PullUp, supply}
                           : (*value >> i & 1) ? PinDrive::high(supply) : PinDrive::low(), when);
  }
}

}  // namespace boardsim
