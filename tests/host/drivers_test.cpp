// The drivers' register sequences on the host, through the register seam and a fake register file
// loaded with the chip's reset values.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "drivers/adc.h"
#include "drivers/gpio.h"
#include "drivers/pwm.h"
#include "drivers/sysctl.h"
#include "drivers/uart.h"
#include "tests/host/register_file.h"

namespace {

using fake::Access;
using fake::registers;

constexpr uint32_t RIS = 0x400FE050;
constexpr uint32_t MISC = 0x400FE058;
constexpr uint32_t RCC = 0x400FE060;
constexpr uint32_t RCC2 = 0x400FE070;
constexpr uint32_t GPIOHBCTL = 0x400FE06C;
constexpr uint32_t kMoscReady = 1u << 8;
constexpr uint32_t kPllLocked = 1u << 6;

class Drivers : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_registers();
    auto& v = registers().values;
    v[RCC] = 0x078E3AD1;
    v[RCC2] = 0x07C06810;
    v[0x400FE160] = 0x32;  // PLLFREQ0: MINT 50 for the 16 MHz crystal
    v[0x400FE164] = 0x01;  // PLLFREQ1: N = 1
    v[GPIOHBCTL] = 0x7E00;
  }

  // The raw status flags the oscillator and the PLL raise, as the chip would once they are ready.
  void chip_raises(uint32_t flags) {
    registers().on_read = [flags](uint32_t address, uint32_t stored) {
      return address == RIS ? stored | flags : stored;
    };
  }
};

TEST_F(Drivers, ClockSetReaches80MHzFromThePll) {
  chip_raises(kMoscReady | kPllLocked);
  SysCtlClockSet(0xC1000540);
  const uint32_t rcc = registers().value(RCC);
  const uint32_t rcc2 = registers().value(RCC2);
  EXPECT_EQ(rcc & 0x1, 0u) << "main oscillator enabled";
  EXPECT_EQ((rcc >> 6) & 0x1F, 0x15u) << "16 MHz crystal";
  EXPECT_EQ(rcc2 & 0x80000000u, 0x80000000u) << "RCC2 in use";
  EXPECT_EQ(rcc2 & (1u << 30), 1u << 30) << "DIV400";
  EXPECT_EQ((rcc2 >> 23) & 0x3F, 2u) << "SYSDIV2";
  EXPECT_EQ(rcc2 & (1u << 22), 0u) << "SYSDIV2LSB";
  EXPECT_EQ(rcc2 & ((1u << 13) | (1u << 11)), 0u) << "PLL powered and not bypassed";
  EXPECT_EQ((rcc2 >> 4) & 7, 0u) << "main oscillator source";
  EXPECT_EQ(SysCtlClockGet(), 80000000u);
}

// RCC is always written before RCC2, and the PLL's sticky lock flag is cleared before the wait.
TEST_F(Drivers, ClockSetKeepsTheRegisterWriteOrder) {
  chip_raises(kMoscReady | kPllLocked);
  SysCtlClockSet(0xC1000540);
  int last_rcc_write = -1;
  bool lock_flag_cleared = false;
  const auto& log = registers().log;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (!log[i].write) continue;
    if (log[i].address == RCC) last_rcc_write = static_cast<int>(i);
    if (log[i].address == MISC && log[i].value == kPllLocked) lock_flag_cleared = true;
    if (log[i].address == RCC2) {
      ASSERT_GE(last_rcc_write, 0);
      EXPECT_LT(last_rcc_write + 1, static_cast<int>(i)) << "another access between RCC and RCC2";
    }
  }
  EXPECT_TRUE(lock_flag_cleared);
}

TEST_F(Drivers, ClockSetWithoutCrystalGivesUpAndKeeps16MHz) {
  SysCtlClockSet(0xC1000540);
  EXPECT_EQ(registers().value(RCC), 0x078E3AD1u);
  EXPECT_EQ(registers().value(RCC2), 0x07C06810u);
  EXPECT_EQ(SysCtlClockGet(), 16000000u);
  EXPECT_GT(registers().reads_of(RIS), 1000u);
  EXPECT_LT(registers().reads_of(RIS), 1000000u) << "the wait is bounded";
}

TEST_F(Drivers, ClockSetWithoutPllLockRunsFromTheCrystal) {
  chip_raises(kMoscReady);
  SysCtlClockSet(0xC1000540);
  EXPECT_NE(registers().value(RCC2) & (1u << 11), 0u) << "still bypassed";
  EXPECT_EQ(SysCtlClockGet(), 16000000u);
}

