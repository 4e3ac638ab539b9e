// GPIO ports against the register sheet (every register's reset value and access, one row each)
// and the datasheet's rules as tables: interrupt sense (IS/IBE/IEV against edges and levels), what
// a pin's level is (drivers, pulls, open drain, drivers outside the chip), the locked pins, and pins
// that carry a PWM's periodic wave.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bus/wave.h"
#include "models/gpio.h"
#include "support/fakes.h"
#include "support/register_table.h"

namespace boardsim {
namespace {

using fakes::IrqChange;
using fakes::RecordingIrqSink;
using fakes::RecordingLog;
using fakes::RecordingPinSink;

constexpr std::uint32_t kData = 0x3FC, kDir = 0x400, kIs = 0x404, kIbe = 0x408, kIev = 0x40C;
constexpr std::uint32_t kIm = 0x410, kRis = 0x414, kMis = 0x418, kIcr = 0x41C, kAfsel = 0x420;
constexpr std::uint32_t kOdr = 0x50C, kPur = 0x510, kPdr = 0x514, kDen = 0x51C, kLock = 0x520;
constexpr std::uint32_t kCr = 0x524, kPctl = 0x52C;
constexpr std::uint32_t kKey = 0x4C4F434B;
constexpr unsigned kIrqLine = 30;

class Port {
 public:
  explicit Port(char letter) : port(std::make_unique<GpioPort>(letter, log, pins)) {
    port->irq_output(0)->connect(&irqs, kIrqLine);
  }
  std::uint32_t rd(std::uint32_t offset, Picos now = 0) {
    std::uint32_t v = 0xDEAD'BEEF;
    EXPECT_TRUE(port->read(offset, 4, now, v));
    return v;
  }
  void wr(std::uint32_t offset, std::uint32_t value, Picos now = 0) { EXPECT_TRUE(port->write(offset, 4, value, now)); }
  bool irq() const { return port->irq_output(0)->level(); }

