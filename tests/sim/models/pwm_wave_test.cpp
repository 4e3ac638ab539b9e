// The PWM handing steady periods over as periodic waves: a sink that takes waves must see, once
// they are expanded, exactly the edges a sink that does not take them gets one by one, and the
// model's registers must read the same, whatever the accesses in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "bus/wave.h"
#include "models/pwm.h"
#include "support/fakes.h"

namespace boardsim {
namespace {

using fakes::FakeClockTree;
using fakes::RecordingLog;
using fakes::RecordingSignalSink;
using fakes::SignalChange;

constexpr std::uint32_t kEnable = 0x008, kInvert = 0x00C;
constexpr std::uint32_t kGen1Ctl = 0x080, kGen1Ris = 0x088, kGen1Load = 0x090, kGen1Count = 0x094;
constexpr std::uint32_t kGen1CmpA = 0x098, kGen1CmpB = 0x09C, kGen1GenA = 0x0A0, kGen1GenB = 0x0A4;
constexpr std::uint32_t kRun = 1u << 0, kUpDown = 1u << 1;
constexpr std::uint32_t kPwm2 = 1u << 2, kPwm3 = 1u << 3;
// One tick is 1 s / 16,000,000 = 62,500 ps. It stays at that length when a scenario lowers the
// clock to 8 MHz, where a real tick takes 125,000 ps.
constexpr Picos kTick = 62'500;  // 16 MHz PWM clock

// Takes waves and writes their edges out as they become due (at a wave's end or a settle).
class ExpandingSink : public SignalSink {
 public:
  // Single edges are stored as they come and do not flush a running wave, so a signal's list stays
  // in time order only if its wave is ended before single edges resume.
  void signal_changed(SignalId signal, bool level, Picos when) override {
    changes.push_back({static_cast<Signal>(signal), level, when});
  }
  bool takes_waves() const override { return true; }
  // The wave is copied with no edges written yet, and it stays open until signal_wave_end removes
  // it.
  void signal_wave(SignalId signal, const PeriodicWave& wave) override {
    waves.push_back({static_cast<Signal>(signal), wave, 0});
    ++handed_over;
  }
  void signal_wave_end(SignalId signal, Picos end) override {
    for (std::size_t i = 0; i < waves.size(); ++i) {
      if (waves[i].signal != static_cast<Signal>(signal)) continue;
      // Edges still due up to the end must be written before the erase, which discards the count
      // of those already written.
      emit(waves[i], end);
      waves.erase(waves.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    ADD_FAILURE() << "end of a wave that was never handed over";
  }
  // Waves stay open here, so a later settle or end carries on from where this one stopped.
  void settle(Picos t) {
    for (auto& w : waves) emit(w, t);
  }
  std::vector<SignalChange> changes;
  unsigned handed_over = 0;

 private:
  struct Active {
    Signal signal;
    PeriodicWave wave;
    // Number of edges already written, and so also the index of the next one.
    std::uint64_t done;
  };
  // Writes only what is new since the last call: with done at 4 and 7 edges due, edges 4, 5 and 6
  // are appended and done becomes 7. A repeated call for the same time adds nothing.
  void emit(Active& a, Picos upto) {
    for (const std::uint64_t due = a.wave.edges_until(upto); a.done < due; ++a.done)
      changes.push_back({a.signal, a.wave.level_after(a.done), a.wave.edge_time(a.done)});
  }
  std::vector<Active> waves;
};

// One step of a scenario, applied to both models: a register write, a read (compared), or an
// advance.
struct Step {
  enum Kind { Write, Read, Advance, ClockChange } kind;
  // Absolute time. Steps run in list order, so times must not go backwards.
  Picos at;
  std::uint32_t offset = 0, value = 0;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // Later than the last step, so that the effect of that step shows in the edges too.
  Picos end;
};

constexpr Picos kMs = 1'000'000'000;

// The generator is configured before CTL starts it, and the outputs are enabled last, all at time
// 0.
std::vector<Step> set_up(std::uint32_t ctl, std::uint32_t load, std::uint32_t cmpa, std::uint32_t cmpb,
                         std::uint32_t gena, std::uint32_t genb, std::uint32_t enable) {
  return {{Step::Write, 0, kGen1GenA, gena}, {Step::Write, 0, kGen1GenB, genb}, {Step::Write, 0, kGen1Load, load},
          {Step::Write, 0, kGen1CmpA, cmpa}, {Step::Write, 0, kGen1CmpB, cmpb}, {Step::Write, 0, kGen1Ctl, ctl},
          {Step::Write, 0, kEnable, enable}};
}

// Takes the left list by value, so one set-up can begin several scenarios unchanged.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Scenario> scenarios() {
  // LOAD 399 makes a period of 400 ticks, or 25 us, so each millisecond holds 40 whole periods. A
  // falls at tick 399 - 299 + 1 = 101 of a period and B at 399 - 99 + 1 = 301.
  const auto both = set_up(kRun, 399, 299, 99, 0x8C, 0x80C, kPwm2 | kPwm3);
  // Counting 0 to 500 and back takes 1000 ticks, or 62.5 us: 16 periods per millisecond.
  const auto updown = set_up(kRun | kUpDown, 500, 120, 400, 0xB0, 0xB00, kPwm2 | kPwm3);
  // Whole milliseconds fall on a period boundary; small extras such as 3 or 1234 ps fall between
  // ticks. The write at 4 ms + 101 ticks lands exactly on A's falling edge.
  return {
      {"two outputs, polled now and then",
       both + std::vector<Step>{{Step::Advance, 3 * kMs},
                                {Step::Read, 5 * kMs + 7 * kTick, kGen1Count},
                                {Step::Read, 9 * kMs + 3, kGen1Ris},
                                {Step::Advance, 11 * kMs + 17}},
       20 * kMs},
      {"compare rewritten every few periods",
       both + std::vector<Step>{{Step::Write, 2 * kMs, kGen1CmpA, 299},
                                {Step::Write, 4 * kMs + 101 * kTick, kGen1CmpA, 150},
                                {Step::Advance, 6 * kMs},
                                {Step::Write, 8 * kMs + 5, kGen1CmpA, 10}},
       12 * kMs},
      {"invert and disable while a wave runs",
       both + std::vector<Step>{{Step::Write, 3 * kMs + 1234, kInvert, kPwm2},
                                {Step::Advance, 5 * kMs},
                                {Step::Write, 7 * kMs + 99, kEnable, kPwm3},
                                {Step::Write, 9 * kMs, kEnable, kPwm2 | kPwm3}},
       14 * kMs},
      {"up/down counting with a clock change", updown + std::vector<Step>{{Step::Advance, 2 * kMs},
                                                                          {Step::ClockChange, 4 * kMs + 333},
                                                                          {Step::Read, 6 * kMs, kGen1Count}},
       10 * kMs},
  };
}

// The models are compared only with each other, so no expected waveform has to be worked out by
// hand.
TEST(PwmWaveTest, WavesExpandToTheEdgesAndReadsMatch) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    FakeClockTree clocks_a{80'000'000, 16'000'000}, clocks_b{80'000'000, 16'000'000};
    RecordingLog log_a, log_b;
    RecordingSignalSink edges;
    ExpandingSink waves;
    Pwm a{clocks_a, log_a, edges}, b{clocks_b, log_b, waves};
    for (const Step& step : s.steps) {
      std::uint32_t va = 0, vb = 0;
      switch (step.kind) {
        case Step::Write:
          a.write(step.offset, 4, step.value, step.at);
          b.write(step.offset, 4, step.value, step.at);
          break;
        case Step::Read:
          a.read(step.offset, 4, step.at, va);
          b.read(step.offset, 4, step.at, vb);
          EXPECT_EQ(va, vb) << "register " << step.offset << " at " << step.at;
          break;
        case Step::Advance:
          a.advance_to(step.at);
          b.advance_to(step.at);
          break;
        case Step::ClockChange:
          // Time up to the change is run while the clock tree still gives 16 MHz; the models are
          // told once the new rate can be read.
          a.advance_to(step.at);
          b.advance_to(step.at);
          clocks_a.set_pwm_clock_hz(8'000'000);
          clocks_b.set_pwm_clock_hz(8'000'000);
          a.clock_changed(step.at);
          b.clock_changed(step.at);
          break;
      }
    }
    a.advance_to(s.end);
    b.advance_to(s.end);
    // A wave still running at the end has had no signal_wave_end, so its remaining edges would
    // otherwise be missing from the comparison.
    waves.settle(s.end);
    EXPECT_GT(waves.handed_over, 0u);  // the wave path was taken at all
    // Time order holds per signal (the sink contract), not across them.
    for (const Signal signal : {Signal::M0Pwm2, Signal::M0Pwm3}) {
      std::vector<SignalChange> from_waves;
      for (const auto& c : waves.changes)
        if (c.signal == signal) from_waves.push_back(c);
      EXPECT_EQ(from_waves, edges.of(signal));
    }
    std::uint32_t ra = 0, rb = 0;
    a.read(kGen1Ris, 4, s.end, ra);
    b.read(kGen1Ris, 4, s.end, rb);
    EXPECT_EQ(ra, rb);
  }
}

}  // namespace
}  // namespace boardsim