struct ClockCase {
  uint32_t rcc;
  uint32_t rcc2;
  uint32_t hz;
};

TEST_F(Drivers, ClockGetFollowsTheRegisters) {
  const ClockCase cases[] = {
      {0x078E3AD1, 0x07C06810, 16000000},                       // reset: PIOSC
      {0x078E3AE1, 0x07C06810, 4000000},                        // PIOSC / 4
      {0x01CE1540, 0x07C06810, 50000000},                       // PLL, SYSDIV 3 (200 / 4)
      {0x01CE1540 | (1u << 11), 0x07C06810, 4000000},           // crystal bypassed, / 4
      {0x078E3D40, 0x07C06810, 16000000},                       // crystal, undivided
      {0x078E3540, 0xC1000000, 80000000},                       // RCC2, DIV400, 400 / 5
      {0x078E3540, 0xC1400000, 66666666},                       // 400 / 6
  };
  for (const ClockCase& c : cases) {
    registers().values[RCC] = c.rcc;
    registers().values[RCC2] = c.rcc2;
    EXPECT_EQ(SysCtlClockGet(), c.hz) << std::hex << c.rcc << " " << c.rcc2;
  }
}

TEST_F(Drivers, PeripheralRegistersComeFromClassAndInstance) {
  registers().values[0x400FE318] = 0xFF;  // PPUART
  registers().values[0x400FEA40] = 0x01;  // PRPWM
  SysCtlPeripheralEnable(0xF0001802);
  const std::vector<Access> enable = {
      {false, 0x400FE618, 0}, {true, 0x400FE618, 0x4}, {false, 0x400FE618, 0x4}};
  EXPECT_EQ(registers().log, enable) << "the gate is read back after it opens";
  EXPECT_TRUE(SysCtlPeripheralPresent(0xF0001802));
  EXPECT_FALSE(SysCtlPeripheralPresent(0xF0003801));
  EXPECT_TRUE(SysCtlPeripheralReady(0xF0004000));
  EXPECT_FALSE(SysCtlPeripheralReady(0xF0004001));

  registers().log.clear();
  SysCtlPeripheralEnable(0xF0001920);  // class 0x19 is no register offset
  SysCtlPeripheralEnable(0xF0001840);  // instance 64 has no bit
  EXPECT_FALSE(SysCtlPeripheralReady(0xF00018FF));
  EXPECT_TRUE(registers().log.empty());
}

TEST_F(Drivers, PinConfigurePicksTheApertureAndTheNibble) {
  registers().values[0x4000552C] = 0x00003300;  // PB PCTL preset
  GPIOPinConfigure(0x00011004);
  EXPECT_EQ(registers().value(0x4000552C), 0x00043300u);
  registers().values[GPIOHBCTL] = 0x7E00 | 0x1;  // port A on the AHB aperture
  GPIOPinConfigure(0x00000401);
  EXPECT_EQ(registers().value(0x4005852C), 0x10u);
  EXPECT_EQ(registers().value(0x4000452C), 0u);
  registers().log.clear();
  GPIOPinConfigure(0x00061004);  // port G does not exist
  GPIOPinConfigure(0x00002004);  // pin 8 does not exist
  EXPECT_EQ(registers().writes_to(0x4000552C).size(), 0u);
}

TEST_F(Drivers, PinTypesSetUpThePads) {
  registers().values[0x40004500] = 0xFF;  // DR2R reset
  GPIOPinTypeUART(0x40004000, 0x03);
  EXPECT_EQ(registers().value(0x40004420), 0x03u);  // AFSEL
  EXPECT_EQ(registers().value(0x4000451C), 0x03u);  // DEN
  EXPECT_EQ(registers().value(0x40004528), 0x00u);  // AMSEL
  GPIOPinTypeADC(0x40024000, 0x08);
  EXPECT_EQ(registers().value(0x40024420), 0x08u);  // AFSEL
  EXPECT_EQ(registers().value(0x4002451C), 0x00u);  // DEN
  EXPECT_EQ(registers().value(0x40024528), 0x08u);  // AMSEL
}

struct BaudCase {
  uint32_t clock;
  uint32_t baud;
  uint32_t ibrd;
  uint32_t fbrd;
  bool hse;
};

