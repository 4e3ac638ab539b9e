// The LCD1602's HD44780 controller driven on its pins as firmware would drive them: the
// initialisation sequences, instructions, entry modes, CGRAM and the busy times of the datasheet.
#include "parts/lcd1602.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace {

using namespace boardsim;

constexpr Picos kNs = 1'000;
constexpr Picos kUs = 1'000'000;
constexpr Picos kMs = 1'000'000'000;

// A controller whose RS, RW, E and data pins are board pins the test drives (D0-D3 left unwired
// in 4-bit wiring, as on a real 4-bit hookup).
class LcdBus {
 public:
  explicit LcdBus(bool four_bit_wiring) : net_(log), four_bit_(four_bit_wiring) {
    for (const char* name : {"RS", "RW", "E"}) pins_.push_back(net_.add_board_pin(name));
    for (int i = 0; i < 8; ++i) pins_.push_back(net_.add_board_pin("D" + std::to_string(i)));
    lcd = static_cast<Lcd1602*>(&net_.add_part(std::make_unique<Lcd1602>("lcd1")));
    for (int i = 0; i < 3; ++i) net_.wire(pins_[i], *net_.endpoint(std::string("lcd1:") + (i == 0 ? "RS" : i == 1 ? "RW" : "E")));
    for (int i = four_bit_ ? 4 : 0; i < 8; ++i) net_.wire(data(i), *net_.endpoint("lcd1:D" + std::to_string(i)));
    vdd_ = net_.add_board_pin("VDD");  // undriven: as if unwired, powered from time 0
    net_.wire(vdd_, *net_.endpoint("lcd1:VDD"));
    net_.start();
    set(pins_[2], false, 0);
  }

  // One transfer with E falling at `t` after a 300 ns pulse. Bits of `lines` go to D0-D7 (4-bit
  // wiring: the high nibble to D7-D4).
  void write_transfer(bool rs, std::uint8_t lines, Picos fall, Picos pulse = 300 * kNs) {
    const Picos rise = fall - pulse;
    set(pins_[0], rs, rise - 100 * kNs);
    set(pins_[1], false, rise - 100 * kNs);
    for (int i = four_bit_ ? 4 : 0; i < 8; ++i) set(data(i), lines >> i & 1, rise - 100 * kNs);
    set(pins_[2], true, rise);
    set(pins_[2], false, fall);
    now = fall;
  }
  // A byte: one transfer in 8-bit mode, two nibbles 1 us apart in 4-bit mode.
  void write(bool rs, std::uint8_t value, Picos gap = 50 * kUs) {
    if (four_bit_) {
      write_transfer(rs, value & 0xF0, now + gap);
      write_transfer(rs, static_cast<std::uint8_t>(value << 4), now + kUs);
    } else {
      write_transfer(rs, value, now + gap);
    }
  }
  void command(std::uint8_t value, Picos gap = 50 * kUs) { write(false, value, gap); }
  void text(const std::string& s) {
    for (char c : s) write(true, static_cast<std::uint8_t>(c));
  }
  // A read transfer: the data lines released, E high for 300 ns, the lines sampled before E falls.
  std::uint8_t read_transfer(bool rs, Picos rise, bool release_data = true) {
    set(pins_[0], rs, rise - 100 * kNs);
    set(pins_[1], true, rise - 100 * kNs);
    if (release_data)
      for (int i = four_bit_ ? 4 : 0; i < 8; ++i) net_.drive(data(i), PinDrive::none(), rise - 100 * kNs);
    set(pins_[2], true, rise);
    std::uint8_t value = 0;
    for (int i = 0; i < 8; ++i)
      if (net_.state(data(i)).level == Level::High) value |= static_cast<std::uint8_t>(1u << i);
    set(pins_[2], false, rise + 300 * kNs);
    now = rise + 300 * kNs;
    return value;
  }
  std::uint8_t read(bool rs, Picos gap = 50 * kUs) {
    if (!four_bit_) return read_transfer(rs, now + gap);
    const std::uint8_t high = read_transfer(rs, now + gap) & 0xF0;
    return static_cast<std::uint8_t>(high | read_transfer(rs, now + kUs) >> 4);
  }

  void supply(bool on, Picos when) { net_.drive(vdd_, on ? PinDrive::high(5.0) : PinDrive::low(), when); }

