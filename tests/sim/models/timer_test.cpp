// The general-purpose timers against the datasheet's rules: the register sheet's registers, the
// counting modes (one-shot and periodic, up and down, 16/32/64 bits, the prescaler as divider and
// as extension) with their time-out and match times in picoseconds, snapshot, wait-on-trigger,
// the capture modes with input edges, PWM output edges, the RTC, load-update modes, stall, SYNC
// and the reserved modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/signals.h"
#include "models/timer.h"
#include "support/fakes.h"
#include "support/register_table.h"

namespace boardsim {
namespace {

using fakes::FakeClockTree;
using fakes::IrqChange;
using fakes::RecordingIrqSink;
using fakes::RecordingLog;
using fakes::RecordingSignalSink;
using fakes::SignalChange;

constexpr std::uint32_t kCfg = 0x000, kTamr = 0x004, kTbmr = 0x008, kCtl = 0x00C, kSync = 0x010, kImr = 0x018,
                        kRis = 0x01C, kMis = 0x020, kIcr = 0x024, kTailr = 0x028, kTbilr = 0x02C,
                        kTamatchr = 0x030, kTbmatchr = 0x034, kTapr = 0x038, kTapmr = 0x040, kTar = 0x048,
                        kTbr = 0x04C, kTav = 0x050, kTbv = 0x054, kRtcpd = 0x058, kTaps = 0x05C, kTapv = 0x064;
// TnMR and CTL bits, RIS flags.
constexpr std::uint32_t kOneShot = 1, kPeriodic = 2, kCapture = 3, kCmr = 1u << 2, kAms = 1u << 3, kCdir = 1u << 4,
                        kMie = 1u << 5, kWot = 1u << 6, kSnaps = 1u << 7, kIld = 1u << 8, kPwmie = 1u << 9,
                        kMrsu = 1u << 10;
constexpr std::uint32_t kTaen = 1, kTastall = 1u << 1, kTbEn = 1u << 8, kTapwml = 1u << 6;
constexpr std::uint32_t kTatoRis = 1, kCamRis = 1u << 1, kCaeRis = 1u << 2, kRtcRis = 1u << 3, kTamRis = 1u << 4,
                        kTbtoRis = 1u << 8;

constexpr std::uint32_t kHz = 80'000'000;
constexpr Picos kTick = 12'500;  // 80 MHz

struct Rig {
  explicit Rig(Timer::Kind kind = Timer::Kind::Narrow, unsigned index = 1)
      : clocks(kHz),
        timer(kind, index, clocks, log, signals,
              {signal_id(ccp_signal(kind == Timer::Kind::Wide, index, 0)),
               signal_id(ccp_signal(kind == Timer::Kind::Wide, index, 1))}) {
    timer.irq_output(0)->connect(&irqs, 0);
    timer.irq_output(1)->connect(&irqs, 1);
  }
  void write(std::uint32_t offset, std::uint32_t value, Picos now) { ASSERT_TRUE(timer.write(offset, 4, value, now)); }
  std::uint32_t read(std::uint32_t offset, Picos now) {
    std::uint32_t v = 0;
    EXPECT_TRUE(timer.read(offset, 4, now, v));
    return v;
  }
  // The times output `line` rose.
  std::vector<Picos> rises(unsigned line) const {
    std::vector<Picos> t;
    for (const IrqChange& c : irqs.changes)
      if (c.line == line && c.level) t.push_back(c.when);
    return t;
  }
  // Runs the model's events up to `until`, clearing every flag as an interrupt handler would.
  void run_clearing(Picos until) {
    for (Picos t = timer.next_event(); t <= until; t = timer.next_event()) {
      timer.advance_to(t);
      write(kIcr, 0xF1F, t);
    }
    timer.advance_to(until);
  }