TEST_F(Drivers, UartDivisorsAndLineControl) {
  const BaudCase cases[] = {
      {16000000, 115200, 8, 44, false},
      {80000000, 115200, 43, 26, false},
      {50000000, 115200, 27, 8, false},
      {16000000, 1500000, 1, 21, true},  // beyond clock / 16: 8x sampling
  };
  for (const BaudCase& c : cases) {
    registers().log.clear();
    UARTConfigSetExpClk(0x4000C000, c.clock, c.baud, 0x60);
    EXPECT_EQ(registers().value(0x4000C024), c.ibrd) << c.clock << "/" << c.baud;
    EXPECT_EQ(registers().value(0x4000C028), c.fbrd) << c.clock << "/" << c.baud;
    EXPECT_EQ(registers().value(0x4000C02C), 0x70u) << "8-N-1 with FIFOs";
    EXPECT_EQ(registers().value(0x4000C030) & 0x321, c.hse ? 0x321u : 0x301u);
    // The divisors latch with the line-control write, so that comes after both.
    const auto& log = registers().log;
    const auto lcrh = std::find(log.rbegin(), log.rend(), Access{true, 0x4000C02C, 0x60});
    const auto fbrd = std::find_if(log.rbegin(), log.rend(), [](const Access& a) {
      return a.write && a.address == 0x4000C028;
    });
    EXPECT_GT(fbrd, lcrh) << "in reverse order: the last FBRD write before the last LCRH write";
  }
}

TEST_F(Drivers, UartWaitsForRoomAndForData) {
  int polls = 0;
  registers().on_read = [&polls](uint32_t address, uint32_t stored) {
    if (address == 0x4000C018) return ++polls < 3 ? 0x20u | 0x10u : 0x00u;  // TXFF, RXFE
    if (address == 0x4000C000) return 0x5A | 0x300u;  // a byte with framing and parity flags
    return stored;
  };
  UARTCharPut(0x4000C000, 'x');
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(registers().writes_to(0x4000C000), (std::vector<Access>{{true, 0x4000C000, 'x'}}));
  polls = 0;
  EXPECT_EQ(UARTCharGet(0x4000C000), 0x35A);
  EXPECT_EQ(polls, 3);
}

TEST_F(Drivers, AdcSequencerThreeSetUpAndRead) {
  registers().values[0x40038020] = 0x3210;  // SSPRI reset
  ADCSequenceConfigure(0x40038000, 3, 0, 0);
  ADCSequenceStepConfigure(0x40038000, 3, 0, 0x60);
  ADCSequenceEnable(0x40038000, 3);
  EXPECT_EQ(registers().value(0x40038014), 0u);       // EMUX
  EXPECT_EQ(registers().value(0x40038020), 0x0213u);  // SS3 highest, SS0 takes its old 3
  EXPECT_EQ(registers().value(0x400380A0), 0u);       // SSMUX3: AIN0
  EXPECT_EQ(registers().value(0x400380A4), 0x6u);     // SSCTL3: IE0 | END0
  EXPECT_EQ(registers().value(0x40038000), 0x8u);     // ACTSS
  ADCProcessorTrigger(0x40038000, 3);
  EXPECT_EQ(registers().value(0x40038028), 0x8u);     // PSSI
  registers().values[0x40038004] = 0x8;
  EXPECT_NE(ADCIntStatus(0x40038000, 3, false), 0u);
  EXPECT_EQ(ADCIntStatus(0x40038000, 3, true), 0u);
  ADCIntClear(0x40038000, 3);
  EXPECT_EQ(registers().value(0x4003800C), 0x8u);     // ISC

  // The FIFO of sequencer 3 holds one result; it is copied until the status says empty.
  int reads = 0;
  registers().on_read = [&reads](uint32_t address, uint32_t stored) {
    if (address == 0x400380AC) return reads == 0 ? 0x000u : 0x100u;
    if (address == 0x400380A8) return ++reads, 0xABCu;
    return stored;
  };
  uint32_t buffer[8] = {};
  EXPECT_EQ(ADCSequenceDataGet(0x40038000, 3, buffer), 1);
  EXPECT_EQ(buffer[0], 0xABCu);
  // A FIFO that never reports empty still stops at eight words.
  registers().on_read = [](uint32_t address, uint32_t stored) {
    return address == 0x4003804C ? 0u : stored;
  };
  EXPECT_EQ(ADCSequenceDataGet(0x40038000, 0, buffer), 8);
  registers().log.clear();
  ADCSequenceStepConfigure(0x40038000, 3, 1, 0x60);  // sequencer 3 has one step only
  ADCSequenceConfigure(0x40038000, 4, 0, 0);
  EXPECT_TRUE(registers().log.empty());
}

