// The browser front end's run without a server: the state it reports for assembled programs, and
// requests carried out on the run's thread while it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "board/board.h"
#include "frontends/web/web_session.h"
#include "support/core_support.h"
#include "support/run_fixtures.h"

namespace boardsim::testing {
namespace {

constexpr Picos kMs = kPicosPerSecond / 1000;

class WebSessionTest : public AssembledBoardTest {
 protected:
  void start(const std::string& program) {
    BoardOptions options;
    options.pin_history_edges = 1024;
    AssembledBoardTest::start(program, options);
    session = std::make_unique<web::WebSession>(*board, 0.3);
  }

  std::unique_ptr<web::WebSession> session;
};

TEST_F(WebSessionTest, FirmwareStateIsRunningParkedOrLockedUp) {
  start(R"(
FUNC reset
  ldr r0, =0x20001000
  movs r1, #0
1:
  adds r1, #1
  str r1, [r0]
  b 1b
)");
  board->run_until(kMs);
  EXPECT_EQ(session->state()["run"]["firmware"], "running");

  start("FUNC reset\nFUNC done\n  b done\n");
  board->run_until(kMs);
  const auto parked = session->state()["run"];
  EXPECT_EQ(parked["firmware"], "parked");
  EXPECT_EQ(parked["handler"], "done");

  start(R"(
FUNC reset
  ldr r1, =0x30000000
  ldr r0, [r1]
FUNC hard_fault
  ldr r2, [r1]
  b hard_fault
)");
  board->run_until(kMs);
  const auto locked = session->state()["run"];
  EXPECT_EQ(locked["firmware"], "locked-up");
  EXPECT_FALSE(locked["lockup_reason"].get<std::string>().empty());
  EXPECT_TRUE(locked["handler"].is_null());
}

TEST_F(WebSessionTest, RequestsAreCarriedOutWhileTheRunGoes) {
  start("FUNC reset\nFUNC done\n  b done\n");
  ASSERT_EQ(session->set_speed(web::Speed::Max)["run"]["speed"], "max");
  std::atomic<bool> stop = false;
  std::thread run([&] { session->run([&] { return stop.load(); }, std::nullopt); });
  const auto state = session->call([](web::WebSession& w) { return w.set_ain0(1.25); });
  EXPECT_EQ(state["ain0"]["volts"], 1.25);
  EXPECT_EQ(state["ain0"]["sample"], Adc::volts_to_code(1.25));
  const auto crystal = session->call([](web::WebSession& w) { return w.set_crystal_at_reset(false); });
  EXPECT_EQ(crystal["run"]["crystal"], true);
  const auto after = session->call([](web::WebSession& w) { return w.reset(); });
  EXPECT_EQ(after["run"]["crystal"], false);
  EXPECT_EQ(after["run"]["resets"], 1u);
  EXPECT_THROW(session->call([](web::WebSession&) -> web::WebSession::Json { throw web::ApiError(422, "no"); }),
               web::ApiError);
  stop = true;
  run.join();
  EXPECT_GT(session->frames().next_sequence(), 0u);
  EXPECT_TRUE(session->frames().read_from(0, std::chrono::milliseconds(0)).closed);
}

TEST_F(WebSessionTest, RunEndsAtTheGivenTimeAndItsFramesCarryThePin) {
  start(kPb4HighProgram);
  session->set_speed(web::Speed::Max);
  session->run([] { return false; }, 20 * kMs);
  EXPECT_GE(board->now(), 20 * kMs);
  const auto batch = session->frames().read_from(0, std::chrono::milliseconds(0));
  ASSERT_FALSE(batch.frames.empty());
  const auto last = nlohmann::json::parse(batch.frames.back());
  EXPECT_EQ(last["pb4"]["constant"], "high");  // PB4 driven high as a GPIO, once
  EXPECT_TRUE(last["trace"]["level"].get<bool>());
  EXPECT_TRUE(last["trace"]["edges_us"].empty());
}

}  // namespace
}  // namespace boardsim::testing
