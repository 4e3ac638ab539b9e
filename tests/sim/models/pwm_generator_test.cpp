// One PWM generator driven alone, the way the module drives it (catch up, then the access): a
// generator built counting behaves the same at every index, an output without a signal is never
// sent, and a generator built not counting is its registers only.
#include "models/pwm_generator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bus/hex.h"
#include "models/signals.h"
#include "support/fakes.h"

namespace boardsim {
namespace {

using fakes::RecordingLog;
using fakes::RecordingSignalSink;
using fakes::SignalChange;

// Registers inside a generator block.
constexpr std::uint32_t kCtl = 0x00, kInten = 0x04, kRis = 0x08, kIsc = 0x0C, kLoad = 0x10;
constexpr std::uint32_t kCount = 0x14, kCmpA = 0x18, kCmpB = 0x1C, kGenA = 0x20, kGenB = 0x24;
constexpr std::uint32_t kRun = 1u << 0;
constexpr std::uint32_t kAll = 0xFFFF'FFFFu;  // byte lanes of a word access

constexpr Picos kTick = 62'500;  // 16 MHz PWM clock
constexpr Picos kStart = 1'000'000;
constexpr SignalId kA = signal_id(Signal::M0Pwm2), kB = signal_id(Signal::M0Pwm3);

// Takes waves (when `take`) and records which signals they were for.
class WaveTakingSink : public RecordingSignalSink {
 public:
  bool takes_waves() const override { return take; }
  void signal_wave(SignalId signal, const PeriodicWave&) override { waves.push_back(static_cast<Signal>(signal)); }
  void signal_wave_end(SignalId signal, Picos) override { ends.push_back(static_cast<Signal>(signal)); }
  bool take = true;
  std::vector<Signal> waves, ends;
};

struct Rig {
  Rig(unsigned index, bool counts, std::array<std::optional<SignalId>, 2> outputs)
      : generator({index, counts, outputs, "only generator 1 runs"}, kTick, log, sink) {}
  void wr(std::uint32_t reg, std::uint32_t value, Picos now = kStart) {
    generator.catch_up(now);
    generator.write(reg, value, kAll, now);
  }
  std::uint32_t rd(std::uint32_t reg, Picos now) {
    generator.catch_up(now);
    return generator.read(reg, now);
  }
  // LOAD 399: output A high from the load to CMPA 299 (25 %), output B to CMPB 99 (75 %).
  void start_standard() {
    wr(kGenA, 0x8C, 0);
    wr(kGenB, 0x80C, 0);
    wr(kLoad, 399, 0);
    wr(kCmpA, 299, 0);
    wr(kCmpB, 99, 0);
    wr(kCtl, kRun);
    generator.write_enable(0x3, kStart);
  }

  RecordingLog log;
  WaveTakingSink sink;
  PwmGenerator generator;
};

class PwmGeneratorAtIndex : public ::testing::TestWithParam<unsigned> {};

TEST_P(PwmGeneratorAtIndex, CountsTheSameAndNamesItsOwnRegisters) {
  const unsigned n = GetParam();
  Rig rig(n, true, {kA, kB});
  rig.sink.take = false;  // every edge one by one
  rig.start_standard();
  const Picos period = 400 * kTick;
  rig.generator.advance_to(kStart + 2 * period - 1);
  std::vector<SignalChange> expected;
  for (Picos p = 0; p < 2; ++p) {
    const Picos zero = kStart + p * period;
    expected.push_back({Signal::M0Pwm2, true, zero + kTick});
    expected.push_back({Signal::M0Pwm3, true, zero + kTick});
    expected.push_back({Signal::M0Pwm2, false, zero + 101 * kTick});
    expected.push_back({Signal::M0Pwm3, false, zero + 301 * kTick});
  }
  EXPECT_EQ(rig.sink.changes, expected);
  EXPECT_EQ(rig.rd(kCount, kStart + 2 * period + 10 * kTick), 390u);

  rig.wr(kLoad, 0x1'0000, kStart);
  rig.wr(kCount, 1, kStart);
  rig.wr(kInten, 1, kStart);
  EXPECT_EQ(rig.log.guest_errors,
            (std::vector<std::string>{"pwm0: reserved bits set in a write to _" + std::to_string(n) + "_LOAD",
                                      "pwm0: write to read-only register at " + hex(0x40 + 0x40 * n + kCount)}));
  EXPECT_TRUE(rig.log.unimplemented_features.empty()) << "interrupts are modelled";
  EXPECT_TRUE(rig.generator.interrupt_pending()) << "INTEN's zero bit meets RIS's";
}

INSTANTIATE_TEST_SUITE_P(Generators, PwmGeneratorAtIndex, ::testing::Range(0u, 4u));

TEST(PwmGeneratorTest, OutputWithoutASignalIsNeitherSentNorHandedOverAsAWave) {
  Rig rig(1, true, {std::nullopt, kB});
  rig.start_standard();
  const Picos later = kStart + 1000 * 400 * kTick + 7;
  rig.generator.advance_to(later);
  EXPECT_EQ(rig.sink.waves, std::vector<Signal>{Signal::M0Pwm3}) << "B steady: one wave, A none";
  rig.wr(kIsc, 0, later);  // any access ends the waves
  EXPECT_EQ(rig.sink.ends, std::vector<Signal>{Signal::M0Pwm3});
  for (const SignalChange& c : rig.sink.changes) EXPECT_EQ(c.signal, Signal::M0Pwm3);
  EXPECT_EQ(rig.rd(kRis, later), 0x2Bu) << "the generator still counts: zero, load, CMPA and CMPB down";
}

TEST(PwmGeneratorTest, NotCountingKeepsItsRegistersAndIgnoresTheMasterRequests) {
  Rig rig(2, false, {kA, kB});
  rig.wr(kLoad, 0x1234, 0);
  rig.wr(kInten, 0x3F, 0);
  rig.wr(kCtl, kRun, kStart);
  EXPECT_EQ(rig.log.unimplemented_features,
            (std::vector<std::string>{"pwm0: PWM generator 2 (only generator 1 runs) is not modelled"}));
  rig.generator.request_global_sync();
  rig.generator.sync(kStart);
  rig.generator.advance_to(kStart + 100 * kTick);
  EXPECT_FALSE(rig.generator.global_sync_pending());
  EXPECT_FALSE(rig.generator.interrupt_pending());
  EXPECT_EQ(rig.generator.next_event(), kNever);
  EXPECT_EQ(rig.rd(kLoad, kStart + 100 * kTick), 0x1234u);
  EXPECT_EQ(rig.rd(kCtl, kStart + 100 * kTick), kRun);
  for (std::uint32_t reg : {kRis, kIsc, kCount}) EXPECT_EQ(rig.rd(reg, kStart + 100 * kTick), 0u) << "reg " << reg;
  rig.wr(kLoad, 0x1'0000, kStart);
  EXPECT_EQ(rig.log.guest_errors, std::vector<std::string>{"pwm0: reserved bits set in a write to _2_reg 0xd0"});
  EXPECT_TRUE(rig.sink.changes.empty());
}

}  // namespace
}  // namespace boardsim
