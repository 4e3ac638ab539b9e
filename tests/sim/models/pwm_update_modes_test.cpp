// When a PWM generator's writes take effect, as the datasheet defines the update modes: LOAD,
// CMPA and CMPB at the counter's next zero (LOADUPD/CMPAUPD/CMPBUPD = 0) or at the zero after a
// global sync request (1); GENA, GENB, DBCTL, DBRISE and DBFALL at once (code 0), at the next
// zero (2) or at the zero after a global sync (3); the output enables the same way through ENUPD.
// And CTL.DEBUG: while the debugger halts, a generator with DEBUG = 0 stops at its next zero.
//
// Every case runs generator 1 of PWM0 counting down from LOAD 99 (a 100-tick period, zeros at
// ticks 0, 100, 200, ...), output A high from the load (tick 1) to CMPA 29 (tick 71), B from the
// load to CMPB 39 (tick 61); the write under test comes at tick 10, a GLOBALSYNC1 request (where the case has one)
// at tick 210, so a global update is in force from the zero at 300. Edges are exact, in ticks.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "models/pwm.h"
#include "support/fakes.h"

namespace boardsim {
namespace {

using fakes::FakeClockTree;
using fakes::RecordingLog;
using fakes::RecordingSignalSink;
using fakes::SignalChange;

constexpr std::uint32_t kCtl = 0x000, kEnable = 0x008, kEnUpd = 0x028;
constexpr std::uint32_t kGenCtl = 0x080, kLoad = 0x090, kCount = 0x094, kCmpA = 0x098, kCmpB = 0x09C;
constexpr std::uint32_t kGenA = 0x0A0, kGenB = 0x0A4, kDbCtl = 0x0A8, kDbRise = 0x0AC, kDbFall = 0x0B0;
constexpr std::uint32_t kRis = 0x088;
constexpr std::uint32_t kRun = 1u << 0, kDebug = 1u << 2;
constexpr std::uint32_t kOutputA = 1u << 2, kOutputB = 1u << 3;  // ENABLE bits 2, 3

// CTL update fields.
constexpr std::uint32_t kLoadUpdGlobal = 1u << 3, kCmpAUpdGlobal = 1u << 4, kCmpBUpdGlobal = 1u << 5;
constexpr std::uint32_t gen_a_upd(unsigned code) { return code << 6; }
constexpr std::uint32_t gen_b_upd(unsigned code) { return code << 8; }
constexpr std::uint32_t db_ctl_upd(unsigned code) { return code << 10; }
constexpr std::uint32_t db_rise_upd(unsigned code) { return code << 12; }
constexpr std::uint32_t db_fall_upd(unsigned code) { return code << 14; }

constexpr Picos kTick = 62'500;  // 16 MHz
constexpr Picos kStart = 1'000'000;

using Edges = std::vector<std::pair<unsigned, bool>>;  // (tick, level)

struct Write {
  std::uint32_t offset, value;
};

struct UpdateCase {
  const char* name;
  std::vector<Write> presets;  // after the standard set-up, before the start (in force at once)
  std::uint32_t ctl;           // the update fields of _1_CTL
  std::vector<Write> started;  // right after the start
  Write write;                 // at tick 10
  bool global_sync;            // GLOBALSYNC1 at tick 210
  Signal output;
  Edges edges;                 // of `output` in ticks [0, 400)
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

// Output A with GENA 0x8C over four periods: high [1, 71) of each.
const Edges kStandard = {{1, true}, {71, false}, {101, true}, {171, false},
                         {201, true}, {271, false}, {301, true}, {371, false}};

const UpdateCase kCases[] = {
    // LOAD 59 from a zero on: periods of 60 ticks, falling 31 ticks after the zero.
    {"LoadAtNextZero", {}, 0, {}, {kLoad, 59}, false, Signal::M0Pwm2,
     {{1, true}, {71, false}, {101, true}, {131, false}, {161, true}, {191, false}, {221, true}, {251, false},
      {281, true}, {311, false}, {341, true}, {371, false}}},
    {"LoadAtZeroAfterGlobalSync", {}, kLoadUpdGlobal, {}, {kLoad, 59}, true, Signal::M0Pwm2,
     {{1, true}, {71, false}, {101, true}, {171, false}, {201, true}, {271, false}, {301, true}, {331, false},
      {361, true}, {391, false}}},
    {"LoadWaitsForTheGlobalSyncThatNeverComes", {}, kLoadUpdGlobal, {}, {kLoad, 59}, false, Signal::M0Pwm2, kStandard},
    // CMPA 79: falling 21 ticks after the zero.
    {"CmpAAtNextZero", {}, 0, {}, {kCmpA, 79}, false, Signal::M0Pwm2,
     {{1, true}, {71, false}, {101, true}, {121, false}, {201, true}, {221, false}, {301, true}, {321, false}}},
    {"CmpAAtZeroAfterGlobalSync", {}, kCmpAUpdGlobal, {}, {kCmpA, 79}, true, Signal::M0Pwm2,
     {{1, true}, {71, false}, {101, true}, {171, false}, {201, true}, {271, false}, {301, true}, {321, false}}},
    {"CmpBAtNextZero", {}, 0, {}, {kCmpB, 79}, false, Signal::M0Pwm3,
     {{1, true}, {61, false}, {101, true}, {121, false}, {201, true}, {221, false}, {301, true}, {321, false}}},
    {"CmpBAtZeroAfterGlobalSync", {}, kCmpBUpdGlobal, {}, {kCmpB, 79}, true, Signal::M0Pwm3,
     {{1, true}, {61, false}, {101, true}, {161, false}, {201, true}, {261, false}, {301, true}, {321, false}}},
    // GENA 0xC8 (low at the load, high at CMPA): immediately the next point (the load at 101)
    // takes the new action.
    {"GenAImmediate", {}, gen_a_upd(0), {}, {kGenA, 0xC8}, false, Signal::M0Pwm2,
     {{1, true}, {101, false}, {171, true}, {201, false}, {271, true}, {301, false}, {371, true}}},
    {"GenAAtNextZero", {}, gen_a_upd(2), {}, {kGenA, 0xC8}, false, Signal::M0Pwm2,
     {{1, true}, {71, false}, {171, true}, {201, false}, {271, true}, {301, false}, {371, true}}},
    {"GenAAtZeroAfterGlobalSync", {}, gen_a_upd(3), {}, {kGenA, 0xC8}, true, Signal::M0Pwm2,
     {{1, true}, {71, false}, {101, true}, {171, false}, {201, true}, {271, false}, {371, true}}},
    {"GenBImmediate", {}, gen_b_upd(0), {}, {kGenB, 0xC08}, false, Signal::M0Pwm3,
     {{1, true}, {101, false}, {161, true}, {201, false}, {261, true}, {301, false}, {361, true}}},
    {"GenBAtNextZero", {}, gen_b_upd(2), {}, {kGenB, 0xC08}, false, Signal::M0Pwm3,
     {{1, true}, {61, false}, {161, true}, {201, false}, {261, true}, {301, false}, {361, true}}},
    {"GenBAtZeroAfterGlobalSync", {}, gen_b_upd(3), {}, {kGenB, 0xC08}, true, Signal::M0Pwm3,
     {{1, true}, {61, false}, {101, true}, {161, false}, {201, true}, {261, false}, {361, true}}},
    // The dead band turned on (no delays) with GENB 0: B, low so far, becomes NOT A.
    {"DbCtlImmediate", {{kGenB, 0}}, db_ctl_upd(0), {}, {kDbCtl, 1}, false, Signal::M0Pwm3,
     {{71, true}, {101, false}, {171, true}, {201, false}, {271, true}, {301, false}, {371, true}}},
    {"DbCtlAtNextZero", {{kGenB, 0}}, db_ctl_upd(2), {}, {kDbCtl, 1}, false, Signal::M0Pwm3,
     {{100, true}, {101, false}, {171, true}, {201, false}, {271, true}, {301, false}, {371, true}}},
    {"DbCtlAtZeroAfterGlobalSync", {{kGenB, 0}}, db_ctl_upd(3), {}, {kDbCtl, 1}, true, Signal::M0Pwm3,
     {{300, true}, {301, false}, {371, true}}},
    // Dead band on from the start. With GENA 0xC8 A rises at CMPA (tick 71 of each period) and falls
    // at the load: DBRISE 20 delays A's rises. With GENA 0x8C B = NOT A rises at A's fall (tick 71):
    // DBFALL 20 delays B's rises.
    {"DbRiseImmediate", {{kGenA, 0xC8}, {kDbCtl, 1}}, db_rise_upd(0), {}, {kDbRise, 20}, false, Signal::M0Pwm2,
     {{91, true}, {101, false}, {191, true}, {201, false}, {291, true}, {301, false}, {391, true}}},
    {"DbRiseAtNextZero", {{kGenA, 0xC8}, {kDbCtl, 1}}, db_rise_upd(2), {}, {kDbRise, 20}, false, Signal::M0Pwm2,
     {{71, true}, {101, false}, {191, true}, {201, false}, {291, true}, {301, false}, {391, true}}},
    {"DbRiseAtZeroAfterGlobalSync", {{kGenA, 0xC8}, {kDbCtl, 1}}, db_rise_upd(3), {}, {kDbRise, 20}, true,
     Signal::M0Pwm2, {{71, true}, {101, false}, {171, true}, {201, false}, {271, true}, {301, false}, {391, true}}},
    {"DbFallImmediate", {{kDbCtl, 1}}, db_fall_upd(0), {}, {kDbFall, 20}, false, Signal::M0Pwm3,
     {{0, true}, {1, false}, {91, true}, {101, false}, {191, true}, {201, false}, {291, true}, {301, false},
      {391, true}}},
    {"DbFallAtNextZero", {{kDbCtl, 1}}, db_fall_upd(2), {}, {kDbFall, 20}, false, Signal::M0Pwm3,
     {{0, true}, {1, false}, {71, true}, {101, false}, {191, true}, {201, false}, {291, true}, {301, false},
      {391, true}}},
    {"DbFallAtZeroAfterGlobalSync", {{kDbCtl, 1}}, db_fall_upd(3), {}, {kDbFall, 20}, true, Signal::M0Pwm3,
     {{0, true}, {1, false}, {71, true}, {101, false}, {171, true}, {201, false}, {271, true}, {301, false},
      {391, true}}},
    // Output A disabled (ENUPD2 in bits 5:4, set once the outputs are on).
    {"EnableImmediate", {}, 0, {{kEnUpd, 0u << 4}}, {kEnable, kOutputB}, false, Signal::M0Pwm2, {{1, true}, {10, false}}},
    {"EnableAtNextZero", {}, 0, {{kEnUpd, 2u << 4}}, {kEnable, kOutputB}, false, Signal::M0Pwm2, {{1, true}, {71, false}}},
    {"EnableAtZeroAfterGlobalSync", {}, 0, {{kEnUpd, 3u << 4}}, {kEnable, kOutputB}, true, Signal::M0Pwm2,
     {{1, true}, {71, false}, {101, true}, {171, false}, {201, true}, {271, false}}},
    {"EnableWaitsForTheGlobalSyncThatNeverComes", {}, 0, {{kEnUpd, 3u << 4}}, {kEnable, kOutputB}, false,
     Signal::M0Pwm2, kStandard},
};

class PwmRig : public ::testing::Test {
 protected:
  void wr(std::uint32_t offset, std::uint32_t value, Picos now) { ASSERT_TRUE(pwm.write(offset, 4, value, now)); }
  void set_up_and_start(const std::vector<Write>& presets, std::uint32_t ctl, const std::vector<Write>& started = {}) {
    wr(kGenA, 0x8C, 0);   // high at the load, low at CMPA counting down
    wr(kGenB, 0x80C, 0);  // the same from CMPB
    wr(kLoad, 99, 0);
    wr(kCmpA, 29, 0);
    wr(kCmpB, 39, 0);
    for (const Write& w : presets) wr(w.offset, w.value, 0);
    wr(kGenCtl, kRun | ctl, kStart);
    wr(kEnable, kOutputA | kOutputB, kStart);
    for (const Write& w : started) wr(w.offset, w.value, kStart);
  }
  static std::vector<SignalChange> at_ticks(Signal signal, const Edges& edges) {
    std::vector<SignalChange> out;
    for (const auto& [tick, level] : edges) out.push_back({signal, level, kStart + tick * kTick});
    return out;
  }

