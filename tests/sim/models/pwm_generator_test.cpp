// One PWM generator driven alone, the way the module drives it (its registers in a collection;
// catch up, then the access): it behaves the same at every index and names its own registers, and
// an output without a signal is never sent.
#include "models/pwm_generator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bus/register_collection.h"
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
  Rig(unsigned index, std::array<std::optional<SignalId>, 2> outputs)
      : base(PwmGenerator::kBlockBase + PwmGenerator::kBlockSize * index), generator({index, outputs}, kTick, sink) {
    generator.declare_registers(regs);
  }
  void wr(std::uint32_t reg, std::uint32_t value, Picos now = kStart) {
    generator.catch_up(now);
    regs.write(base + reg, 4, value, now);
  }
  std::uint32_t rd(std::uint32_t reg, Picos now) {
    generator.catch_up(now);
    std::uint32_t value = 0;
    regs.read(base + reg, 4, now, value);
    return value;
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

  const std::uint32_t base;
  RecordingLog log;
  RegisterCollection regs{"pwm0", log};
  WaveTakingSink sink;
  PwmGenerator generator;
};

class PwmGeneratorAtIndex : public ::testing::TestWithParam<unsigned> {};

TEST_P(PwmGeneratorAtIndex, CountsTheSameAndNamesItsOwnRegisters) {
  const unsigned n = GetParam();
  Rig rig(n, {kA, kB});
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
  const std::string name = "_" + std::to_string(n) + "_";
  EXPECT_EQ(rig.log.guest_errors,
            (std::vector<std::string>{"pwm0: " + name + "LOAD write 0x10000 changes reserved bits 0x10000 (kept)",
                                      "pwm0: write to read-only " + name + "COUNT ignored"}));
  EXPECT_TRUE(rig.log.unimplemented_features.empty()) << "interrupts are modelled";
  EXPECT_TRUE(rig.generator.interrupt_pending()) << "INTEN's zero bit meets RIS's";
}

INSTANTIATE_TEST_SUITE_P(Generators, PwmGeneratorAtIndex, ::testing::Range(0u, 4u));

TEST(PwmGeneratorTest, OutputWithoutASignalIsNeitherSentNorHandedOverAsAWave) {
  Rig rig(1, {std::nullopt, kB});
  rig.start_standard();
  const Picos later = kStart + 1000 * 400 * kTick + 7;
  rig.generator.advance_to(later);
  EXPECT_EQ(rig.sink.waves, std::vector<Signal>{Signal::M0Pwm3}) << "B steady: one wave, A none";
  rig.wr(kIsc, 0, later);  // any access ends the waves
  EXPECT_EQ(rig.sink.ends, std::vector<Signal>{Signal::M0Pwm3});
  for (const SignalChange& c : rig.sink.changes) EXPECT_EQ(c.signal, Signal::M0Pwm3);
  EXPECT_EQ(rig.rd(kRis, later), 0x2Bu) << "the generator still counts: zero, load, CMPA and CMPB down";
}

}  // namespace
}  // namespace boardsim