  fakes::RecordingLog log;
  Lcd1602* lcd = nullptr;
  Picos now = 20 * kMs;  // past the 15 ms power-on wait

 private:
  PinNetwork::Endpoint data(int i) const { return pins_[3 + i]; }
  void set(PinNetwork::Endpoint e, bool high, Picos when) {
    net_.drive(e, high ? PinDrive::high() : PinDrive::low(), when);
  }
  PinNetwork net_;
  PinNetwork::Endpoint vdd_ = -1;
  bool four_bit_;
  std::vector<PinNetwork::Endpoint> pins_;
};

std::string padded(const std::string& s) { return s + std::string(16 - s.size(), ' '); }

// The datasheet's initialisation by instruction, 4-bit interface: function set 0x3 three times
// (waits of 4.1 ms and 100 us), 0x2, then the whole function set and the rest in nibble pairs.
void init_4bit(LcdBus& bus) {
  bus.write_transfer(false, 0x30, bus.now);
  bus.write_transfer(false, 0x30, bus.now + 4100 * kUs);
  bus.write_transfer(false, 0x30, bus.now + 100 * kUs);
  bus.write_transfer(false, 0x20, bus.now + 40 * kUs);
  bus.command(0x28);  // 4-bit, 2 lines, 5x8
  bus.command(0x08);  // display off
  bus.command(0x01);  // clear
  bus.command(0x06, 1600 * kUs);  // entry: increment, no shift
  bus.command(0x0C);  // display on
}

void init_8bit(LcdBus& bus) {
  bus.command(0x30, 0);
  bus.command(0x30, 4100 * kUs);
  bus.command(0x30, 100 * kUs);
  bus.command(0x38);  // 8-bit, 2 lines
  bus.command(0x08);
  bus.command(0x01);
  bus.command(0x06, 1600 * kUs);
  bus.command(0x0C);
}

TEST(Lcd1602, FourBitInitialisationAndText) {
  LcdBus bus(true);
  init_4bit(bus);
  EXPECT_TRUE(bus.lcd->four_bit());
  EXPECT_TRUE(bus.lcd->two_lines());
  EXPECT_TRUE(bus.lcd->display_on());
  EXPECT_FALSE(bus.lcd->cursor_on());
  bus.text("Speed = 42%");
  bus.command(0xC0);  // line 2
  bus.text("ok");
  EXPECT_EQ(bus.lcd->line_text(0), padded("Speed = 42%"));
  EXPECT_EQ(bus.lcd->line_text(1), padded("ok"));
  EXPECT_EQ(bus.lcd->address_counter(), 0x42);
  EXPECT_TRUE(bus.log.guest_errors.empty()) << bus.log.guest_errors.front();
}

// Each datasheet wait of the 4-bit initialisation cut short is reported: the power-on wait as a
// write while busy (dropped), the waits between the function sets as such (taken).
TEST(Lcd1602, InitialisationWaitsCutShort) {
  struct Case {
    Picos power_on, first, second;
    const char* message;
    std::size_t errors;  // every transfer before 15 ms is dropped, the 4-bit set too
  };
  const Case cases[] = {
      {10 * kMs, 4100 * kUs, 100 * kUs, "instruction 0x3f written while busy with the power-on reset", 4},
      {20 * kMs, 2000 * kUs, 100 * kUs,
       "second function set of the initialisation 2.000000 ms after the first (wait at least 4.1 ms)", 1},
      {20 * kMs, 4100 * kUs, 50 * kUs,
       "third function set of the initialisation 0.050000 ms after the second (wait at least 100 us)", 1},
  };
  for (const Case& c : cases) {
    LcdBus bus(true);
    bus.write_transfer(false, 0x30, c.power_on);
    bus.write_transfer(false, 0x30, bus.now + c.first);
    bus.write_transfer(false, 0x30, bus.now + c.second);
    bus.write_transfer(false, 0x20, bus.now + 40 * kUs);
    ASSERT_EQ(bus.log.guest_errors.size(), c.errors) << c.message;
    EXPECT_NE(bus.log.guest_errors[0].find(c.message), std::string::npos) << bus.log.guest_errors[0];
    EXPECT_EQ(bus.lcd->four_bit(), c.errors == 1);
  }
}

