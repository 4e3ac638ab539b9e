// wokwi-lcd1602: a 16x2 character module on an HD44780 controller (character ROM A00), with
// Wokwi's pin names VSS, VDD, V0, RS, RW, E, D0..D7, A, K.
//
// Bus: a transfer happens on E's falling edge (a write latches RS and the data lines then); with RW
// high the controller drives the data lines from E's rising edge to its falling edge (8-bit: D7-D0;
// 4-bit: D7-D4, the high nibble first). RS, RW and D0-D7 have the controller's pull-ups, so an
// unconnected D0-D3 reads 1 (in 4-bit wiring the first function set 0x3/0x2 nibbles arrive as
// 0x3F/0x2F, as on the chip); E has none and reads 0 while floating.
// 4-bit mode: two transfers per byte, high nibble first; reads and writes share the nibble count.
//
// Instructions: clear display, return home, entry mode set (I/D, S), display on/off (D, C, B),
// cursor or display shift, function set (DL, N, F), set CGRAM address, set DDRAM address, read busy
// flag and address (RS=0, RW=1: BF in bit 7, the address counter in bits 6-0), write data, read
// data. DDRAM: 2 lines of 40 (0x00-0x27, 0x40-0x67) with N=1, one line of 80 (0x00-0x4F) with N=0;
// the address counter wraps from one line's end to the other line's start (0x27 -> 0x40, 0x67 ->
// 0x00). CGRAM: 64 bytes, eight 5x8 characters (codes 0-7, repeated at 8-15). The display shows a
// window of 16 columns per line from the shift position; a display shift moves both lines. Entry
// mode S=1 shifts the display on each DDRAM write (left with I/D=1, right with I/D=0); CGRAM writes
// and reads never shift it. A read returns the RAM at the address counter, then moves it.
//
// Timing, at the nominal 270 kHz oscillator: 37 us per instruction and per data write or read, 1.52
// ms for clear display and return home; the busy flag reads 1 until the instruction has finished.
// At power-on (the VDD net going high, or time 0 when VDD is not wired) the controller resets
// itself and is busy for the 15 ms the firmware must wait. An instruction or data transfer written
// while busy is a guest error and is dropped (in 4-bit mode the whole byte, judged at its first
// nibble); a data read while busy is a guest error and returns the RAM anyway; the busy flag may
// always be read. The initialisation by instruction (8-bit function sets as the first
// instructions) is checked for its waits, 4.1 ms after the first and 100 us after the second: too
// early is a guest error, but taken (the busy flag cannot be read then, and a controller that its
// internal reset initialised takes them). The enable pulse is checked against the 5 V figures: high
// at least 230 ns, a cycle at least 500 ns.
//
// Not modelled: the contrast (V0) and backlight (A, K) pins (not read), the 5x10 font (F=1 is
// kept, the glyphs stay 5x8), blinking as time (B is a flag), the address counter's update delay
// after the busy flag clears, and address/data setup and hold times.
//
// Text: line_text() is what a line shows, as UTF-8: ROM A00 (ASCII 0x20-0x7D but 0x5C as the yen
// sign, arrows at 0x7E/0x7F, half-width katakana at 0xA1-0xDF, the symbols at 0xE0-0xFF), blank
// codes as spaces, and CGRAM character n (codes 0-15) as U+E000 + (n mod 8), a private-use
// character, whose rows cgram_glyph(n) gives. A display that is off or unpowered shows spaces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "parts/pin_network.h"

namespace boardsim {

class Lcd1602 : public Part {
 public:
  enum Pin { kVss, kVdd, kV0, kRs, kRw, kE, kD0, kD7 = kD0 + 7, kA, kK };
  static constexpr int kColumns = 16;
  static constexpr Picos kInstructionTime = 37'000'000;      // 37 us
  static constexpr Picos kClearHomeTime = 1'520'000'000;     // 1.52 ms
  static constexpr Picos kPowerOnWait = 15'000'000'000;      // 15 ms
  static constexpr Picos kFirstInitWait = 4'100'000'000;     // 4.1 ms
  static constexpr Picos kSecondInitWait = 100'000'000;      // 100 us
  static constexpr Picos kMinEnableHigh = 230'000;           // 230 ns
  static constexpr Picos kMinEnableCycle = 500'000;          // 500 ns

  explicit Lcd1602(std::string id);
  std::string_view type() const override { return "wokwi-lcd1602"; }
  void pin_changed(int pin, const NetState& state, Picos when) override;

  // What the module shows.
  std::string line_text(int line) const;  // line 0 or 1
  std::array<std::uint8_t, kColumns> line_codes(int line) const;
  static std::string character_text(std::uint8_t code);
  std::array<std::uint8_t, 8> cgram_glyph(int character) const;

  // The controller's state.
  bool powered() const { return powered_; }
  bool four_bit() const { return !eight_bit_; }
  bool two_lines() const { return two_lines_; }
  bool font_5x10() const { return font_5x10_; }
  bool display_on() const { return display_on_; }
  bool cursor_on() const { return cursor_on_; }
  bool blink_on() const { return blink_on_; }
  bool increment() const { return increment_; }
  bool shift_on_write() const { return shift_on_write_; }
  // Columns the display has shifted left (0..39 in 2-line mode, 0..79 in 1-line mode).
  int display_shift() const { return shift_ % (two_lines_ ? 40 : 80); }
  std::uint8_t address_counter() const { return address_; }
  bool addressing_cgram() const { return cgram_selected_; }
  bool busy(Picos now) const { return now < busy_until_; }
  std::optional<std::uint8_t> ddram_at(std::uint8_t address) const;

 private:
  void power_on(Picos when);
  void enable_rose(Picos when);
  void enable_fell(Picos when);
  void write_transfer(Picos when);
  void read_transfer_done(Picos when);
  void execute(bool data, std::uint8_t value, Picos when);
  void instruction(std::uint8_t value, Picos when);
  void check_initialisation_wait(Picos when);
  void write_ram(std::uint8_t value);
  std::uint8_t read_ram() const;
  void move_address(bool up);
  std::optional<int> ddram_index(std::uint8_t address) const;
  std::uint8_t output_byte(Picos when) const;
  void drive_data(std::optional<std::uint8_t> value, Picos when);
  std::uint8_t data_lines() const;
  bool high(int pin) const { return levels_[pin] == Level::High; }
  void violation(const std::string& what, Picos when);

  std::array<Level, kK + 1> levels_{};
  std::array<std::uint8_t, 80> ddram_{};
  std::array<std::uint8_t, 64> cgram_{};
  bool powered_ = false;
  bool eight_bit_ = true, two_lines_ = false, font_5x10_ = false;
  bool display_on_ = false, cursor_on_ = false, blink_on_ = false;
  bool increment_ = true, shift_on_write_ = false;
  bool cgram_selected_ = false;
  std::uint8_t address_ = 0;
  int shift_ = 0;
  Picos busy_until_ = 0;
  std::string busy_with_;
  int init_function_sets_ = 0;  // 8-bit function sets of the initialisation so far (3: over)
  Picos last_init_set_ = 0;
  // The transfer in progress.
  Picos enable_rise_ = 0;
  bool enable_seen_ = false;
  bool reading_ = false;
  bool low_nibble_next_ = false;  // 4-bit: the next transfer is the low nibble
  std::uint8_t high_nibble_ = 0;
  bool high_nibble_rs_ = false;
  bool byte_dropped_ = false;
  Picos byte_start_ = 0;
};

}  // namespace boardsim