  FakeClockTree clocks;
  RecordingLog log;
  RecordingSignalSink signals;
  RecordingIrqSink irqs;
  Timer timer;
};

// --- Registers -----------------------------------------------------------------------------------

TEST(TimerRegisters, EveryRegisterOfTheSheetIsDeclaredWithItsResetValue) {
  RecordingLog log;
  FakeClockTree clocks;
  RecordingSignalSink signals;
  Timer t0(Timer::Kind::Narrow, 0, clocks, log, signals, {0, 1});
  testing::expect_registers_as_in_sheet(t0, t0.registers(), sheet::kTimer0);
  Timer w0(Timer::Kind::Wide, 0, clocks, log, signals, {0, 1});
  testing::expect_registers_as_in_sheet(w0, w0.registers(), sheet::kWtimer0);
  EXPECT_TRUE(log.guest_errors.empty());
  Timer t1(Timer::Kind::Narrow, 1, clocks, log, signals, {0, 1});
  std::uint32_t v = 0;
  t1.read(kSync, 4, 0, v);
  EXPECT_EQ(log.guest_errors.size(), 1u) << "SYNC is TIMER0's only";
}

// Read-only registers keep their value and say so; ICR reads 0; the 16-bit B registers of a 16/32
// module have no upper half.
TEST(TimerRegisters, AccessAsInTheSheet) {
  struct Case {
    const char* name;
    std::uint32_t offset;
    bool read_only;
  };
  const Case cases[] = {{"RIS", kRis, true},  {"MIS", kMis, true},  {"TAR", kTar, true}, {"TBR", kTbr, true},
                        {"RTCPD", kRtcpd, true}, {"TAPS", kTaps, true}, {"TAPV", kTapv, true}, {"PP", 0xFC0, true},
                        {"TAILR", kTailr, false}, {"TAMATCHR", kTamatchr, false}, {"TAPR", kTapr, false}};
  for (const Case& c : cases) {
    Rig rig;
    const std::uint32_t before = rig.read(c.offset, 0);
    rig.log.clear();
    rig.write(c.offset, c.read_only ? ~before : 0x12, 0);
    EXPECT_EQ(rig.read(c.offset, 0), c.read_only ? before : 0x12u) << c.name;
    EXPECT_EQ(rig.log.guest_errors.size(), c.read_only ? 1u : 0u) << c.name;
  }
  Rig rig;
  rig.write(kCfg, 4, 0);
  rig.write(kTbilr, 0x1234, 0);
  EXPECT_EQ(rig.read(kTbilr, 0), 0x1234u);
  rig.log.clear();
  rig.write(kTbilr, 0x1'0000, 0);
  EXPECT_EQ(rig.log.guest_errors.size(), 1u) << "bit 16 of a 16-bit register is reserved";
  EXPECT_EQ(rig.read(kIcr, 0), 0u);
  Rig wide(Timer::Kind::Wide);
  wide.write(kTapr, 0xABCD, 0);
  EXPECT_EQ(wide.read(kTapr, 0), 0xABCDu) << "a wide module's prescaler has 16 bits";
}

// --- Counting modes ------------------------------------------------------------------------------

struct ModeCase {
  const char* name;
  Timer::Kind kind;
  std::uint32_t cfg;
  std::uint32_t mr;
  std::uint64_t ilr;  // 64 bits: TBILR:TAILR of a concatenated wide module
  std::uint32_t pr;
  unsigned half;
  std::uint64_t first;   // system clocks from the enable to the first time-out
  std::uint64_t period;  // clocks between time-outs (0: one-shot)
};

// Down: ILR to 0, time-out at 0, ILR + 1 clocks a period. Up: 0 to ILR, time-out at ILR. Split
// and down, the prescaler divides: (ILR + 1) * (PR + 1) clocks, the time-out where count and
// prescaler are 0; counting up, {PR, ILR} is the end value.
const ModeCase kModes[] = {
    {"Periodic32Down", Timer::Kind::Narrow, 0, kPeriodic, 79'999, 0, 0, 79'999, 80'000},
    {"OneShot32Down", Timer::Kind::Narrow, 0, kOneShot, 1'000, 0, 0, 1'000, 0},
    {"Periodic32Up", Timer::Kind::Narrow, 0, kPeriodic | kCdir, 500, 0, 0, 500, 501},
    {"OneShot32Up", Timer::Kind::Narrow, 0, kOneShot | kCdir, 500, 0, 0, 500, 0},
    {"Periodic16DownA", Timer::Kind::Narrow, 4, kPeriodic, 999, 0, 0, 999, 1'000},
    {"Periodic16DownB", Timer::Kind::Narrow, 4, kPeriodic, 999, 0, 1, 999, 1'000},
    {"Periodic16DownPrescaled", Timer::Kind::Narrow, 4, kPeriodic, 99, 7, 0, 799, 800},
    {"OneShot16DownPrescaledB", Timer::Kind::Narrow, 4, kOneShot, 9, 255, 1, 2'559, 0},
    {"Periodic16UpExtended", Timer::Kind::Narrow, 4, kPeriodic | kCdir, 0x0010, 2, 0, 0x2'0010, 0x2'0011},
    {"Periodic64Down", Timer::Kind::Wide, 0, kPeriodic, 0x1'0000'0005ull, 0, 0, 0x1'0000'0005ull, 0x1'0000'0006ull},
    {"OneShot64Up", Timer::Kind::Wide, 0, kOneShot | kCdir, 0x2'0000'0000ull, 0, 0, 0x2'0000'0000ull, 0},
    {"Periodic32SplitWideDownPrescaled", Timer::Kind::Wide, 4, kPeriodic, 999, 0x1FF, 1, 512'000 - 1, 512'000},
    {"Periodic32SplitWideUpExtended", Timer::Kind::Wide, 4, kPeriodic | kCdir, 3, 1, 0, 0x1'0000'0003ull,
     0x1'0000'0004ull},
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class TimerMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TimerMode, TimeOutsAtTheirPicoseconds) {
  const ModeCase& c = GetParam();
  Rig rig(c.kind);
  const std::uint32_t d = 4 * c.half;
  const Picos t0 = 7 * kTick;
  rig.write(kCfg, c.cfg, 0);
  rig.write(kTamr + d, c.mr, 0);
  if (c.kind == Timer::Kind::Wide && c.cfg == 0) rig.write(kTbilr, static_cast<std::uint32_t>(c.ilr >> 32), 0);
  rig.write(kTailr + d, static_cast<std::uint32_t>(c.ilr), 0);
  rig.write(kTapr + d, c.pr, 0);
  rig.write(kImr, c.half ? 0x100 : 0x1, 0);
  rig.write(kCtl, c.half ? kTbEn : kTaen, t0);
  const Picos first = t0 + c.first * kTick;
  EXPECT_EQ(rig.timer.next_event(), first);
  rig.run_clearing(first + 2 * c.period * kTick + kTick);
  const std::vector<Picos> rises = rig.rises(c.half);
  ASSERT_FALSE(rises.empty());
  EXPECT_EQ(rises[0], first);
  if (c.period == 0) {
    EXPECT_EQ(rises.size(), 1u) << "one-shot";
    EXPECT_EQ(rig.read(kCtl, first) & (c.half ? kTbEn : kTaen), 0u) << "a one-shot time-out clears TnEN";
    EXPECT_EQ(rig.timer.next_event(), kNever);
  } else {
    ASSERT_EQ(rises.size(), 3u);
    EXPECT_EQ(rises[1], first + c.period * kTick);
    EXPECT_EQ(rises[2], first + 2 * c.period * kTick);
  }
  EXPECT_TRUE(rig.log.guest_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, TimerMode, ::testing::ValuesIn(kModes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The count as TAV/TAR show it: down from ILR one per clock; split and prescaled, bits 23:16 are
// the prescaler (counting PR..0 once per clock), the count moving at its wrap.
TEST(TimerCount, ValuesAsTheyRead) {
  Rig rig;
  rig.write(kTamr, kPeriodic, 0);
  rig.write(kTailr, 1000, 0);
  rig.write(kCtl, kTaen, 0);
  EXPECT_EQ(rig.read(kTav, 0), 1000u);
  EXPECT_EQ(rig.read(kTar, 10 * kTick), 990u);
  EXPECT_EQ(rig.read(kTar, 1000 * kTick), 0u);
  EXPECT_EQ(rig.read(kTar, 1001 * kTick), 1000u) << "the reload";

  Rig split;
  split.write(kCfg, 4, 0);
  split.write(kTamr, kPeriodic, 0);
  split.write(kTailr, 50, 0);
  split.write(kTapr, 3, 0);
  split.write(kCtl, kTaen, 0);
  EXPECT_EQ(split.read(kTar, 0), (3u << 16) | 50);
  EXPECT_EQ(split.read(kTar, 1 * kTick), (2u << 16) | 50);
  EXPECT_EQ(split.read(kTar, 4 * kTick), (3u << 16) | 49);
  EXPECT_EQ(split.read(kTapv, 5 * kTick), 2u);
  // TAV writes load count and prescaler.
  split.write(kTav, (1u << 16) | 7, 10 * kTick);
  EXPECT_EQ(split.read(kTav, 11 * kTick), 7u);
}

// A concatenated wide module: the A registers are bits 31:0, the B registers bits 63:32.
TEST(TimerCount, SixtyFourBitsReadAsTwoWords) {
  Rig rig(Timer::Kind::Wide);
  rig.write(kTamr, kPeriodic, 0);
  rig.write(kTbilr, 0x1, 0);
  rig.write(kTailr, 0x0000'0002, 0);
  rig.write(kCtl, kTaen, 0);
  EXPECT_EQ(rig.read(kTbv, 0), 1u);
  EXPECT_EQ(rig.read(kTav, 0), 2u);
  EXPECT_EQ(rig.read(kTbr, 3 * kTick), 0u);
  EXPECT_EQ(rig.read(kTar, 3 * kTick), 0xFFFF'FFFFu);
}

// Match: the count entering MATCHR sets TAMRIS (with TAMIE), the count going on.
TEST(TimerMatch, MatchFlagAtTheMatchingCount) {
  struct Case {
    std::uint32_t mr;
    std::uint64_t match_clock;
  };
  for (const Case& c : {Case{kPeriodic | kMie, 1000 - 400}, Case{kPeriodic | kMie | kCdir, 400}}) {
    Rig rig;
    rig.write(kTamr, c.mr, 0);
    rig.write(kTailr, 1000, 0);
    rig.write(kTamatchr, 400, 0);
    rig.write(kImr, 0x10, 0);
    rig.write(kCtl, kTaen, 0);
    rig.timer.advance_to(c.match_clock * kTick - 1);
    EXPECT_EQ(rig.read(kRis, c.match_clock * kTick - 1) & kTamRis, 0u);
    rig.timer.advance_to(c.match_clock * kTick);
    EXPECT_EQ(rig.rises(0), std::vector<Picos>{c.match_clock * kTick});
    EXPECT_EQ(rig.read(kRis, c.match_clock * kTick), kTamRis) << "no time-out yet";
  }
  Rig off;
  off.write(kTamr, kPeriodic, 0);  // TAMIE clear: no match flag
  off.write(kTailr, 1000, 0);
  off.write(kTamatchr, 400, 0);
  off.write(kCtl, kTaen, 0);
  EXPECT_EQ(off.read(kRis, 700 * kTick) & kTamRis, 0u);
}

// TnILD/TnMRSU: without them a new ILR loads the count at once; with TnILD the running period
// ends as it was and the next one has the new length.
TEST(TimerUpdate, LoadNowOrAtTheTimeOut) {
  for (const bool ild : {false, true}) {
    Rig rig;
    rig.write(kTamr, kPeriodic | (ild ? kIld : 0), 0);
    rig.write(kTailr, 100, 0);
    rig.write(kImr, 1, 0);
    rig.write(kCtl, kTaen, 0);
    rig.write(kTailr, 50, 10 * kTick);
    rig.run_clearing(400 * kTick);
    const std::vector<Picos> rises = rig.rises(0);
    ASSERT_GE(rises.size(), 2u);
    if (ild) {
      EXPECT_EQ(rises[0], 100 * kTick);
      EXPECT_EQ(rises[1], (100 + 51) * kTick);
    } else {
      EXPECT_EQ(rises[0], (10 + 50) * kTick);
      EXPECT_EQ(rises[1], (10 + 50 + 51) * kTick);
    }
  }
}

TEST(TimerUpdate, MatchNowOrAtTheTimeOut) {
  for (const bool mrsu : {false, true}) {
    Rig rig;
    rig.write(kTamr, kPeriodic | kMie | (mrsu ? kMrsu : 0), 0);
    rig.write(kTailr, 100, 0);
    rig.write(kTamatchr, 90, 0);  // at clock 10
    rig.write(kImr, 0x10, 0);
    rig.write(kCtl, kTaen, 0);
    rig.write(kTamatchr, 20, 5 * kTick);  // at clock 80 of a period
    rig.run_clearing(200 * kTick);
    const std::vector<Picos> rises = rig.rises(0);
    ASSERT_GE(rises.size(), 2u);
    EXPECT_EQ(rises[0], mrsu ? 10 * kTick : 80 * kTick);
    EXPECT_EQ(rises[1], mrsu ? (101 + 80) * kTick : (101 + 80) * kTick);
    if (mrsu) {
      EXPECT_EQ(rises.size(), 2u) << "the old match in the first period, the new one after the time-out";
    }
  }
}

// Snapshot (periodic, TnSNAPS): TAR holds the count at the last time-out, TAV stays live.
TEST(TimerSnapshot, TarHoldsTheCountOfTheLastTimeOut) {
  Rig rig;
  rig.write(kTamr, kPeriodic | kCdir | kSnaps, 0);
  rig.write(kTailr, 100, 0);
  rig.write(kCtl, kTaen, 0);
  EXPECT_EQ(rig.read(kTar, 50 * kTick), 0xFFFF'FFFFu) << "no time-out yet: the reset value";
  EXPECT_EQ(rig.read(kTar, 130 * kTick), 100u);
  EXPECT_EQ(rig.read(kTav, 130 * kTick), 29u);
}

// Wait-on-trigger: B waits for A's time-out; the next module's A waits for this module's B.
TEST(TimerDaisyChain, EachTimerWaitsForTheOneBefore) {
  Rig rig;
  Rig next(Timer::Kind::Narrow, 2);
  rig.timer.set_chain_successor(&next.timer);
  rig.write(kCfg, 4, 0);
  rig.write(kTamr, kOneShot, 0);
  rig.write(kTailr, 100, 0);
  rig.write(kTbmr, kOneShot | kWot, 0);
  rig.write(kTbilr, 50, 0);
  rig.write(kImr, 0x101, 0);
  next.write(kTamr, kOneShot | kWot, 0);
  next.write(kTailr, 10, 0);
  next.write(kImr, 1, 0);
  next.write(kCtl, kTaen, 0);
  rig.write(kCtl, kTaen | kTbEn, 0);
  EXPECT_EQ(rig.read(kTbv, 50 * kTick), 50u) << "B holds while it waits";
  for (Picos t = rig.timer.next_event(); t != kNever; t = rig.timer.next_event()) rig.timer.advance_to(t);
  for (Picos t = next.timer.next_event(); t != kNever; t = next.timer.next_event()) next.timer.advance_to(t);
  EXPECT_EQ(rig.rises(0), std::vector<Picos>{100 * kTick});
  EXPECT_EQ(rig.rises(1), std::vector<Picos>{150 * kTick});
  EXPECT_EQ(next.rises(0), std::vector<Picos>{160 * kTick});
}

// --- Capture and PWM -----------------------------------------------------------------------------

// Edge count: each selected edge counts down from ILR; reaching MATCHR sets CAMRIS and stops.
TEST(TimerEdgeCount, CountsTheSelectedEdgesToTheMatch) {
  struct Case {
    const char* name;
    std::uint32_t event;  // CTL.TAEVENT
    unsigned edges_to_match;  // pulses (rise + fall) given until CAMRIS
  };
  for (const Case& c : {Case{"rising", 0, 3}, Case{"falling", 1, 3}, Case{"both", 3, 2}}) {
    Rig rig;
    rig.write(kCfg, 4, 0);
    rig.write(kTamr, kCapture, 0);
    rig.write(kTailr, 10, 0);
    rig.write(kTamatchr, 7, 0);
    rig.write(kImr, 0x2, 0);
    rig.write(kCtl, kTaen | (c.event << 2), 0);
    Picos t = 100 * kTick;
    unsigned pulses = 0;
    while (rig.rises(0).empty() && pulses < 10) {
      rig.timer.ccp_edge(0, true, t += kTick);
      if (rig.rises(0).empty()) rig.timer.ccp_edge(0, false, t += kTick);
      ++pulses;
    }
    EXPECT_EQ(pulses, c.edges_to_match) << c.name;
    EXPECT_EQ(rig.read(kRis, t) & kCamRis, kCamRis) << c.name;
    EXPECT_EQ(rig.read(kCtl, t) & kTaen, 0u) << c.name << ": the match stops the timer";
    EXPECT_EQ(rig.read(kTar, t), 10u) << c.name << ": reloaded";
  }
}

// Edge time: the counter runs freely down from ILR; an edge copies it into TAR and sets CAERIS.
TEST(TimerEdgeTime, CapturesTheCountAtEachEdge) {
  Rig rig;
  rig.write(kCfg, 4, 0);
  rig.write(kTamr, kCapture | kCmr, 0);
  rig.write(kTailr, 0xFFFF, 0);
  rig.write(kImr, 0x4, 0);
  rig.write(kCtl, kTaen, 0);
  rig.timer.ccp_edge(0, true, 1000 * kTick);
  EXPECT_EQ(rig.read(kTar, 2000 * kTick), 0xFFFFu - 1000);
  EXPECT_EQ(rig.rises(0), std::vector<Picos>{1000 * kTick});
  rig.write(kIcr, kCaeRis, 2000 * kTick);
  rig.timer.ccp_edge(0, false, 2500 * kTick);
  EXPECT_EQ(rig.read(kRis, 2500 * kTick), 0u) << "a falling edge with TAEVENT rising";
  rig.timer.ccp_edge(0, true, 70'000 * kTick);  // after one wrap of 65536 clocks
  EXPECT_EQ(rig.read(kTar, 70'000 * kTick), (0xFFFFu - (70'000 - 65'536)));
}

// PWM: high at the reload, low when the count enters MATCHR; period ILR + 1; TAPWML inverts.
TEST(TimerPwm, OutputEdgesAtReloadAndMatch) {
  for (const bool invert : {false, true}) {
    Rig rig;
    const Signal a = ccp_signal(false, 1, 0);
    rig.write(kCfg, 4, 0);
    rig.write(kTamr, kAms | kPeriodic | kPwmie, 0);
    rig.write(kTailr, 99, 0);
    rig.write(kTamatchr, 25, 0);
    rig.write(kCtl, kTaen | (invert ? kTapwml : 0), 10 * kTick);
    rig.timer.advance_to(10 * kTick + 250 * kTick);
    const Picos t0 = 10 * kTick;
    std::vector<SignalChange> expected;
    for (int p = 0; p < 3; ++p) {
      const Picos start = t0 + static_cast<Picos>(p) * 100 * kTick;
      expected.push_back({a, !invert, start});
      if (start + 74 * kTick <= t0 + 250 * kTick) expected.push_back({a, invert, start + 74 * kTick});
    }
    EXPECT_EQ(rig.signals.of(a), expected) << (invert ? "inverted" : "");
    EXPECT_EQ(rig.read(kRis, t0 + 250 * kTick) & kCaeRis, kCaeRis) << "TAPWMIE with the rising edge";
  }
}

// --- RTC -----------------------------------------------------------------------------------------

TEST(TimerRtc, CountsSecondsOfTheCcp0ClockAndMatches) {
  Rig rig;
  const Picos second = 32'768 * period_ps(32'768);
  rig.timer.set_rtc_clock_hz(32'768, 0);
  rig.write(kCfg, 1, 0);
  rig.write(kTamatchr, 3, 0);
  rig.write(kImr, 0x8, 0);
  rig.write(kCtl, kTaen, 0);
  EXPECT_EQ(rig.read(kTar, 0), 1u) << "starts from 1";
  EXPECT_EQ(rig.read(kRtcpd, second / 2), 0x7FFFu - 16'384);
  EXPECT_EQ(rig.timer.next_event(), 2 * second);
  rig.timer.advance_to(2 * second);
  EXPECT_EQ(rig.rises(0), std::vector<Picos>{2 * second});
  EXPECT_EQ(rig.read(kRis, 2 * second), kRtcRis);
  EXPECT_EQ(rig.read(kTar, 2 * second + 1), 3u);
  rig.write(kTailr, 100, 3 * second);
  EXPECT_EQ(rig.read(kTar, 4 * second), 101u) << "a TAILR write loads the seconds";
}

TEST(TimerRtc, NoClockHoldsTheCountAndSaysSo) {
  Rig rig;
  rig.write(kCfg, 1, 0);
  rig.write(kCtl, kTaen, 0);
  EXPECT_EQ(rig.read(kTar, kPicosPerSecond * 5), 1u);
  EXPECT_TRUE(RecordingLog::mentions(rig.log.unimplemented_features, "32.768 kHz"));
}

// --- Debug, SYNC, the ADC trigger, reserved modes ------------------------------------------------

// GPTMCTL's debug bits: TnSTALL holds a one-shot/periodic timer while the core is halted; the RTC
// holds while halted unless RTCEN; RTCEN keeps the timer counting in every mode, TnSTALL or not.
TEST(TimerStall, HoldsWhileHaltedAsTastallAndRtcenSay) {
  constexpr std::uint32_t kRtcen = 1u << 4;
  struct Case {
    const char* what;
    bool rtc;
    std::uint32_t ctl;
    bool holds;
  };
  const Case cases[] = {
      {"periodic", false, 0, false},
      {"periodic, TASTALL", false, kTastall, true},
      {"periodic, TASTALL and RTCEN", false, kTastall | kRtcen, false},
      {"periodic, RTCEN", false, kRtcen, false},
      {"RTC", true, 0, true},
      {"RTC, TASTALL", true, kTastall, true},
      {"RTC, RTCEN", true, kRtcen, false},
  };
  const Picos second = 32'768 * period_ps(32'768);
  for (const Case& c : cases) {
    Rig rig;
    if (c.rtc) {
      rig.timer.set_rtc_clock_hz(32'768, 0);
      rig.write(kCfg, 1, 0);
      rig.write(kCtl, kTaen | c.ctl, 0);  // starts from 1, a second a count
      rig.timer.set_debug_halted(true, second / 2);
      rig.timer.set_debug_halted(false, 3 * second);  // 2.5 s halted
      EXPECT_EQ(rig.read(kTar, 4 * second), c.holds ? 2u : 5u) << c.what;
    } else {
      rig.write(kTamr, kPeriodic, 0);
      rig.write(kTailr, 1000, 0);
      rig.write(kCtl, kTaen | c.ctl, 0);
      rig.timer.set_debug_halted(true, 100 * kTick);
      rig.timer.set_debug_halted(false, 300 * kTick);
      EXPECT_EQ(rig.read(kTav, 400 * kTick), c.holds ? 1000u - 200 : 1000u - 400) << c.what;
    }
  }
}

TEST(TimerSync, ForcesTimeOutsOfTheSelectedTimers) {
  Rig t0(Timer::Kind::Narrow, 0);
  Rig t1(Timer::Kind::Narrow, 1);
  std::array<Timer*, 12> targets{};
  targets[0] = &t0.timer;
  targets[1] = &t1.timer;
  t0.timer.set_sync_targets(targets);
  for (Rig* r : {&t0, &t1}) {
    r->write(kTamr, kPeriodic, 0);
    r->write(kTailr, 1000, 0);
    r->write(kImr, 1, 0);
    r->write(kCtl, kTaen, 0);
  }
  t0.write(kSync, 0x1 << 2, 300 * kTick);  // SYNCT1: timer A of TIMER1
  EXPECT_EQ(t1.rises(0), std::vector<Picos>{300 * kTick});
  EXPECT_TRUE(t0.rises(0).empty());
  EXPECT_EQ(t1.read(kTav, 300 * kTick), 1000u) << "the count starts again";
  EXPECT_EQ(t1.timer.next_event(), kNever) << "TATORIS set: nothing to do until it is cleared";
  t1.write(kIcr, 1, 300 * kTick);
  EXPECT_EQ(t1.timer.next_event(), 1300 * kTick);
}

TEST(TimerAdcTrigger, EachTimeOutWithTaoteTriggers) {
  Rig rig;
  std::vector<Picos> triggers;
  rig.timer.set_adc_trigger([&](Picos t) { triggers.push_back(t); });
  rig.write(kTamr, kPeriodic, 0);
  rig.write(kTailr, 99, 0);
  rig.write(kCtl, kTaen | (1u << 5), 0);
  rig.timer.advance_to(350 * kTick);  // TATORIS stays set: the trigger does not depend on it
  EXPECT_EQ(triggers, (std::vector<Picos>{99 * kTick, 199 * kTick, 299 * kTick}));
}

TEST(TimerReserved, ReservedModesDoNotCountAndSayWhy) {
  struct Case {
    const char* name;
    std::uint32_t cfg, mr;
    const char* says;
  };
  const Case cases[] = {{"CFG 2", 2, kPeriodic, "reserved CFG 2"},
                        {"TnMR 0", 0, 0, "reserved TnMR 0"},
                        {"capture concatenated", 0, kCapture, "split"},
                        {"PWM one-shot", 4, kAms | kOneShot, "PWM mode needs"}};
  for (const Case& c : cases) {
    Rig rig;
    rig.write(kCfg, c.cfg, 0);
    rig.write(kTamr, c.mr, 0);
    rig.write(kImr, 0xFFF, 0);
    rig.write(kCtl, kTaen, 0);
    EXPECT_TRUE(RecordingLog::mentions(rig.log.guest_errors, c.says)) << c.name;
    EXPECT_EQ(rig.timer.next_event(), kNever) << c.name;
    rig.timer.advance_to(kPicosPerSecond);
    EXPECT_TRUE(rig.irqs.changes.empty()) << c.name;
  }
}

TEST(TimerReserved, ModeWrittenWhileRunningIsLogged) {
  Rig rig;
  rig.write(kTamr, kPeriodic, 0);
  rig.write(kCtl, kTaen, 0);
  rig.write(kTamr, kOneShot, kTick);
  EXPECT_TRUE(RecordingLog::mentions(rig.log.guest_errors, "mode written while it runs"));
  rig.log.clear();
  rig.write(kTamr, kOneShot | kMie, 2 * kTick);
  EXPECT_TRUE(rig.log.guest_errors.empty()) << "TAMIE may change while it runs";
  // The new mode waits for the next enable; the running count goes on meanwhile.
  rig.write(kTailr, 500, 3 * kTick);
  const std::uint32_t before = rig.read(kTav, 4 * kTick);
  EXPECT_EQ(rig.read(kTav, 14 * kTick), before - 10);
}

// The interrupt outputs follow RIS & IMR at the event's time, and fall at the ICR write.
TEST(TimerInterrupt, OutputsFollowMaskedFlags) {
  Rig rig;
  rig.write(kCfg, 4, 0);
  rig.write(kTamr, kPeriodic, 0);
  rig.write(kTbmr, kPeriodic, 0);
  rig.write(kTailr, 10, 0);
  rig.write(kTbilr, 20, 0);
  rig.write(kCtl, kTaen | kTbEn, 0);
  rig.timer.advance_to(30 * kTick);
  EXPECT_EQ(rig.read(kRis, 30 * kTick), kTatoRis | kTbtoRis) << "flags set with the interrupts masked";
  EXPECT_TRUE(rig.irqs.changes.empty());
  rig.write(kImr, 0x100, 30 * kTick);
  EXPECT_EQ(rig.irqs.changes, (std::vector<IrqChange>{{1, true, 30 * kTick}}));
  EXPECT_EQ(rig.read(kMis, 30 * kTick), kTbtoRis);
  rig.write(kIcr, kTbtoRis, 31 * kTick);
  EXPECT_EQ(rig.irqs.changes.back(), (IrqChange{1, false, 31 * kTick}));
}

}  // namespace
}  // namespace boardsim