// A controller its internal reset initialised takes a single function set after the power-on wait.
TEST(Lcd1602, OneFunctionSetAfterThePowerOnWait) {
  LcdBus bus(false);
  bus.command(0x38, 0);
  bus.command(0x0C, 40 * kUs);
  bus.text("A");
  EXPECT_EQ(bus.lcd->line_text(0), padded("A"));
  EXPECT_TRUE(bus.log.guest_errors.empty()) << bus.log.guest_errors.front();
}

TEST(Lcd1602, EightBitModeReadsBackBusyFlagAddressAndData) {
  LcdBus bus(false);
  init_8bit(bus);
  EXPECT_FALSE(bus.lcd->four_bit());
  bus.text("ABC");
  const std::uint8_t busy = bus.read(false, 300 * kNs);  // right after the write: still busy
  EXPECT_EQ(busy, 0x80 | 0x03);
  EXPECT_EQ(bus.read(false, 40 * kUs), 0x03);
  bus.command(0x80);  // DDRAM 0x00
  EXPECT_EQ(bus.read(true), 'A');
  EXPECT_EQ(bus.read(true), 'B');
  EXPECT_EQ(bus.lcd->address_counter(), 0x02);
  EXPECT_EQ(bus.lcd->line_text(0), padded("ABC"));  // reads do not shift or change the display
  EXPECT_TRUE(bus.log.guest_errors.empty()) << bus.log.guest_errors.front();
}

TEST(Lcd1602, FourBitReadsComeAsTwoNibbles) {
  LcdBus bus(true);
  init_4bit(bus);
  bus.command(0xC5);  // DDRAM 0x45
  EXPECT_EQ(bus.read(false), 0x45);
  bus.text("Z");
  bus.command(0xC5);
  EXPECT_EQ(bus.read(true), 'Z');
  EXPECT_EQ(bus.lcd->address_counter(), 0x46);
  EXPECT_TRUE(bus.log.guest_errors.empty()) << bus.log.guest_errors.front();
}

// Entry mode: the address counter moves by I/D; with S the display shifts instead of the cursor
// seeming to move (left with I/D=1, right with I/D=0).
TEST(Lcd1602, EntryModesAndShift) {
  struct Case {
    std::uint8_t entry, start;
    const char* line;
    std::uint8_t address;
    int shift;
  };
  const Case cases[] = {
      {0x06, 0x00, "ABCD", 0x04, 0},
      {0x04, 0x03, "DCBA", 0x67, 0},                 // decrement wraps from 0x00 to 0x67
      {0x07, 0x0F, "           ABCD", 0x13, 4},      // text entering from the right
      {0x05, 0x00, "    A", 0x64, 36},               // leftward from 0x00 on to 0x67, the display shifting right
  };
  for (const Case& c : cases) {
    LcdBus bus(false);
    init_8bit(bus);
    bus.command(c.entry);
    bus.command(static_cast<std::uint8_t>(0x80 | c.start));
    bus.text("ABCD");
    EXPECT_EQ(bus.lcd->line_text(0), padded(c.line)) << int(c.entry);
    EXPECT_EQ(bus.lcd->address_counter(), c.address) << int(c.entry);
    EXPECT_EQ(bus.lcd->display_shift(), c.shift) << int(c.entry);
  }
}

TEST(Lcd1602, CursorAndDisplayShiftLineWrapAndHome) {
  LcdBus bus(false);
  init_8bit(bus);
  bus.text("ABCD");
  bus.command(0x1C);  // display right
  EXPECT_EQ(bus.lcd->line_text(0), padded(" ABCD"));
  bus.command(0x18);
  bus.command(0x18);  // display left twice
  EXPECT_EQ(bus.lcd->line_text(0), padded("BCD"));
  bus.command(0x10);  // cursor left
  EXPECT_EQ(bus.lcd->address_counter(), 0x03);
  bus.command(0x14);  // cursor right
  EXPECT_EQ(bus.lcd->address_counter(), 0x04);
  bus.command(0x02, 50 * kUs);  // home: address 0, shift 0, text kept
  EXPECT_EQ(bus.lcd->address_counter(), 0x00);
  EXPECT_EQ(bus.lcd->line_text(0), padded("ABCD"));
  bus.command(0xA7, 1600 * kUs);  // DDRAM 0x27: the last of line 1
  bus.text("XY");                 // Y goes on to line 2
  EXPECT_EQ(bus.lcd->address_counter(), 0x41);
  EXPECT_EQ(bus.lcd->line_text(1), padded("Y"));
  EXPECT_EQ(bus.lcd->ddram_at(0x27), 'X');
  bus.command(0x08);  // display off: nothing shows, DDRAM is kept
  EXPECT_EQ(bus.lcd->line_text(0), padded(""));
  bus.command(0x0F);
  EXPECT_TRUE(bus.lcd->cursor_on() && bus.lcd->blink_on());
  bus.command(0x01);
  EXPECT_EQ(bus.lcd->line_text(0), padded(""));
  EXPECT_TRUE(bus.lcd->increment());
  bus.command(0xB0, 1600 * kUs);  // 0x30 does not exist in 2-line mode
  EXPECT_TRUE(fakes::RecordingLog::mentions(bus.log.guest_errors, "DDRAM address 0x30 does not exist"));
}