// Each sequencer's FIFO holds at most its depth (8, 4, 4, 1 words): a status that never reports
// empty must not make the copy run past a buffer sized for that sequencer.
TEST_F(Drivers, AdcDataGetStopsAtTheSequencersFifoDepth) {
  constexpr uint32_t kGuard = 0xDEADBEEF;
  const int32_t depth[] = {8, 4, 4, 1};
  for (uint32_t sequencer = 0; sequencer < 4; ++sequencer) {
    const uint32_t fifo = 0x40038048 + 0x20 * sequencer;
    registers().on_read = [fifo](uint32_t address, uint32_t stored) {
      if (address == fifo + 4) return 0u;  // SSFSTAT: never empty
      if (address == fifo) return 0x123u;
      return stored;
    };
    uint32_t buffer[9];
    std::fill(std::begin(buffer), std::end(buffer), kGuard);
    EXPECT_EQ(ADCSequenceDataGet(0x40038000, sequencer, buffer), depth[sequencer]) << sequencer;
    for (int32_t i = 0; i < 9; ++i) {
      EXPECT_EQ(buffer[i], i < depth[sequencer] ? 0x123u : kGuard) << sequencer << " word " << i;
    }
    EXPECT_EQ(registers().reads_of(fifo), static_cast<std::size_t>(depth[sequencer]));
    registers().log.clear();
  }
}

// The chip needs four distinct sequencer priorities: the one displaced takes the one given up.
TEST_F(Drivers, AdcPrioritiesStayDistinct) {
  const std::pair<uint32_t, uint32_t> requests[] = {{3, 2}, {0, 2}, {1, 1}, {2, 0}};
  const uint32_t after[] = {0x2310, 0x0312, 0x0312, 0x3012};
  registers().values[0x40038020] = 0x3210;
  for (std::size_t i = 0; i < 4; ++i) {
    ADCSequenceConfigure(0x40038000, requests[i].first, 0, requests[i].second);
    EXPECT_EQ(registers().value(0x40038020), after[i]) << "request " << i;
  }
}

struct WidthCase {
  uint32_t width;
  uint32_t compare;
  uint32_t gena;
};

// A width of 0 must give a low output: the compare equal to the load loses to the load event,
// so the reload itself drives low; any other width drives high at the reload.
TEST_F(Drivers, PulseWidthSetsCompareAndReloadAction) {
  PWMGenConfigure(0x40028000, 0x80, 0);
  PWMGenPeriodSet(0x40028000, 0x80, 2000);
  EXPECT_EQ(registers().value(0x40028090), 1999u);  // LOAD
  EXPECT_EQ(registers().value(0x400280A0), 0x8Cu);  // GENA
  EXPECT_EQ(registers().value(0x400280A4), 0x80Cu); // GENB
  const WidthCase cases[] = {
      {0, 1999, 0x88}, {1, 1998, 0x8C}, {1000, 999, 0x8C}, {2000, 0xFFFF, 0x8C}, {0, 1999, 0x88},
  };
  for (const WidthCase& c : cases) {
    PWMPulseWidthSet(0x40028000, 0x82, c.width);
    EXPECT_EQ(registers().value(0x40028098), c.compare) << "width " << c.width;
    EXPECT_EQ(registers().value(0x400280A0), c.gena) << "width " << c.width;
  }
  PWMPulseWidthSet(0x40028000, 0x83, 0);
  EXPECT_EQ(registers().value(0x4002809C), 1999u);   // CMPB
  EXPECT_EQ(registers().value(0x400280A4), 0x808u);  // GENB reload drives low
  PWMGenEnable(0x40028000, 0x80);
  PWMOutputState(0x40028000, 0x04, true);
  EXPECT_EQ(registers().value(0x40028080), 1u);
  EXPECT_EQ(registers().value(0x40028008), 4u);
  PWMOutputState(0x40028000, 0x04, false);
  EXPECT_EQ(registers().value(0x40028008), 0u);
}

// The high time of the period that starts at a counter zero, in count-down mode: the zero takes in
// the compare value last written, the load one tick later applies GENA's reload action (written
// at once), and a compare equal to the load loses to the load event.
uint32_t period_high_ticks(uint32_t load, uint32_t compare, uint32_t gena) {
  const uint32_t reload_action = (gena >> 2) & 3;
  if (reload_action == 2) return 0;  // low at the reload, and the compare drives low as well
  return compare >= load ? load + 1 : load - compare;  // no compare event: high all period
}

