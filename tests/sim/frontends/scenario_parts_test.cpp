// Scenario steps of the board's parts run on a board: an LED's lit state recorded from time 0, a
// button pressed at the step's time, a part's pin read from its net, and their failures.
#include <gtest/gtest.h>

#include <sstream>

#include "frontends/scenario/parser.h"
#include "frontends/scenario/runner.h"
#include "parts/basic_parts.h"
#include "support/run_fixtures.h"

namespace boardsim::testing {
namespace {

// PF1 (the red LED) driven high about 0.1 ms after reset, then a loop.
const char* const kRedAfterAWhile = R"(
FUNC reset
  ldr r0, =0x400FE608
  movs r1, #0x20
  str r1, [r0]
  ldr r2, =2000
wait:
  subs r2, r2, #1
  bne wait
  ldr r0, =0x40025000
  movs r1, #0x02
  str r1, [r0, #0x400]
  str r1, [r0, #0x51C]
  str r1, [r0, #0x3FC]
idle:
  b idle
)";

class ScenarioPartsTest : public AssembledBoardTest {
 protected:
  scenario::Outcome run(const std::string& steps) {
    start(kRedAfterAWhile);
    const scenario::Scenario s = scenario::parse_scenario("name: t\nversion: 1\nsteps:\n" + steps, "t.yaml");
    scenario::Runner runner(s, *board, out);
    return runner.run();
  }
  std::ostringstream out;
};

TEST_F(ScenarioPartsTest, TheLedButtonsAndPinsOfTheBoard) {
  const scenario::Outcome o = run(R"(  - expect-pin: {part-id: led-red, value: 0}
  - wait-pin: {part-id: led-red, value: 1, timeout: 10ms}
  - expect-pin: {pin: PF1, value: 1, for: 1ms}
  - expect-pin: {part-id: led-green, value: 0}
  - set-control: {part-id: sw1, control: pressed, value: 1}
  - expect-pin: {part-id: sw1, pin: 1.l, value: 0, for: 1ms}
  - set-control: {part-id: sw1, control: pressed, value: 0}
  - set-control: {part-id: reset, control: pressed, value: 1}
  - expect-pin: {part-id: led-red, value: 0}
)");
  EXPECT_TRUE(o.passed) << out.str();
  // The LED lit when PF1 went high, after the firmware's wait (well inside the 10 ms).
  EXPECT_GT(o.steps[1].at, 0u);
  EXPECT_LT(o.steps[1].at, kPicosPerSecond / 1000);
  EXPECT_EQ(board->resets(), 1u);
}

// pot1 is the one source of AIN0: set-control turns the part (what the page and the state show) and
// AIN0 follows; set-voltage on AIN0 turns the knob to match.
TEST_F(ScenarioPartsTest, Pot1IsTheKnobAndAin0) {
  const struct {
    const char* step;
    double position, volts;
  } kCases[] = {
      {"  - set-control: {part-id: pot1, control: position, value: 0.25}\n", 0.25, 0.25 * 3.3},
      {"  - set-voltage: {pin: PE3, value: 1.65V}\n", 0.5, 1.65},
      {"  - set-voltage: {pin: AIN0, value: 3.3V}\n", 1.0, 3.3},
  };
  for (const auto& c : kCases) {
    out.str("");
    const scenario::Outcome o = run(std::string(c.step) + "  - expect-pin: {part-id: led-green, value: 0}\n");
    ASSERT_TRUE(o.passed) << c.step << out.str();
    EXPECT_DOUBLE_EQ(dynamic_cast<const Potentiometer&>(*board->parts().part("pot1")).position(), c.position) << c.step;
    EXPECT_NEAR(board->parts().chip_pin('E', 3).volts, c.volts, 1e-9) << c.step;
    std::uint32_t sample = 0;
    // ADC0 SS3 on AIN0 by the processor trigger: the code of the knob's voltage.
    ASSERT_TRUE(board->bus_write(0x400FE638, 4, 1));  // RCGCADC
    board->run_until(board->now() + kPicosPerSecond / 100000);
    ASSERT_TRUE(board->bus_write(0x40038000 + 0x0A4, 4, 0x6));  // SSCTL3: END0, IE0
    ASSERT_TRUE(board->bus_write(0x40038000 + 0x000, 4, 0x8));  // ACTSS: SS3
    ASSERT_TRUE(board->bus_write(0x40038000 + 0x028, 4, 0x8));  // PSSI: SS3
    board->run_until(board->now() + kPicosPerSecond / 10000);
    ASSERT_TRUE(board->bus_read(0x40038000 + 0x0A8, 4, sample));  // SSFIFO3
    EXPECT_EQ(sample, Adc::volts_to_code(c.volts)) << c.step;
  }
}

TEST_F(ScenarioPartsTest, FailuresSayWhatWasSeen) {
  const struct {
    const char* step;
    const char* seen;
  } kCases[] = {
      {"  - expect-pin: {part-id: sw1, pin: 1.l, value: 0}\n", "seen floating"},
      {"  - expect-pin: {part-id: led-blue, value: 1, for: 1ms}\n", "expected led-blue = 1"},
      {"  - expect-pin: {part-id: sw1, value: 1}\n", "no LED 'sw1'"},
      {"  - expect-pin: {part-id: sw1, pin: 3.x, value: 1}\n", "no part pin sw1:3.x"},
      {"  - expect-lcd: {part-id: lcd1, text: hi}\n", "no LCD 'lcd1'"},
      {"  - set-control: {part-id: btn9, control: pressed, value: 1}\n  - delay: 1ms\n", "no part 'btn9'"},
  };
  for (const auto& c : kCases) {
    out.str("");
    const scenario::Outcome o = run(c.step);
    EXPECT_FALSE(o.passed) << c.step;
    EXPECT_NE(o.failure.find(c.seen), std::string::npos) << c.step << o.failure;
  }
}

}  // namespace
}  // namespace boardsim::testing