// N=0: one line of 80 addresses (0x00-0x4f) on the top row; the bottom row stays blank.
TEST(Lcd1602, OneLineMode) {
  LcdBus bus(false);
  bus.command(0x30, 0);
  bus.command(0x30, 4100 * kUs);
  bus.command(0x30, 100 * kUs);
  bus.command(0x0C);
  bus.command(0x06);
  EXPECT_FALSE(bus.lcd->two_lines());
  bus.command(0xCF);  // 0x4f: valid with one line
  bus.text("ab");     // b wraps to 0x00
  EXPECT_EQ(bus.lcd->address_counter(), 0x01);
  EXPECT_EQ(bus.lcd->line_text(0), padded("b"));
  EXPECT_EQ(bus.lcd->line_text(1), padded(""));
  bus.command(0x18);  // the window moves over all 80: 0x4f comes into view from the left
  for (int i = 0; i < 78; ++i) bus.command(0x18);
  EXPECT_EQ(bus.lcd->display_shift(), 79);
  EXPECT_EQ(bus.lcd->line_text(0), padded("ab"));
  EXPECT_TRUE(bus.log.guest_errors.empty()) << bus.log.guest_errors.front();
}

// VDD low: the module shows nothing and ignores its bus; back on, it starts from its reset state
// and is busy for the power-on wait again.
TEST(Lcd1602, PowerCycle) {
  LcdBus bus(false);
  init_8bit(bus);
  bus.text("on");
  bus.supply(false, bus.now + kUs);
  EXPECT_FALSE(bus.lcd->powered());
  EXPECT_EQ(bus.lcd->line_text(0), padded(""));
  bus.text("x");  // ignored, and no error: the controller is off
  EXPECT_TRUE(bus.log.guest_errors.empty());
  bus.supply(true, bus.now + kUs);
  EXPECT_TRUE(bus.lcd->powered());
  EXPECT_FALSE(bus.lcd->display_on());
  EXPECT_TRUE(bus.lcd->busy(bus.now + 14 * kMs));
  EXPECT_FALSE(bus.lcd->busy(bus.now + 16 * kMs));
  EXPECT_EQ(bus.lcd->ddram_at(0x00), ' ');
}

TEST(Lcd1602, CustomCharacters) {
  LcdBus bus(true);
  init_4bit(bus);
  bus.command(0x07);  // entry with shift: CGRAM writes must not shift the display
  const std::uint8_t heart[8] = {0x00, 0x0A, 0x1F, 0x1F, 0x0E, 0x04, 0x00, 0x00};
  bus.command(0x48);  // CGRAM 0x08: character 1
  for (std::uint8_t row : heart) bus.write(true, row);
  EXPECT_EQ(bus.lcd->display_shift(), 0);
  EXPECT_EQ(bus.lcd->address_counter(), 0x10);
  bus.command(0x06);
  bus.command(0x80);
  bus.write(true, 0x01);
  bus.write(true, 0x09);  // the same character at its second code
  bus.text("A");
  EXPECT_EQ(bus.lcd->line_text(0), "\uE001\uE001A" + std::string(13, ' '));
  const auto glyph = bus.lcd->cgram_glyph(1);
  EXPECT_TRUE(std::equal(glyph.begin(), glyph.end(), heart));
  bus.command(0x4A);  // read a row back
  EXPECT_EQ(bus.read(true), 0x1F);
  EXPECT_TRUE(bus.log.guest_errors.empty()) << bus.log.guest_errors.front();
}