struct WidthChange {
  uint32_t from;
  uint32_t to;
};

// PWMPulseWidthSet writes the compare value and the reload action a few clocks apart, and the
// counter's zero can fall between any two of its accesses. Whichever access it follows, the period
// after it must have the old width or the new one: never a full period high on the way to 0, nor
// one with a stale compare value on the way up.
TEST_F(Drivers, PulseWidthChangeGivesNoWrongPeriodWhereverTheZeroFalls) {
  constexpr uint32_t kCmpa = 0x40028098, kGena = 0x400280A0, kLoad = 1999;
  const WidthChange changes[] = {{1000, 0}, {0, 1000}, {2000, 0}, {0, 2000}, {1, 0},
                                 {0, 1},    {1998, 0}, {1000, 1500}, {1500, 1000}, {0, 0}};
  for (const WidthChange& c : changes) {
    fake::reset_registers();
    PWMGenConfigure(0x40028000, 0x80, 0);
    PWMGenPeriodSet(0x40028000, 0x80, 2000);
    PWMPulseWidthSet(0x40028000, 0x82, c.from);
    const uint32_t old_compare = registers().value(kCmpa);
    const uint32_t old_gena = registers().value(kGena);
    ASSERT_EQ(period_high_ticks(kLoad, old_compare, old_gena), c.from);
    registers().log.clear();

    PWMPulseWidthSet(0x40028000, 0x82, c.to);
    const auto& log = registers().log;
    for (std::size_t zero_after = 0; zero_after <= log.size(); ++zero_after) {
      uint32_t compare = old_compare, gena = old_gena;
      for (std::size_t i = 0; i < zero_after; ++i) {
        if (log[i].write && log[i].address == kCmpa) compare = log[i].value;
        if (log[i].write && log[i].address == kGena) gena = log[i].value;
      }
      const uint32_t high = period_high_ticks(kLoad, compare, gena);
      EXPECT_TRUE(high == c.from || high == c.to)
          << c.from << " -> " << c.to << ": zero after access " << zero_after << " gives " << high
          << " ticks high";
    }
    // Once both writes are in, every later period has the new width.
    EXPECT_EQ(period_high_ticks(kLoad, registers().value(kCmpa), registers().value(kGena)), c.to);
  }
}

// RCC's PWM clock divider (USEPWMDIV, bit 20, and PWMDIV, bits 19:17) is no business of the clock
// set-up: every RCC write keeps them as they were, on every path (PLL locked, no lock, no crystal,
// oscillator only).
TEST_F(Drivers, ClockSetKeepsThePwmDivider) {
  constexpr uint32_t kPwmDivider = 0x001E0000;
  const uint32_t dividers[] = {0x00000000, 0x000E0000, 0x00100000, 0x001A0000, kPwmDivider};
  const uint32_t flags[] = {kMoscReady | kPllLocked, kMoscReady, 0};
  const uint32_t configs[] = {0xC1000540, 0x01C00540, 0x00003D40, 0x00003810};
  for (const uint32_t divider : dividers) {
    for (const uint32_t raised : flags) {
      for (const uint32_t config : configs) {
        SetUp();
        registers().values[RCC] = (0x078E3AD1 & ~kPwmDivider) | divider;
        chip_raises(raised);
        SysCtlClockSet(config);
        const auto rcc_writes = registers().writes_to(RCC);
        ASSERT_FALSE(rcc_writes.empty());
        for (const Access& w : rcc_writes) {
          EXPECT_EQ(w.value & kPwmDivider, divider)
              << std::hex << "divider " << divider << " config " << config << " flags " << raised;
        }
      }
    }
  }
}