  FakeClockTree clocks{80'000'000, 16'000'000};
  RecordingLog log;
  RecordingSignalSink sink;
  Pwm pwm{clocks, log, sink};
};

class PwmUpdateModes : public PwmRig, public ::testing::WithParamInterface<UpdateCase> {};
class PwmUpdateRules : public PwmRig {};

TEST_P(PwmUpdateModes, WriteTakesEffectAsItsModeSays) {
  const UpdateCase& c = GetParam();
  set_up_and_start(c.presets, c.ctl, c.started);
  wr(c.write.offset, c.write.value, kStart + 10 * kTick);
  std::uint32_t read = 0;
  ASSERT_TRUE(pwm.read(c.write.offset, 4, kStart + 11 * kTick, read));
  EXPECT_EQ(read, c.write.value) << "a read returns the value written, in force or not";
  if (c.global_sync) wr(kCtl, 1u << 1, kStart + 210 * kTick);
  pwm.advance_to(kStart + 400 * kTick - 1);
  EXPECT_EQ(sink.of(c.output), at_ticks(c.output, c.edges));
  EXPECT_TRUE(log.guest_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(EachRegisterAndMode, PwmUpdateModes, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A reserved code (1) is a guest error and taken as immediate: DBRISE 20 written at tick 10 delays
// A's next rise (tick 71, GENA 0xC8) to 91 as in DbRiseImmediate; output B (NOT A, high until A
// rises) disabled at tick 10 falls there.
TEST_F(PwmUpdateRules, ReservedCodeIsImmediateWithAGuestError) {
  set_up_and_start({{kGenA, 0xC8}, {kDbCtl, 1}}, db_rise_upd(1));
  EXPECT_TRUE(RecordingLog::mentions(log.guest_errors, "_1_CTL.DBRISEUPD uses the reserved update code 1"));
  log.clear();
  wr(kEnUpd, 1u << 6, kStart);
  EXPECT_TRUE(RecordingLog::mentions(log.guest_errors, "ENUPD3 uses the reserved update code 1"));
  wr(kDbRise, 20, kStart + 10 * kTick);
  wr(kEnable, kOutputA, kStart + 10 * kTick);
  pwm.advance_to(kStart + 200 * kTick - 1);
  EXPECT_EQ(sink.of(Signal::M0Pwm2), at_ticks(Signal::M0Pwm2, {{91, true}, {101, false}, {191, true}}));
  EXPECT_EQ(sink.of(Signal::M0Pwm3), at_ticks(Signal::M0Pwm3, {{0, true}, {10, false}}));
}

// The debugger halts at tick 30 and lets go at tick 250. DEBUG = 1 counts on; DEBUG = 0 counts to
// the zero at tick 100 (its events happen), holds count 0 until the release, then counts on from
// there: the load at 251, CMPA at 321, the next zero at 350.
struct DebugCase {
  const char* name;
  std::uint32_t ctl;
  Edges edges;
};
void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

const DebugCase kDebugCases[] = {
    {"DebugCountsOn", kDebug, kStandard},
    {"StopsAtTheNextZero", 0, {{1, true}, {71, false}, {251, true}, {321, false}, {351, true}}},
};

class PwmDebugHalt : public PwmRig {};
class PwmDebugHaltCase : public PwmRig, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(PwmDebugHaltCase, HaltAndRelease) {
  const DebugCase& c = GetParam();
  set_up_and_start({}, c.ctl);
  pwm.set_debug_halted(true, kStart + 30 * kTick);
  std::uint32_t count = 0;
  ASSERT_TRUE(pwm.read(kCount, 4, kStart + 150 * kTick, count));
  EXPECT_EQ(count, c.ctl & kDebug ? 50u : 0u) << "at tick 150";
  ASSERT_TRUE(pwm.read(kRis, 4, kStart + 150 * kTick, count));
  EXPECT_TRUE(count & 1u) << "the zero at tick 100 happened";
  pwm.set_debug_halted(false, kStart + 250 * kTick);
  pwm.advance_to(kStart + 400 * kTick - 1);
  EXPECT_EQ(sink.of(Signal::M0Pwm2), at_ticks(Signal::M0Pwm2, c.edges));
}

INSTANTIATE_TEST_SUITE_P(Debug, PwmDebugHaltCase, ::testing::ValuesIn(kDebugCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A halt of a generator handed over as an idle period (here: constant output) still stops at the
// next zero; a long halt holds count 0 and costs nothing per period; DEBUG set during the halt
// lets the generator count on at once.
TEST_F(PwmDebugHalt, LongHaltHoldsZeroAndDebugSetDuringItResumes) {
  set_up_and_start({{kCmpA, 200}}, 0);  // CMPA above LOAD: A constantly high, an idle generator
  pwm.advance_to(kStart + 1000 * kTick);
  pwm.set_debug_halted(true, kStart + 1010 * kTick);
  std::uint32_t count = 1;
  ASSERT_TRUE(pwm.read(kCount, 4, kStart + 1'000'000 * kTick, count));
  EXPECT_EQ(count, 0u);
  wr(kGenCtl, kRun | kDebug, kStart + 2'000'000 * kTick);
  ASSERT_TRUE(pwm.read(kCount, 4, kStart + 2'000'001 * kTick, count));
  EXPECT_EQ(count, 99u) << "counting on from the held 0: the load";
  pwm.set_debug_halted(false, kStart + 3'000'000 * kTick);
  EXPECT_TRUE(log.guest_errors.empty());
}

}  // namespace
}  // namespace boardsim
