// GPIO port model alone: registers, the masked DATA window, pin levels and signal routing.
#include "models/gpio.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/hex.h"
#include "support/fakes.h"

namespace boardsim {
namespace {

using fakes::PinChange;
using fakes::RecordingLog;
using fakes::RecordingPinSink;

// Drives one GPIO port through its register interface and checks register reads, pin levels,
// reported pin changes and logged errors. Tests build a port with make(), then use wr() and rd();
// signal tests also push levels in with signal_changed(). Output comes back along three paths:
// values from rd(), PinChange records in pins and messages in log. Times are plain arguments, so
// the expected change list states exactly which write or signal moved a pin. Much of the checking
// depends on write order, because a level can change at any of the DIR, DEN, AFSEL, PCTL or DATA
// writes.
constexpr std::uint32_t kData = 0x3FC, kDir = 0x400, kIs = 0x404, kIbe = 0x408, kIev = 0x40C;
constexpr std::uint32_t kIm = 0x410, kRis = 0x414, kMis = 0x418, kIcr = 0x41C, kAfsel = 0x420;
constexpr std::uint32_t kDr2r = 0x500, kDr4r = 0x504, kDr8r = 0x508, kOdr = 0x50C;
constexpr std::uint32_t kPur = 0x510, kPdr = 0x514, kSlr = 0x518, kDen = 0x51C, kLock = 0x520;
constexpr std::uint32_t kCr = 0x524, kAmsel = 0x528, kPctl = 0x52C, kAdcCtl = 0x530;
constexpr std::uint32_t kDmaCtl = 0x534;
constexpr std::uint32_t kKey = 0x4C4F434B;
// The mask travels in offset bits 9:2, one bit per pin. Mask 0x10 gives offset 0x40, and mask 0xFF
// gives 0x3FC, which is kData, so kData addresses all eight pins.
constexpr std::uint32_t data_at(std::uint32_t mask) { return mask << 2; }

class GpioTest : public ::testing::Test {
 protected:
  // Must run before rd(), wr() or route(), which dereference port. A second call replaces the port
  // but leaves log and pins as they are, so records from an earlier port in the same test remain.
  GpioPort& make(char letter) {
    port = std::make_unique<GpioPort>(letter, log, pins);
    return *port;
  }
  std::uint32_t rd(std::uint32_t offset, unsigned size = 4) {
    // The filler makes a read that reports success without storing a value show up as a wrong
    // result instead of a plausible 0.
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(port->read(offset, size, 0, v));
    return v;
  }
  // The time defaults to 0, so setup writes that move a pin are recorded at time 0. Tests that
  // care about timing pass now explicitly.
  void wr(std::uint32_t offset, std::uint32_t value, Picos now = 0, unsigned size = 4) {
    EXPECT_TRUE(port->write(offset, size, value, now));
  }
  // Later checks for an empty log in the same test rely on this call also consuming the error it
  // matched.
  void expect_guest_line(const std::string& part) { fakes::expect_one_guest_error(log, part); }
  // Hands `pin` to the peripheral behind PCTL code `code`, in the usual driver order.
  void route(int pin, std::uint32_t code, Picos now) {
    // Replaces just this pin's four-bit field and keeps the other seven: pin 4 with code 4 clears
    // bits 19:16 and sets 0x40000. The code is not masked, so it must fit in four bits.
    wr(kPctl, (rd(kPctl) & ~(0xFu << (4 * pin))) | (code << (4 * pin)), now);
    wr(kAfsel, rd(kAfsel) | (1u << pin), now);
    wr(kDen, rd(kDen) | (1u << pin), now);
  }

