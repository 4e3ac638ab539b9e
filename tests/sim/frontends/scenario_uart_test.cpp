// Scenario serial steps that name a UART (`uart: 3`): run on an assembled program that answers on
// UART3 every character it receives there, after one (UART3+1) and says "U0" on UART0.
#include <gtest/gtest.h>

#include <sstream>

#include "frontends/scenario/parser.h"
#include "frontends/scenario/runner.h"
#include "support/run_fixtures.h"

namespace boardsim::testing {
namespace {

// UART0 and UART3 at 1 Mbit/s from the 16 MHz reset clock (IBRD 1), 8N1, FIFOs.
const char* const kUart3Echo = R"(
FUNC reset
  ldr r0, =0x400FE000
  movs r1, #0x09
  str r1, [r0, #0x618]
  ldr r1, [r0, #0x618]
  ldr r1, [r0, #0x618]
  ldr r0, =0x4000C000
  bl setup
  movs r2, #'U'
  str r2, [r0]
  movs r2, #'0'
  str r2, [r0]
  ldr r0, =0x4000F000
  bl setup
FUNC loop
  ldr r1, [r0, #0x18]
  tst r1, #0x10
  bne loop
  ldr r2, [r0]
  adds r2, r2, #1
  str r2, [r0]
  b loop
FUNC setup
  movs r1, #1
  str r1, [r0, #0x24]
  movs r1, #0
  str r1, [r0, #0x28]
  movs r1, #0x70
  str r1, [r0, #0x2C]
  movw r1, #0x301
  str r1, [r0, #0x30]
  bx lr
)";

class ScenarioUartTest : public AssembledBoardTest {
 protected:
  scenario::Outcome run(const std::string& steps) {
    start(kUart3Echo);
    scenario_ = scenario::parse_scenario("name: t\nversion: 1\nsteps:\n" + steps, "t.yaml");
    scenario::Runner runner(scenario_, *board, out_);
    return runner.run();
  }
  scenario::Scenario scenario_;
  std::ostringstream out_;
};

TEST_F(ScenarioUartTest, StepsOnUart3SeeOnlyUart3) {
  const scenario::Outcome o = run(
      "  - expect-serial: {text: 'U0'}\n"
      "  - write-serial: {text: 'abc', uart: 3}\n"
      "  - expect-serial: {text: 'bcd', uart: 3, timeout: 1ms}\n"
      "  - expect-no-serial: {for: 1ms, uart: 3}\n"
      "  - expect-no-serial: {for: 1ms}\n");
  EXPECT_TRUE(o.passed) << o.failure << out_.str();
}

TEST_F(ScenarioUartTest, UART0TextIsNotSeenOnUart3) {
  const scenario::Outcome o = run("  - wait-serial: {text: 'U0', uart: 3, timeout: 1ms}\n");
  EXPECT_FALSE(o.passed);
  EXPECT_NE(o.failure.find("expected 'U0' within"), std::string::npos) << o.failure;
}

// A delay after a wait for serial text starts at the awaited byte, whatever stretches the wait
// ran in: the same steps, with and without a check between the wait and the delay (with none, the
// wait looks in stretches as long as the delay), type the next text at the same time, the first
// instruction boundary at or after the byte's time plus the delay.
TEST_F(ScenarioUartTest, ADelayAfterAWaitStartsAtTheAwaitedByte) {
  const auto steps = [](bool check_between) {
    return std::string("  - expect-serial: {text: 'U0'}\n"
                       "  - write-serial: {text: 'abc', uart: 3}\n"
                       "  - expect-serial: {text: 'bcd', uart: 3, timeout: 10ms}\n") +
           (check_between ? "  - expect-register: {address: UART3.FR, mask: 0, value: 0}\n" : "") +
           "  - delay: 3ms\n"
           "  - write-serial: {text: 'x', uart: 3}\n"
           "  - expect-serial: {text: 'y', uart: 3, timeout: 1ms}\n";
  };
  const scenario::Outcome looked_ahead = run(steps(false));
  ASSERT_TRUE(looked_ahead.passed) << looked_ahead.failure << out_.str();
  const Picos byte_at = looked_ahead.steps[2].at, typed_at = looked_ahead.steps[4].at;
  EXPECT_GE(typed_at, byte_at + 3 * kPicosPerSecond / 1000);
  EXPECT_LT(typed_at, byte_at + 3 * kPicosPerSecond / 1000 + kPicosPerSecond / 1'000'000) << "one instruction at most";
  const scenario::Outcome checked = run(steps(true));
  ASSERT_TRUE(checked.passed) << checked.failure << out_.str();
  EXPECT_EQ(checked.steps[2].at, byte_at);
  EXPECT_EQ(checked.steps[5].at, typed_at);
  EXPECT_EQ(checked.steps[6].at, looked_ahead.steps[5].at) << "the reply to the typed text";
}

}  // namespace
}  // namespace boardsim::testing