  RecordingLog log;
  RecordingPinSink pins;
  RecordingIrqSink irqs;
  std::unique_ptr<GpioPort> port;
};

// --- The register sheet -----------------------------------------------------------------------

struct SheetPort {
  char letter;
  std::span<const sheet::Register> table;
  std::uint8_t pins;  // the package's pins
};
const SheetPort kSheetPorts[] = {{'A', sheet::kGpioa, 0xFF}, {'B', sheet::kGpiob, 0xFF}, {'C', sheet::kGpioc, 0xFF},
                                 {'D', sheet::kGpiod, 0xFF}, {'E', sheet::kGpioe, 0x3F}, {'F', sheet::kGpiof, 0x1F}};

class GpioSheet : public ::testing::TestWithParam<SheetPort> {};

TEST_P(GpioSheet, EveryRegisterOfTheSheetIsDeclaredWithItsResetValue) {
  Port p(GetParam().letter);
  // DATA reads the input pins' levels, and PC3:0 come up as JTAG pins with their pull-ups on:
  // they read 1 where the sheet gives DATA's latch value 0 (checked for every port below).
  if (GetParam().letter == 'C') {
    testing::expect_registers_as_in_sheet(*p.port, p.port->registers(), GetParam().table, {"DATA"});
    EXPECT_EQ(p.rd(kData), 0x0Fu);
  } else {
    testing::expect_registers_as_in_sheet(*p.port, p.port->registers(), GetParam().table);
  }
  EXPECT_TRUE(p.log.guest_errors.empty());
}

// The access the register sheet gives each register (section 13.2), one row each.
enum class Kind { Pins, ReadOnly, WriteOneToClear, Lock, Commit, Pctl, Data };
struct AccessRow {
  const char* name;
  Kind kind;
};
constexpr AccessRow kAccess[] = {
    {"DATA", Kind::Data},     {"DIR", Kind::Pins},      {"IS", Kind::Pins},      {"IBE", Kind::Pins},
    {"IEV", Kind::Pins},      {"IM", Kind::Pins},       {"RIS", Kind::ReadOnly}, {"MIS", Kind::ReadOnly},
    {"ICR", Kind::WriteOneToClear}, {"AFSEL", Kind::Pins}, {"DR2R", Kind::Pins}, {"DR4R", Kind::Pins},
    {"DR8R", Kind::Pins},     {"ODR", Kind::Pins},      {"PUR", Kind::Pins},     {"PDR", Kind::Pins},
    {"SLR", Kind::Pins},      {"DEN", Kind::Pins},      {"LOCK", Kind::Lock},    {"CR", Kind::Commit},
    {"AMSEL", Kind::Pins},    {"PCTL", Kind::Pctl},     {"ADCCTL", Kind::Pins},  {"DMACTL", Kind::Pins},
    {"PeriphID4", Kind::ReadOnly}, {"PeriphID5", Kind::ReadOnly}, {"PeriphID6", Kind::ReadOnly},
    {"PeriphID7", Kind::ReadOnly}, {"PeriphID0", Kind::ReadOnly}, {"PeriphID1", Kind::ReadOnly},
    {"PeriphID2", Kind::ReadOnly}, {"PeriphID3", Kind::ReadOnly}, {"PCellID0", Kind::ReadOnly},
    {"PCellID1", Kind::ReadOnly},  {"PCellID2", Kind::ReadOnly},  {"PCellID3", Kind::ReadOnly},
};

TEST_P(GpioSheet, EveryRegisterHasTheSheetsAccess) {
  const SheetPort& sp = GetParam();
  for (const sheet::Register& row : sp.table) {
    const AccessRow* access = nullptr;
    for (const AccessRow& a : kAccess)
      if (std::string(a.name) == row.name) access = &a;
    ASSERT_NE(access, nullptr) << row.name << " has no access row";
    Port p(sp.letter);
    p.wr(kLock, kKey);  // so that the protected pins take their writes
    p.wr(kCr, 0xFF);
    p.log.clear();
    const std::uint32_t pins = sp.pins;
    switch (access->kind) {
      case Kind::Pins: {
        // Bits of absent pins are reserved: they keep their reset value (DR2R's are 1).
        const std::uint32_t absent = row.reset & ~pins;
        p.wr(row.offset, pins | absent);
        EXPECT_EQ(p.rd(row.offset), pins | absent) << row.name;
        p.wr(row.offset, absent);
        EXPECT_EQ(p.rd(row.offset), absent) << row.name;
        EXPECT_TRUE(p.log.guest_errors.empty()) << row.name << ": " << p.log.guest_errors.front();
        break;
      }
      case Kind::Pctl: {
        const std::uint32_t all = pins == 0xFF ? 0xFFFF'FFFFu : (1u << (4 * std::bit_width(pins))) - 1;
        p.wr(row.offset, 0x1234'5678u & all);
        EXPECT_EQ(p.rd(row.offset), 0x1234'5678u & all) << row.name;
        EXPECT_TRUE(p.log.guest_errors.empty()) << row.name;
        break;
      }
      case Kind::ReadOnly:
        p.wr(row.offset, 0xFF);
        EXPECT_EQ(p.rd(row.offset), row.reset) << row.name;
        EXPECT_TRUE(RecordingLog::mentions(p.log.guest_errors, std::string("read-only ") + row.name)) << row.name;
        break;
      case Kind::WriteOneToClear:
        p.wr(row.offset, 0xFF);
        EXPECT_EQ(p.rd(row.offset), 0u) << row.name << " reads 0";
        EXPECT_TRUE(p.log.guest_errors.empty()) << row.name << ": 0xFF clears a whole port";
        break;
      case Kind::Lock:
        EXPECT_EQ(p.rd(row.offset), 0u) << "unlocked by the key";
        p.wr(row.offset, 0);
        EXPECT_EQ(p.rd(row.offset), 1u) << "any other value locks";
        break;
      case Kind::Commit:
        EXPECT_EQ(p.rd(row.offset), 0xFFu) << "protected pins committed, the others read 1";
        EXPECT_TRUE(p.log.guest_errors.empty());
        break;
      case Kind::Data:
        p.wr(kAfsel, 0);
        p.wr(kDir, pins);
        p.wr(kDen, pins);
        p.wr(row.offset, 0xA5);
        EXPECT_EQ(p.rd(row.offset), 0xA5u & pins) << "outputs read their latch; absent pins 0";
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, GpioSheet, ::testing::ValuesIn(kSheetPorts),
                         [](const auto& p) { return std::string(1, p.param.letter); });

// --- Interrupt sense (datasheet table: IS, IBE, IEV) ------------------------------------------

struct SenseCase {
  const char* name;
  std::uint32_t is, ibe, iev;
  bool after_rise;  // RIS after the pin went 0 -> 1
  bool after_fall;  // RIS after it went back 1 -> 0, with RIS cleared in between
  bool clears_while_high;  // ICR with the pin high clears RIS
};
constexpr SenseCase kSense[] = {
    {"falling_edge", 0, 0, 0, false, true, true},  {"rising_edge", 0, 0, 1, true, false, true},
    {"both_edges", 0, 1, 0, true, true, true},     {"both_edges_iev_ignored", 0, 1, 1, true, true, true},
    {"low_level", 1, 0, 0, false, true, true},     {"high_level", 1, 0, 1, true, false, false},
    {"high_level_ibe_ignored", 1, 1, 1, true, false, false},
};

class GpioSense : public ::testing::TestWithParam<SenseCase> {};

TEST_P(GpioSense, FlagsAndTheLineFollowTheSense) {
  const SenseCase& c = GetParam();
  Port p('F');
  constexpr std::uint32_t kPin = 1u << 4;
  p.wr(kDen, kPin);
  p.port->drive_pin(4, false, "host", 10);
  p.wr(kIs, c.is ? kPin : 0, 20);
  p.wr(kIbe, c.ibe ? kPin : 0, 20);
  p.wr(kIev, c.iev ? kPin : 0, 20);
  p.wr(kIcr, kPin, 30);  // the datasheet's order: sense first, then clear, then unmask
  p.wr(kIm, kPin, 40);
  const bool low_level_now = c.is && !c.iev;
  EXPECT_EQ(p.rd(kRis, 40) != 0, low_level_now) << "a low level is present from the start";
  p.port->drive_pin(4, true, "host", 100);
  EXPECT_EQ(p.rd(kRis, 100) != 0, c.after_rise) << "after the rise";
  EXPECT_EQ(p.rd(kMis, 100) != 0, c.after_rise);
  EXPECT_EQ(p.irq(), c.after_rise) << "the line follows MIS";
  p.wr(kIcr, kPin, 150);
  EXPECT_EQ(p.rd(kRis, 150) == 0, c.clears_while_high || !c.after_rise) << "ICR with the pin high";
  p.port->drive_pin(4, false, "host", 200);
  EXPECT_EQ(p.rd(kRis, 200) != 0, c.after_fall) << "after the fall";
  EXPECT_EQ(p.irq(), c.after_fall);
  p.wr(kIm, 0, 300);
  EXPECT_FALSE(p.irq()) << "masked";
  EXPECT_EQ(p.rd(kRis, 300) != 0, c.after_fall) << "masking keeps RIS";
  EXPECT_TRUE(p.log.guest_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, GpioSense, ::testing::ValuesIn(kSense),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(GpioInterrupts, TheLineRisesAtTheEdgesTimeAndOnlyOnChanges) {
  Port p('F');
  p.wr(kPur, 0x12);
  p.wr(kDen, 0x12);
  p.wr(kIm, 0x12);  // falling edges on PF1 and PF4
  p.port->drive_pin(4, true, "SW1", 400);  // no change: pulled up already
  p.port->drive_pin(4, false, "SW1", 500);
  p.port->drive_pin(1, false, "a part", 600);
  p.wr(kIcr, 0x10, 700);
  EXPECT_TRUE(p.irq()) << "PF1's flag is still set";
  p.wr(kIcr, 0x02, 800);
  EXPECT_EQ(p.irqs.changes, (std::vector<IrqChange>{{kIrqLine, true, 500}, {kIrqLine, false, 800}}));
}

// Whether a peripheral signal's edge on some pin may interrupt (the board then stops the core at
// each edge rather than catching the edges up later): a pin interrupt unmasked, or a pin routed to
// a timer's CCP; the listener hears every write that can change the answer.
TEST(GpioInterrupts, EdgesMayInterruptWithAnUnmaskedPinOrACcpPin) {
  Port p('B');
  int heard = 0;
  p.port->set_interest_listener([&heard] { ++heard; });
  EXPECT_FALSE(p.port->edges_may_interrupt());
  p.wr(kIm, 0x01);
  EXPECT_TRUE(p.port->edges_may_interrupt());
  p.wr(kIm, 0x00);
  EXPECT_FALSE(p.port->edges_may_interrupt());
  const int before_routing = heard;
  p.wr(kDen, 0x40);
  p.wr(kAfsel, 0x40);
  EXPECT_FALSE(p.port->edges_may_interrupt()) << "PB6 with PCTL 0 is not a CCP";
  p.wr(kPctl, 0x0700'0000);  // PB6: T0CCP0
  EXPECT_TRUE(p.port->edges_may_interrupt());
  p.wr(kAfsel, 0x00);
  EXPECT_FALSE(p.port->edges_may_interrupt());
  EXPECT_EQ(heard - before_routing, 4) << "DEN, AFSEL, PCTL, AFSEL";
  EXPECT_EQ(before_routing, 2) << "the two IM writes";
}

TEST(GpioInterrupts, OutputPinsAndDigitalEnableAreSeenByTheDetector) {
  Port p('B');
  p.wr(kIev, 0x01);  // rising
  p.wr(kDir, 0x01);
  p.wr(kData, 0x01, 10);
  EXPECT_EQ(p.rd(kRis, 10), 0u) << "DEN=0: the detector sees 0";
  p.wr(kDen, 0x01, 20);
  EXPECT_EQ(p.rd(kRis, 20), 1u) << "enabling a high pin is a rising edge of what the detector sees";
  p.wr(kIcr, 0x01, 30);
  p.wr(kData, 0x00, 40);
  p.wr(kData, 0x01, 50);
  EXPECT_EQ(p.rd(kRis, 50), 1u) << "an output sees its own level";
}

// --- A pin's level ----------------------------------------------------------------------------

enum class PortDrive { None, OutHigh, OutLow };
enum class Pull { None, Up, Down };
enum class Outside { None, High, Low, WeakHigh, WeakLow };
struct LevelCase {
  const char* name;
  PortDrive port;
  bool open_drain;
  Pull pull;
  Outside outside;
  bool level;
  bool contention;
  bool data_reads;  // DATA bit (outputs read the latch)
};
constexpr LevelCase kLevels[] = {
    {"floating_reads_low", PortDrive::None, false, Pull::None, Outside::None, false, false, false},
    {"pull_up", PortDrive::None, false, Pull::Up, Outside::None, true, false, true},
    {"pull_down", PortDrive::None, false, Pull::Down, Outside::None, false, false, false},
    {"released_button_with_pull_up", PortDrive::None, false, Pull::Up, Outside::None, true, false, true},
    {"pressed_button_beats_pull_up", PortDrive::None, false, Pull::Up, Outside::Low, false, false, false},
    {"outside_high_beats_pull_down", PortDrive::None, false, Pull::Down, Outside::High, true, false, true},
    {"output_high", PortDrive::OutHigh, false, Pull::None, Outside::None, true, false, true},
    {"output_low_beats_pull_up", PortDrive::OutLow, false, Pull::Up, Outside::None, false, false, false},
    {"open_drain_one_floats", PortDrive::OutHigh, true, Pull::None, Outside::None, false, false, true},
    {"open_drain_one_pulled_up", PortDrive::OutHigh, true, Pull::Up, Outside::None, true, false, true},
    {"open_drain_zero_drives", PortDrive::OutLow, true, Pull::Up, Outside::None, false, false, false},
    {"open_drain_one_outside_low", PortDrive::OutHigh, true, Pull::Up, Outside::Low, false, false, true},
    {"output_and_outside_agree", PortDrive::OutHigh, false, Pull::None, Outside::High, true, false, true},
    {"output_high_against_outside_low", PortDrive::OutHigh, false, Pull::None, Outside::Low, false, true, true},
    {"output_low_against_outside_high", PortDrive::OutLow, false, Pull::Down, Outside::High, true, true, false},
    {"open_drain_zero_against_outside_high", PortDrive::OutLow, true, Pull::None, Outside::High, true, true, false},
    {"outside_pull_up_resistor", PortDrive::None, false, Pull::None, Outside::WeakHigh, true, false, true},
    {"outside_pull_up_beats_internal_pull_down", PortDrive::None, false, Pull::Down, Outside::WeakHigh, true, false, true},
    {"output_low_against_outside_pull_up", PortDrive::OutLow, false, Pull::None, Outside::WeakHigh, false, false, false},
    {"open_drain_one_with_outside_pull_up", PortDrive::OutHigh, true, Pull::None, Outside::WeakHigh, true, false, true},
    {"output_high_against_outside_pull_down", PortDrive::OutHigh, false, Pull::None, Outside::WeakLow, true, false, true},
};

class GpioLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(GpioLevel, PinLevelIsResolvedFromItsDrivers) {
  const LevelCase& c = GetParam();
  Port p('B');
  constexpr int kPin = 3;
  constexpr std::uint32_t kBit = 1u << kPin;
  if (c.open_drain) p.wr(kOdr, kBit);
  if (c.pull == Pull::Up) p.wr(kPur, kBit);
  if (c.pull == Pull::Down) p.wr(kPdr, kBit);
  if (c.port != PortDrive::None) {
    p.wr(kData, c.port == PortDrive::OutHigh ? kBit : 0);
    p.wr(kDir, kBit);
  }
  p.wr(kDen, kBit, 10);
  const bool weak = c.outside == Outside::WeakHigh || c.outside == Outside::WeakLow;
  if (c.outside != Outside::None)
    p.port->drive_pin(kPin, c.outside == Outside::High || c.outside == Outside::WeakHigh, "the probe", 20,
                      weak ? GpioPort::Strength::Weak : GpioPort::Strength::Strong);
  EXPECT_EQ(p.port->level_at(kPin, 20), c.level);
  EXPECT_EQ(p.rd(kData, 20) != 0, c.data_reads);
  EXPECT_EQ(RecordingLog::mentions(p.log.guest_errors, "contention"), c.contention);
  if (c.contention) {
    EXPECT_TRUE(RecordingLog::mentions(p.log.guest_errors, "PB3 driven")) << p.log.guest_errors.front();
    EXPECT_TRUE(RecordingLog::mentions(p.log.guest_errors, "the port's output"));
    EXPECT_TRUE(RecordingLog::mentions(p.log.guest_errors, "by the probe"));
  }
  if (c.outside != Outside::None) {
    p.port->release_pin(kPin, 30);
    const bool port_drives = c.port == PortDrive::OutLow || (c.port == PortDrive::OutHigh && !c.open_drain);
    const bool expected = port_drives ? c.port == PortDrive::OutHigh : c.pull == Pull::Up;
    EXPECT_EQ(p.port->level_at(kPin, 30), expected) << "released";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GpioLevel, ::testing::ValuesIn(kLevels),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(GpioLevel, ContentionIsLoggedOncePerEpisodeAndChangesAreReportedAtTheirTimes) {
  Port p('F');
  p.wr(kDir, 0x02);
  p.wr(kDen, 0x02);
  p.wr(kData, 0x02, 10);
  p.port->drive_pin(1, false, "a wire to ground", 20);
  p.wr(kData, 0x00, 30);  // agrees now
  p.wr(kData, 0x02, 40);  // a second episode
  EXPECT_EQ(p.log.guest_errors.size(), 2u);
  p.port->release_pin(1, 50);
  EXPECT_EQ(p.pins.changes, (std::vector<fakes::PinChange>{{'F', 1, true, 10}, {'F', 1, false, 20}, {'F', 1, true, 50}}));
}

// --- Locked pins --------------------------------------------------------------------------------

struct LockedPin {
  char letter;
  int pin;
};
constexpr LockedPin kLocked[] = {{'C', 0}, {'C', 1}, {'C', 2}, {'C', 3}, {'D', 7}, {'F', 0}};

class GpioLocked : public ::testing::TestWithParam<LockedPin> {};

TEST_P(GpioLocked, FunctionRegistersChangeOnlyAfterUnlockAndCommit) {
  const LockedPin& c = GetParam();
  Port p(c.letter);
  const std::uint32_t bit = 1u << c.pin;
  const bool jtag = c.letter == 'C';
  EXPECT_EQ(p.rd(kCr) & bit, 0u);
  for (std::uint32_t reg : {kAfsel, kPur, kDen, kPdr}) {
    const std::uint32_t before = p.rd(reg);
    p.log.clear();
    p.wr(reg, before ^ bit);
    EXPECT_EQ(p.rd(reg), before) << std::hex << reg << ": the locked bit keeps its value";
    EXPECT_TRUE(RecordingLog::mentions(p.log.guest_errors, "uncommitted")) << std::hex << reg;
  }
  EXPECT_EQ(p.rd(kPctl) >> (4 * c.pin) & 0xF, jtag ? 1u : 0u);
  p.wr(kCr, 0xFF);
  EXPECT_EQ(p.rd(kCr) & bit, 0u) << "CR itself is locked";
  p.log.clear();
  p.wr(kLock, kKey);
  p.wr(kCr, 0x1F);  // the common unlock code
  EXPECT_TRUE(p.log.guest_errors.empty()) << p.log.guest_errors.front();
  if (c.pin < 5) {
    EXPECT_NE(p.rd(kCr) & bit, 0u);
  } else {
    p.wr(kCr, 0xFF);
  }
  p.wr(kPur, p.rd(kPur) ^ bit);
  EXPECT_NE((p.rd(kPur) ^ (jtag ? 0x0Fu : 0u)) & bit, 0u) << "committed: the write takes";
  EXPECT_TRUE(p.log.guest_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Pins, GpioLocked, ::testing::ValuesIn(kLocked),
                         [](const auto& p) { return std::string("P") + p.param.letter + std::to_string(p.param.pin); });

TEST(GpioLockedPins, Sw2OnPf0WithItsPullUpReadsOneReleasedAndZeroPressed) {
  Port p('F');
  p.wr(kLock, kKey);
  p.wr(kCr, 0x1F);
  p.wr(kPur, 0x11);
  p.wr(kDen, 0x11);
  EXPECT_EQ(p.rd(kData), 0x11u) << "released buttons with pull-ups read 1";
  p.port->drive_pin(0, false, "SW2", 10);
  EXPECT_EQ(p.rd(kData, 10), 0x10u);
  p.port->release_pin(0, 20);
  EXPECT_EQ(p.rd(kData, 20), 0x11u);
  EXPECT_TRUE(p.log.guest_errors.empty());
}

// --- Pins that carry a periodic wave ----------------------------------------------------------

class WavePins : public PinSink {
 public:
  void pin_changed(char, int pin, bool level, Picos when) override { changes.push_back({'B', pin, level, when}); }
  void pin_wave(char, int pin, const PeriodicWave& wave) override { waves.push_back({pin, wave}); }
  void pin_wave_end(char, int pin, Picos end) override { ends.push_back({pin, end}); }
  std::vector<fakes::PinChange> changes;
  std::vector<std::pair<int, PeriodicWave>> waves;
  std::vector<std::pair<int, Picos>> ends;
};

// 1000 ps period, high for [0, 250) of each (edges at offsets 0 and 250), from t = 10,000.
PeriodicWave quarter_duty() {
  PeriodicWave w;
  w.start = 10'000;
  w.period = 1'000;
  w.count = 2;
  w.offsets = {0, 250};
  w.initial = false;
  return w;
}

TEST(GpioWaves, ReadsGiveTheLevelAtTheirTimeAndNeverEndTheWave) {
  RecordingLog log;
  WavePins pins;
  GpioPort port('B', log, pins);
  RecordingIrqSink irqs;
  port.irq_output(0)->connect(&irqs, 1);
  port.write(kPctl, 4, 0x4u << 16, 0);
  port.write(kAfsel, 4, 0x10, 0);
  port.write(kDen, 4, 0x10, 0);
  EXPECT_TRUE(port.steady_read(kData, 4)) << "without a wave, reads change only at events";
  port.signal_wave(signal_id(Signal::M0Pwm2), quarter_duty());
  ASSERT_EQ(pins.waves.size(), 1u);
  EXPECT_FALSE(port.steady_read(kData, 4)) << "a wave changes the pin between events";
  std::uint32_t v = 0;
  for (const auto& [t, high] : std::vector<std::pair<Picos, bool>>{{10'100, true}, {10'300, false}, {55'249, true}, {55'250, false}}) {
    port.read(kData, 4, t, v);
    EXPECT_EQ(v, high ? 0x10u : 0u) << t;
  }
  EXPECT_TRUE(pins.ends.empty()) << "a read does not end the wave";
  // A falling-edge interrupt latches at the next falling edge's time, which next_event() names.
  port.write(kIcr, 4, 0x10, 55'300);  // the falling edges so far latched RIS (IEV=0 at reset)
  port.write(kIm, 4, 0x10, 55'300);
  EXPECT_EQ(port.next_event(), 56'250u);
  port.advance_to(56'400);
  EXPECT_EQ(irqs.changes, (std::vector<IrqChange>{{1, true, 56'250}}));
  // Taking the pin from the PWM ends the wave on that pin only, at the write; handing it back
  // takes the wave up again from its next edge.
  port.write(kIcr, 4, 0x10, 56'450);
  port.write(kIev, 4, 0x10, 56'450);   // rising edges now
  port.write(kData, 4, 0x10, 56'450);
  port.write(kDir, 4, 0x10, 56'450);   // an output driving 1 once the wave leaves the pin
  port.write(kIcr, 4, 0x10, 57'100);   // the wave's rise at 57'000 latched RIS: cleared
  port.write(kAfsel, 4, 0, 57'100);    // the wave is high there: the pin stays high
  ASSERT_EQ(pins.ends, (std::vector<std::pair<int, Picos>>{{4, 57'100}}));
  std::uint32_t ris = 0;
  port.read(kRis, 4, 57'100, ris);
  EXPECT_EQ(ris, 0u) << "leaving the wave at the level the pin keeps is no edge";
  port.write(kAfsel, 4, 0x10, 57'200);
  ASSERT_EQ(pins.waves.size(), 2u);
  const PeriodicWave& again = pins.waves[1].second;
  EXPECT_EQ(again.start, 57'250u) << "from the wave's next edge";
  EXPECT_TRUE(again.initial);
  for (Picos t : {57'300u, 58'100u, 90'000u, 90'260u}) EXPECT_EQ(again.level_at(t), quarter_duty().level_at(t)) << t;
  port.signal_wave_end(signal_id(Signal::M0Pwm2), 90'100);
  EXPECT_EQ(pins.ends.back(), (std::pair<int, Picos>{4, 90'100}));
  EXPECT_TRUE(port.pin_level(4)) << "the level at the wave's end";
}

}  // namespace
}  // namespace boardsim

namespace boardsim {
namespace {

// A timer CCP pin (AFSEL, PCTL code 7) is an input until its timer drives the CCP signal: the
// port does not drive it, and its level goes to the input listener (the timer's CCP input) when
// the pin takes the function and at each change; once the timer has driven the signal (PWM), the
// pin follows the signal and is no input any more. The pad tells the board the same.
TEST(GpioCcpPins, ACaptureFunctionIsAnInputUntilTheTimerDrivesIt) {
  Port p('F');
  std::vector<std::pair<bool, Picos>> heard;
  p.port->set_input_listener([&](Signal f, bool level, Picos when) {
    EXPECT_EQ(f, Signal::T2Ccp0);
    heard.emplace_back(level, when);
  });
  p.wr(kPur, 0x10, 10);
  p.wr(kPctl, 0x7u << 16, 20);
  p.wr(kAfsel, 0x10, 30);
  EXPECT_TRUE(heard.empty()) << "DEN still 0";
  p.wr(kDen, 0x10, 40);
  EXPECT_EQ(p.port->pad(4), GpioPort::Pad::PullUp) << "the port drives no capture pin";
  p.port->drive_pin(4, false, "SW1", 50);
  p.port->release_pin(4, 60);
  EXPECT_EQ(heard, (std::vector<std::pair<bool, Picos>>{{true, 40}, {false, 50}, {true, 60}}));
  // The timer drives its CCP output (PWM mode): the pin is the timer's from then on.
  heard.clear();
  p.port->signal_changed(Signal::T2Ccp0, true, 70);
  EXPECT_EQ(p.port->pad(4), GpioPort::Pad::High);
  p.port->signal_changed(Signal::T2Ccp0, false, 80);
  EXPECT_EQ(p.port->pad(4), GpioPort::Pad::Low);
  EXPECT_FALSE(p.port->level_at(4, 80));
  EXPECT_TRUE(heard.empty()) << "an output is no input";
  EXPECT_TRUE(p.log.guest_errors.empty());
}

}  // namespace
}  // namespace boardsim