TEST(Lcd1602, CharacterRom) {
  EXPECT_EQ(Lcd1602::character_text('A'), "A");
  EXPECT_EQ(Lcd1602::character_text(0x5C), "¥");
  EXPECT_EQ(Lcd1602::character_text(0x7E), "→");
  EXPECT_EQ(Lcd1602::character_text(0xDF), "ﾟ");  // the mark firmware uses as a degree sign
  EXPECT_EQ(Lcd1602::character_text(0xB1), "ｱ");
  EXPECT_EQ(Lcd1602::character_text(0xE4), "μ");
  EXPECT_EQ(Lcd1602::character_text(0xFF), "█");
  EXPECT_EQ(Lcd1602::character_text(0x07), "\uE007");
  EXPECT_EQ(Lcd1602::character_text(0x10), " ");
}

// A write before the previous instruction has finished is reported and dropped.
TEST(Lcd1602, BusyTimeViolations) {
  struct Case {
    bool four_bit;
    std::uint8_t first;  // instruction (or 0x41 'A' as data)
    bool data;
    Picos gap;
    bool violation;
  };
  const Case cases[] = {
      {false, 0x01, false, 1000 * kUs, true},  {false, 0x01, false, 1520 * kUs, false},
      {false, 0x02, false, 1500 * kUs, true},  {false, 0x0C, false, 30 * kUs, true},
      {false, 0x0C, false, 37 * kUs, false},   {false, 'A', true, 36 * kUs, true},
      {true, 0x01, false, 1000 * kUs, true},   {true, 'A', true, 20 * kUs, true},
      {true, 'A', true, 40 * kUs, false},
  };
  for (const Case& c : cases) {
    LcdBus bus(c.four_bit);
    if (c.four_bit) init_4bit(bus);
    else init_8bit(bus);
    bus.command(0x86, 1600 * kUs);
    bus.write(c.data, c.first);
    bus.log.clear();
    bus.write(true, 'Q', c.gap);
    const std::string label = std::to_string(c.first) + (c.four_bit ? " 4-bit" : " 8-bit");
    ASSERT_EQ(bus.log.guest_errors.size(), c.violation ? 1u : 0u) << label;
    bool q_written = false;
    for (std::uint8_t a = 0; a <= 0x27; ++a) q_written |= bus.lcd->ddram_at(a) == 'Q';
    EXPECT_EQ(q_written, !c.violation) << label;  // a write while busy is dropped
    if (c.violation) {
      EXPECT_NE(bus.log.guest_errors[0].find("data 0x51 written while busy"), std::string::npos) << bus.log.guest_errors[0];
    }
  }
}

TEST(Lcd1602, EnablePulseTooShort) {
  LcdBus bus(false);
  init_8bit(bus);
  bus.log.clear();
  bus.write_transfer(true, 'A', bus.now + 50 * kUs);  // 300 ns: fine
  EXPECT_TRUE(bus.log.guest_errors.empty());
  bus.write_transfer(true, 'B', bus.now + 400 * kNs);  // E rises 100 ns after the last fall: cycle 400 ns
  EXPECT_TRUE(fakes::RecordingLog::mentions(bus.log.guest_errors, "enable cycle of 400 ns, shorter than 500 ns"));
  bus.log.clear();
  bus.write_transfer(true, 'C', bus.now + 50 * kUs, 200 * kNs);
  ASSERT_EQ(bus.log.guest_errors.size(), 1u);
  EXPECT_NE(bus.log.guest_errors[0].find("enable high for 200 ns, shorter than 230 ns"), std::string::npos);
}

// A read while the firmware still drives the data lines: both drive them, which the nets report.
TEST(Lcd1602, ReadAgainstDrivenDataLinesIsContention) {
  LcdBus bus(false);
  init_8bit(bus);
  bus.text("A");
  bus.log.clear();
  bus.read_transfer(false, bus.now + 50 * kUs, false);  // the lines still driven with 'A' (0x41)
  EXPECT_TRUE(fakes::RecordingLog::mentions(bus.log.guest_errors, "pins: contention on the net of board:D0, lcd1:D0: board:D0 drives high (3.3 V), lcd1:D0 drives high (5.0 V)"))
      << (bus.log.guest_errors.empty() ? "" : bus.log.guest_errors.front());
}

}  // namespace