  // log and pins are declared before port so that they are destroyed after it; the port reports
  // into both.
  RecordingLog log;
  RecordingPinSink pins;
  std::unique_ptr<GpioPort> port;
};

// --- Reset state ----------------------------------------------------------------------------

struct PortReset {
  char letter;
  // PCTL is the one expected value that differs between the ports in this table; the rest of the
  // list is shared.
  std::uint32_t pctl;
};

class GpioReset : public GpioTest, public ::testing::WithParamInterface<PortReset> {};

TEST_P(GpioReset, RegistersReadTheirResetValues) {
  make(GetParam().letter);
  const std::pair<std::uint32_t, std::uint32_t> values[] = {
      {kData, 0},    {kDir, 0},    {kIs, 0},
      {kIbe, 0},     {kIev, 0},    {kIm, 0},
      {kRis, 0},     {kMis, 0},    {kAfsel, 0},
      {kDr2r, 0xFF}, {kDr4r, 0},   {kDr8r, 0},
      {kOdr, 0},     {kPur, 0},    {kPdr, 0},
      {kSlr, 0},     {kDen, 0},    {kLock, 1},
      {kCr, 0xFF},   {kAmsel, 0},  {kPctl, GetParam().pctl},
      {kAdcCtl, 0},  {kDmaCtl, 0},
  };
  for (const auto& [offset, value] : values) EXPECT_EQ(rd(offset), value) << std::hex << offset;
  EXPECT_TRUE(log.guest_errors.empty());
  EXPECT_EQ(port->name(), std::string("gpio") + GetParam().letter);
}

// The generator turns the letter into the test name suffix, so letters must stay unique within the
// list.
INSTANTIATE_TEST_SUITE_P(Ports, GpioReset,
                         ::testing::Values(PortReset{'A', 0x00222211}, PortReset{'B', 0x00003300},
                                           PortReset{'E', 0x00000000}),
                         [](const auto& p) { return std::string(1, p.param.letter); });

TEST_F(GpioTest, IdentificationRegistersReadThePartValues) {
  make('B');
  const std::uint32_t ids[] = {0x61, 0x00, 0x18, 0x01, 0x0D, 0xF0, 0x05, 0xB1};
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(rd(0xFE0 + 4 * i), ids[i]) << i;
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(rd(0xFD0 + 4 * i), 0u) << i;
}

TEST_F(GpioTest, BoardLevelsAtResetAreOnlyPa1High) {
  make('A');
  for (int pin = 0; pin < 8; ++pin) EXPECT_EQ(port->pin_level(pin), pin == 1) << pin;
  make('B');
  for (int pin = 0; pin < 8; ++pin) EXPECT_FALSE(port->pin_level(pin)) << pin;
  EXPECT_TRUE(pins.changes.empty());
}

// A 0 bit in CR marks a pin whose function is still protected: pins 0 to 3 on C (0xF0), pin 7 on D
// (0x7F) and pin 0 on F (0xFE). Port C's four also start with AFSEL, DEN and pull-ups set, so they
// are in use from reset.
TEST_F(GpioTest, ProtectedPinsOfOtherPortsStartCommittedOrLocked) {
  make('C');
  EXPECT_EQ(rd(kCr), 0xF0u);
  EXPECT_EQ(rd(kAfsel), 0x0Fu);
  EXPECT_EQ(rd(kDen), 0x0Fu);
  EXPECT_EQ(rd(kPur), 0x0Fu);
  EXPECT_EQ(rd(kPctl), 0x00001111u);
  make('D');
  EXPECT_EQ(rd(kCr), 0x7Fu);
  make('F');
  EXPECT_EQ(rd(kCr), 0xFEu);
}

TEST_F(GpioTest, UnknownPortLetterIsAWiringError) {
  EXPECT_THROW(make('G'), std::invalid_argument);
}

// --- DATA window ----------------------------------------------------------------------------

struct MaskedWrite {
  std::uint32_t mask;
  std::uint32_t value;
  // Expected latch after this step, carried over from the steps before it, so the order of the
  // rows matters.
  std::uint32_t latch_after;
};

TEST_F(GpioTest, DataWritesChangeOnlyTheAddressedPins) {
  make('B');
  // DIR and DEN are set for all pins so that a DATA read returns the latch, not the board level.
  wr(kDir, 0xFF);
  wr(kDen, 0xFF);
  const MaskedWrite steps[] = {
      {0x10, 0xFF, 0x10},  // PB4 alone
      {0xFF, 0xA5, 0xA5},  // all pins
      {0x0F, 0x00, 0xA0},  // low nibble cleared, high nibble kept
      {0x00, 0xFF, 0xA0},  // empty mask: nothing
      {0x81, 0x7E, 0x20},  // value bits outside the mask are ignored
  };
  for (const auto& s : steps) {
    // The new latch is (old & ~mask) | (value & mask). In the last row, 0xA0 & ~0x81 is 0x20 and
    // 0x7E & 0x81 is 0, which leaves 0x20.
    wr(data_at(s.mask), s.value);
    EXPECT_EQ(rd(kData), s.latch_after) << "mask " << s.mask;
  }
}

TEST_F(GpioTest, DataReadsShowOnlyTheAddressedPins) {
  make('B');
  wr(kDir, 0xFF);
  wr(kDen, 0xFF);
  wr(kData, 0x5A);
  EXPECT_EQ(rd(data_at(0x10)), 0x10u);
  EXPECT_EQ(rd(data_at(0x20)), 0x00u);
  EXPECT_EQ(rd(data_at(0xF0)), 0x50u);
  EXPECT_EQ(rd(data_at(0x00)), 0x00u);
}

TEST_F(GpioTest, InputsReadThePinAndDisabledPinsReadZero) {
  make('A');
  EXPECT_EQ(rd(kData), 0x00u) << "DEN=0: PA1 is high but reads 0";
  wr(kDen, 0x02);
  EXPECT_EQ(rd(kData), 0x02u) << "PA1 input reads its pulled-up level";
  wr(kDir, 0x01);  // PA0 output with DEN=0
  // Sets PA0's latch bit, yet the next read is still 0x02 because a pin with DEN clear reads 0
  // even as an output.
  wr(kData, 0x01);
  EXPECT_EQ(rd(kData), 0x02u);
  EXPECT_FALSE(port->pin_level(0)) << "an output without DEN does not drive";
}

TEST_F(GpioTest, LatchWrittenWhileInputIsDrivenOnceThePinBecomesOutput) {
  make('B');
  wr(kDen, 0x01);
  wr(kData, 0x01, 10);
  EXPECT_FALSE(port->pin_level(0));
  // The change carries time 20, when the pin began to drive, and not 10, when the latch was
  // written.
  wr(kDir, 0x01, 20);
  EXPECT_TRUE(port->pin_level(0));
  EXPECT_EQ(pins.changes, (std::vector<PinChange>{{'B', 0, true, 20}}));
}

// --- Pin levels -----------------------------------------------------------------------------

TEST_F(GpioTest, OutputPinReportsOnlyRealChangesAtTheWriteTime) {
  make('B');
  wr(kDir, 0x10, 0);
  // Enabling the output records nothing: the latch is 0 and the board level of PB4 is already low.
  wr(kDen, 0x10, 0);
  wr(data_at(0x10), 0x10, 100);
  wr(data_at(0x10), 0x10, 200);
  wr(data_at(0x01), 0x01, 250);  // PB0 is an input: no event
  wr(data_at(0x10), 0x00, 300);
  wr(data_at(0x10), 0x10, 400);
  wr(kDir, 0x00, 500);  // back to input: the board level (low) returns
  EXPECT_EQ(
      pins.changes,
      (std::vector<PinChange>{
          {'B', 4, true, 100}, {'B', 4, false, 300}, {'B', 4, true, 400}, {'B', 4, false, 500}}));
}

TEST_F(GpioTest, Pa1DrivenLowReturnsHighWhenReleased) {
  make('A');
  wr(kDir, 0x02, 10);
  wr(kDen, 0x02, 20);  // drives the latch's 0
  wr(kDen, 0x00, 30);
  EXPECT_EQ(pins.changes, (std::vector<PinChange>{{'A', 1, false, 20}, {'A', 1, true, 30}}));
}

TEST_F(GpioTest, OpenDrainOneReleasesThePinToItsBoardLevel) {
  make('A');
  wr(kOdr, 0x03);
  wr(kDir, 0x03);
  // PA1 falls here, at the default time 0, because the latch is still 0. The DATA write at 10
  // therefore changes nothing, and the first expected record has time 0.
  wr(kDen, 0x03);
  wr(kData, 0x00, 10);  // PA1 pulled down by the port
  wr(kData, 0x03, 20);  // released: PA1 high from the board, PA0 stays low
  EXPECT_EQ(pins.changes, (std::vector<PinChange>{{'A', 1, false, 0}, {'A', 1, true, 20}}));
  EXPECT_FALSE(port->pin_level(0));
  // PA0 is electrically low at this point but its latch is 1, so DATA and pin_level() disagree on
  // purpose.
  EXPECT_EQ(rd(kData), 0x03u) << "outputs read their latch";
}

struct RouteCase {
  const char* name;
  char letter;
  int pin;
  std::uint32_t code;
  Signal signal;
  Signal neighbour;  // a signal that must not move this pin
};

class GpioRoute : public GpioTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(GpioRoute, RoutedPinFollowsItsSignalWithTheSignalsTime) {
  const RouteCase& c = GetParam();
  make(c.letter);
  port->signal_changed(c.signal, false, 10);
  port->signal_changed(c.signal, true, 20);  // not routed yet: remembered only
  EXPECT_TRUE(pins.changes.empty());
  route(c.pin, c.code, 100);
  EXPECT_TRUE(port->pin_level(c.pin)) << "routing shows the signal's current level";
  // Routing raises the PB pins but leaves PA1 at its high board level. Clearing the records lets
  // one expected list serve all the cases.
  pins.changes.clear();
  port->signal_changed(c.signal, false, 150);
  port->signal_changed(c.signal, false, 160);  // no change
  // Raised while the routed pin is low, so a mix-up between the two signals would add a change at
  // 170.
  port->signal_changed(c.neighbour, true, 170);
  port->signal_changed(c.signal, true, 180);
  EXPECT_EQ(pins.changes,
            (std::vector<PinChange>{{c.letter, c.pin, false, 150}, {c.letter, c.pin, true, 180}}));
  EXPECT_EQ(rd(data_at(1u << c.pin)), 1u << c.pin) << "DATA reads the routed pin's level";
}

TEST_P(GpioRoute, OtherCodeOrMissingEnableDoesNotRoute) {
  const RouteCase& c = GetParam();
  make(c.letter);
  const bool board = port->pin_level(c.pin);
  route(c.pin, c.code + 1, 100);
  // The signal is set opposite to the board level, so each later check can tell which of the two
  // the pin follows. For PA1 the board is high and the signal low; for the PB pins it is the
  // reverse.
  port->signal_changed(c.signal, !board, 110);
  EXPECT_EQ(port->pin_level(c.pin), board) << "wrong PCTL code";
  wr(kPctl, c.code << (4 * c.pin), 120);
  EXPECT_EQ(port->pin_level(c.pin), !board) << "right code";
  wr(kDen, 0, 130);
  EXPECT_EQ(port->pin_level(c.pin), board) << "DEN cleared";
  // Restores DEN so that the next check depends on AFSEL alone; with DEN still 0 it would pass for
  // the wrong reason.
  wr(kDen, 0xFF, 140);
  wr(kAfsel, 0, 150);
  EXPECT_EQ(port->pin_level(c.pin), board) << "AFSEL cleared: an input";
}

INSTANTIATE_TEST_SUITE_P(
    Table, GpioRoute,
    ::testing::Values(RouteCase{"PA1_U0Tx", 'A', 1, 1, Signal::U0Tx, Signal::U1Tx},
                      RouteCase{"PB1_U1Tx", 'B', 1, 1, Signal::U1Tx, Signal::U0Tx},
                      RouteCase{"PB4_M0Pwm2", 'B', 4, 4, Signal::M0Pwm2, Signal::M0Pwm3},
                      RouteCase{"PB5_M0Pwm3", 'B', 5, 4, Signal::M0Pwm3, Signal::M0Pwm2}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(GpioTest, UartLineIdlesHighAndPwmOutputLowBeforeTheyReportAnything) {
  make('B');
  route(1, 1, 10);  // U1Tx: high from the start
  route(4, 4, 20);  // M0Pwm2: low, same as the board level
  EXPECT_EQ(pins.changes, (std::vector<PinChange>{{'B', 1, true, 10}}));
}

TEST_F(GpioTest, RoutingPa1ToUart0KeepsTheIdleLineHighWithoutAGlitch) {
  make('A');
  route(0, 1, 10);
  route(1, 1, 10);
  EXPECT_TRUE(pins.changes.empty());
  port->signal_changed(Signal::U0Tx, false, 30);  // start bit
  EXPECT_EQ(pins.changes, (std::vector<PinChange>{{'A', 1, false, 30}}));
}

TEST_F(GpioTest, PortEWithAnalogInputCarriesNoSignal) {
  make('E');
  // Pin 3 gets an alternate function and analog mode. Raising all four signals must then move no
  // pin on this port.
  wr(kAfsel, 0x08);
  wr(kAmsel, 0x08);
  for (Signal s : {Signal::U0Tx, Signal::U1Tx, Signal::M0Pwm2, Signal::M0Pwm3}) {
    port->signal_changed(s, true, 5);
  }
  EXPECT_TRUE(pins.changes.empty());
  EXPECT_EQ(rd(kAmsel), 0x08u);
}

// --- Pad control ----------------------------------------------------------------------------

TEST_F(GpioTest, DriveStrengthBitsExcludeEachOther) {
  make('B');
  struct Step {
    std::uint32_t reg, value, dr2r, dr4r, dr8r;
  };
  // Steps build on each other: setting a bit in one register clears it in the other two. Writing
  // 0x03 to DR8R turns DR4R from 0x0F into 0x0C, and then 0xF1 to DR2R takes bit 0 from DR8R,
  // leaving 0x02.
  const Step steps[] = {
      {kDr4r, 0x0F, 0xF0, 0x0F, 0x00},
      {kDr8r, 0x03, 0xF0, 0x0C, 0x03},
      {kDr2r, 0xF1, 0xF1, 0x0C, 0x02},
      {kDr4r, 0x0C, 0xF1, 0x0C, 0x02},  // rewriting set bits changes nothing else
  };
  for (const auto& s : steps) {
    wr(s.reg, s.value);
    EXPECT_EQ(rd(kDr2r), s.dr2r) << std::hex << s.reg << " " << s.value;
    EXPECT_EQ(rd(kDr4r), s.dr4r) << std::hex << s.reg << " " << s.value;
    EXPECT_EQ(rd(kDr8r), s.dr8r) << std::hex << s.reg << " " << s.value;
  }
}

TEST_F(GpioTest, PullUpAndPullDownExcludeEachOther) {
  make('A');
  wr(kPur, 0x0F);
  wr(kPdr, 0x03);
  EXPECT_EQ(rd(kPur), 0x0Cu);
  EXPECT_EQ(rd(kPdr), 0x03u);
  // Bit 0 moves back to the pull-up and leaves the pull-down, so PDR drops from 0x03 to 0x02. Bit
  // 1 is 0 in this write and stays pulled down.
  wr(kPur, 0x0D);
  EXPECT_EQ(rd(kPur), 0x0Du);
  EXPECT_EQ(rd(kPdr), 0x02u);
  EXPECT_TRUE(port->pin_level(0)) << "a pull-up holds an undriven pin high";
  EXPECT_FALSE(port->pin_level(1)) << "PA1's pull-down beats the board's";
}

TEST_F(GpioTest, PlainStorageRegistersReadBackWhatWasWritten) {
  make('B');
  for (std::uint32_t reg : {kDir, kIs, kIbe, kIev, kOdr, kSlr, kAmsel}) {
    wr(reg, 0x5A);
    EXPECT_EQ(rd(reg), 0x5Au) << std::hex << reg;
  }
  // PCTL uses all 32 bits, so it gets its own pattern to show that it is not cut to eight bits
  // like the registers above.
  wr(kPctl, 0x12345678);
  EXPECT_EQ(rd(kPctl), 0x12345678u);
  EXPECT_TRUE(log.guest_errors.empty());
}

// --- Lock and commit ------------------------------------------------------------------------

TEST_F(GpioTest, LockOpensOnlyWithTheKey) {
  make('B');
  wr(kLock, kKey);
  EXPECT_EQ(rd(kLock), 0u);
  // A wrong key closes an open lock. LOCK reads back the state, 1 for locked and 0 for open, not
  // the value written.
  wr(kLock, kKey + 1);
  EXPECT_EQ(rd(kLock), 1u);
  wr(kLock, kKey);
  wr(kLock, 0);
  EXPECT_EQ(rd(kLock), 1u);
}

// CR of a port without protected pins is hard-wired to 1s. Firmware commonly unlocks and writes
// it on every port (`CR = 0xFF`): the chip ignores that, and it is no guest error.
TEST_F(GpioTest, CommitRegisterOfPortsWithoutProtectedPinsIsHardwired) {
  for (char letter : {'E', 'B', 'A'}) {  // A last: its eight pins below
    SCOPED_TRACE(letter);
    make(letter);
    wr(kCr, 0x00);  // locked
    EXPECT_EQ(rd(kCr), 0xFFu);
    wr(kLock, kKey);
    wr(kCr, 0x0F);  // unlocked, but no bit is writable
    EXPECT_EQ(rd(kCr), 0xFFu);
    wr(kCr, 0xFF);
    EXPECT_EQ(rd(kCr), 0xFFu);
    // The streamed front() is evaluated only when the check fails, so it is not called on an empty
    // log.
    EXPECT_TRUE(log.guest_errors.empty()) << log.guest_errors.front();
    wr(kCr, 0x1FF);
    expect_guest_line("CR write 0x1ff changes reserved bits 0x100");
  }
  // Applies to port A, the last one made. With the lock closed, the writes below still take effect
  // on all eight pins.
  wr(kLock, 0);
  wr(kAfsel, 0xFF);
  wr(kDen, 0xFF);
  wr(kPur, 0xFF);
  EXPECT_EQ(rd(kAfsel), 0xFFu) << "every pin is committed without unlocking";
  EXPECT_EQ(rd(kDen), 0xFFu);
  EXPECT_EQ(rd(kPur), 0xFFu);
}

TEST_F(GpioTest, ProtectedPinNeedsUnlockAndCommitBeforeItsFunctionChanges) {
  make('D');
  wr(kAfsel, 0x80);
  expect_guest_line("AFSEL change on uncommitted pins 0x80 ignored");
  wr(kDen, 0x80);
  expect_guest_line("DEN change on uncommitted pins 0x80 ignored");
  EXPECT_EQ(rd(kAfsel), 0x00u);
  EXPECT_EQ(rd(kDen), 0x00u);
  wr(kCr, 0xFF);  // still locked
  expect_guest_line("CR write 0xff while locked ignored");
  EXPECT_EQ(rd(kCr), 0x7Fu);
  wr(kLock, kKey);
  wr(kCr, 0xFF);
  EXPECT_EQ(rd(kCr), 0xFFu);
  wr(kLock, 0);  // relocking keeps the commit
  // Works while locked because CR bit 7 is already set; the lock guards writes to CR, and CR
  // guards the pin's function.
  route(7, 1, 100);
  EXPECT_EQ(rd(kAfsel), 0x80u);
  EXPECT_TRUE(port->pin_level(7)) << "PD7 carries U2Tx, idle high";
  EXPECT_TRUE(log.guest_errors.empty()) << log.guest_errors.front();
}

TEST_F(GpioTest, UncommittedJtagPinsKeepTheirFunction) {
  make('C');
  wr(kAfsel, 0x00);
  // The pull-down write must be refused as well; if it were accepted, it would clear the pull-ups
  // that PUR still shows as 0x0F.
  wr(kPdr, 0x0F);
  EXPECT_EQ(rd(kAfsel), 0x0Fu);
  EXPECT_EQ(rd(kPur), 0x0Fu);
  EXPECT_EQ(rd(kPdr), 0x00u);
}

// --- Interrupt registers and unmodelled features ---------------------------------------------

// ADCCTL is modelled (the ADC trigger: tests/sim/board/gpio_adc_trigger_test.cpp); DMACTL is
// stored with no uDMA behind it, and says so once.
TEST_F(GpioTest, AdcAndDmaTriggerBitsAreStoredAndOnlyDmaCtlIsReported) {
  make('E');
  wr(kAdcCtl, 0x08);
  EXPECT_EQ(rd(kAdcCtl), 0x08u);
  EXPECT_TRUE(log.unimplemented_features.empty());
  wr(kDmaCtl, 0x01);
  EXPECT_EQ(rd(kDmaCtl), 0x01u);
  // Must be an ASSERT, since the next line indexes element 0.
  ASSERT_EQ(log.unimplemented_features.size(), 1u);
  EXPECT_NE(log.unimplemented_features[0].find("DMACTL"), std::string::npos) << log.unimplemented_features[0];
  EXPECT_TRUE(log.guest_errors.empty());
}

// --- Bad accesses ---------------------------------------------------------------------------

TEST_F(GpioTest, ReservedOffsetsReadZeroAndIgnoreWrites) {
  make('A');
  for (std::uint32_t offset : {0x424u, 0x4FCu, 0x538u, 0x800u, 0xFCCu}) {
    SCOPED_TRACE(offset);
    wr(offset, 0xFF);
    expect_guest_line("write of 0xff to reserved offset " + hex(offset) + " ignored");
    EXPECT_EQ(rd(offset), 0u);
    expect_guest_line("read of reserved offset " + hex(offset) + " (reads 0)");
  }
}

TEST_F(GpioTest, ReservedHighBitsAreDroppedAndLogged) {
  make('B');
  wr(kDir, 0x1FF);
  expect_guest_line("DIR write 0x1ff changes reserved bits 0x100 (kept)");
  // Bit 8 keeps its old 0, which is what "kept" in the message refers to; the eight valid bits are
  // still stored.
  EXPECT_EQ(rd(kDir), 0xFFu);
}

TEST_F(GpioTest, IdentificationRegistersAreReadOnly) {
  make('A');
  wr(0xFE0, 0);
  expect_guest_line("write to read-only PeriphID0 ignored");
  EXPECT_EQ(rd(0xFE0), 0x61u);
}

TEST_F(GpioTest, SubWordAccessWorksOnBytesOfTheWord) {
  make('A');
  // Replaces bits 31:16 of the reset value 0x00222211 with 0x0040 and keeps the low half, giving
  // 0x00402211. The byte reads below then pick 0x11 from bits 7:0 and 0x22 from bits 15:8.
  wr(kPctl + 2, 0x0040, 0, 2);  // upper half only: PA5 code 4, PA4 code 0
  EXPECT_EQ(rd(kPctl), 0x00402211u);
  EXPECT_EQ(rd(kPctl, 1), 0x11u);
  EXPECT_EQ(rd(kPctl + 1, 1), 0x22u);
  wr(kDir + 1, 0xFF, 0, 1);  // a byte of reserved bits
  EXPECT_EQ(rd(kDir), 0u);
  wr(kDir, 0x02, 0, 1);
  wr(kDen, 0x02, 0, 1);
  // The latch is already 0, so this write at 40 adds no record; PA1 fell at time 0, when the byte
  // write to DEN enabled it.
  wr(kData, 0x00, 40, 1);
  EXPECT_EQ(pins.changes, (std::vector<PinChange>{{'A', 1, false, 0}}));
  // wr() still expects the port to accept the access, but DEN must keep its value.
  wr(kDen + 1, 0x02, 0, 2);  // misaligned
  EXPECT_EQ(rd(kDen), 0x02u);
}

}  // namespace
}  // namespace boardsim