// A live UART is reprogrammed only once the character on the wire is out: while FR.BUSY reads 1
// no UART register is written.
TEST_F(Drivers, UartConfigWaitsForTheUartToGoIdle) {
  constexpr uint32_t kFr = 0x4000C018, kBusy = 1u << 3;
  int busy_polls = 0;
  registers().on_read = [&busy_polls](uint32_t address, uint32_t stored) {
    if (address == kFr) return busy_polls++ < 5 ? kBusy : 0u;
    return stored;
  };
  registers().values[0x4000C030] = 0x301;  // enabled, mid-character
  UARTConfigSetExpClk(0x4000C000, 16000000, 115200, 0x60);
  const auto& log = registers().log;
  const auto idle = std::find_if(log.begin(), log.end(), [](const Access& a) {
    return !a.write && a.address == kFr && (a.value & kBusy) == 0;
  });
  ASSERT_NE(idle, log.end());
  EXPECT_EQ(std::count_if(log.begin(), idle, [](const Access& a) { return a.address == kFr; }), 5);
  const auto first_uart_write = std::find_if(log.begin(), log.end(), [](const Access& a) {
    return a.write && a.address >= 0x4000C000 && a.address < 0x4000D000;
  });
  EXPECT_GT(first_uart_write, idle) << "a UART register written while BUSY";
  EXPECT_EQ(registers().value(0x4000C024), 8u) << "and then it is reprogrammed";
}

struct PadCase {
  const char* name;
  void (*set_up)(uint32_t, uint8_t);
  uint32_t port;
  uint8_t pins;
  bool analog;
};

// Pad registers of a port and what each must hold for the pins afterwards (the other pins keep
// what they had): peripheral pins are digital, 2 mA, push-pull, unpulled; analog pins are inputs
// with the digital buffer off and the analog switch on. DIR of a peripheral pin is the
// peripheral's business (AFSEL set) and is left alone.
TEST_F(Drivers, PinTypesSetUpEachPadAndLeaveTheOtherPins) {
  const PadCase cases[] = {
      {"UART PA0/PA1", GPIOPinTypeUART, 0x40004000, 0x03, false},
      {"PWM PB4", GPIOPinTypePWM, 0x40005000, 0x10, false},
      {"ADC PE3", GPIOPinTypeADC, 0x40024000, 0x08, true},
  };
  enum Expect { kSet, kClear, kKept };
  struct Pad {
    uint32_t offset;
    Expect digital;
    Expect analog;
  };
  const Pad pads[] = {
      {0x400, kKept, kClear},   // DIR: analog pins are inputs
      {0x420, kSet, kSet},      // AFSEL
      {0x500, kSet, kKept},     // DR2R: 2 mA (the chip clears the 4 and 8 mA bits)
      {0x504, kKept, kKept},    // DR4R
      {0x508, kKept, kKept},    // DR8R
      {0x50C, kClear, kKept},   // ODR: push-pull
      {0x510, kClear, kClear},  // PUR
      {0x514, kClear, kClear},  // PDR
      {0x51C, kSet, kClear},    // DEN
      {0x528, kClear, kSet},    // AMSEL
      {0x52C, kKept, kKept},    // PCTL: GPIOPinConfigure's
  };
  for (const PadCase& c : cases) {
    for (const uint32_t preset : {0x00000000u, 0xFFFFFFFFu, 0x5A5A5A5Au, 0xA5A5A5A5u}) {
      fake::reset_registers();
      for (const Pad& pad : pads) registers().values[c.port + pad.offset] = preset & 0xFF;
      c.set_up(c.port, c.pins);
      for (const Pad& pad : pads) {
        const Expect e = c.analog ? pad.analog : pad.digital;
        const uint32_t before = preset & 0xFF;
        const uint32_t want = e == kSet ? before | c.pins : e == kClear ? before & ~uint32_t{c.pins} : before;
        EXPECT_EQ(registers().value(c.port + pad.offset), want)
            << c.name << std::hex << " offset 0x" << pad.offset << " preset 0x" << before;
      }
    }
  }
}

// The driver counts down only: a configuration asking for up/down counting (bit 1) still gets a
// count-down generator, with count-down actions and period, while its other fields go through.
TEST_F(Drivers, GenConfigureKeepsTheGeneratorCountingDown) {
  registers().values[0x40028080] = 0x2;  // left in up/down mode by earlier code
  PWMGenConfigure(0x40028000, 0x80, 0x2 | 0x4);  // up/down and DEBUG
  EXPECT_EQ(registers().value(0x40028080), 0x4u) << "MODE cleared, DEBUG kept, not enabled";
  EXPECT_EQ(registers().value(0x400280A0), 0x8Cu);
  EXPECT_EQ(registers().value(0x400280A4), 0x80Cu);
  PWMGenPeriodSet(0x40028000, 0x80, 2000);
  EXPECT_EQ(registers().value(0x40028090), 1999u);
  PWMPulseWidthSet(0x40028000, 0x82, 500);
  EXPECT_EQ(registers().value(0x40028098), 1499u);
}

}  // namespace
