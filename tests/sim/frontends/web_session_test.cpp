// The browser front end's run without a server: the state it reports for assembled programs, and
// requests carried out on the run's thread while it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>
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
    session.reset();  // before the board it listens to
    BoardOptions options;
    options.pin_history_edges = 1024;
    AssembledBoardTest::start(program, options);
    session = std::make_unique<web::WebSession>(*board, 0.3);
  }

  std::unique_ptr<web::WebSession> session;
};

TEST_F(WebSessionTest, FirmwareStateIsRunningParkedLockedUpOrHeldInReset) {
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
  EXPECT_TRUE(session->state()["run"]["sleep"].is_null());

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

  // RESET held (the page's button down): held in reset, time passing, until it is let go.
  session->press("reset", true);
  board->run_until(board->now() + kMs);
  EXPECT_EQ(session->state()["run"]["firmware"], "held-in-reset");
  EXPECT_EQ(session->state()["run"]["resets"], 1);
  session->press("reset", false);
  board->run_until(board->now() + kMs);
  EXPECT_EQ(session->state()["run"]["firmware"], "locked-up") << "running again, into the same fault";
}

// A sleeping core is not running: the state says so, and how it went to sleep.
TEST_F(WebSessionTest, FirmwareStateIsSleepingInWfiWfeOrOnExit) {
  const struct {
    const char* program;
    const char* sleep;
  } cases[] = {
      {"FUNC reset\n  wfi\nFUNC after\n  b after\n", "wfi"},
      {"FUNC reset\n  wfe\nFUNC after\n  b after\n", "wfe"},
      // SLEEPONEXIT, and an SVC whose return sleeps with its frame kept.
      {"FUNC reset\n  ldr r0, =0xE000ED10\n  movs r1, #2\n  str r1, [r0]\n  svc #0\nFUNC after\n  b after\n"
       "FUNC svc_handler\n  bx lr\n",
       "on-exit"},
  };
  for (const auto& c : cases) {
    start(c.program);
    board->run_until(kMs);
    const auto run = session->state()["run"];
    EXPECT_EQ(run["firmware"], "sleeping") << c.program;
    EXPECT_EQ(run["sleep"], c.sleep) << c.program;
    EXPECT_TRUE(run["handler"].is_null());
  }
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

// The strip chart's points of a frame or of the stream's start: [[seconds], [volts], [duty]].
std::vector<double> chart_seconds(const nlohmann::json& chart) { return chart.at(0).get<std::vector<double>>(); }

TEST_F(WebSessionTest, ChartHoldsThirtySimulatedSecondsAtFullSpeedAndGrowsNotWhilePaused) {
  start(kPb4HighProgram);
  session->set_speed(web::Speed::Max);
  const Picos end = 100 * kPicosPerSecond;
  session->run([] { return false; }, end);
  // Every 0.1 s a point; the stream starts with those of the last 30 s.
  const auto points = chart_seconds(session->stream_start()["chart"]);
  ASSERT_GE(points.size(), 300u);
  EXPECT_LE(points.size(), 301u);
  EXPECT_NEAR(points.back(), 100.0, 0.01);
  EXPECT_GE(points.front(), 70.0 - 1e-9);
  for (std::size_t i = 1; i < points.size(); ++i) ASSERT_NEAR(points[i] - points[i - 1], 0.1, 1e-3) << i;
  const auto first_state = session->stream_start()["chart"];
  EXPECT_EQ(first_state.at(2).at(0), 1.0);  // PB4 high all along
  // The frames carried each point once, in order.
  std::vector<double> carried;
  for (const std::string& f : session->frames().read_from(0, std::chrono::milliseconds(0)).frames) {
    for (double t : chart_seconds(nlohmann::json::parse(f)["chart"])) carried.push_back(t);
  }
  ASSERT_GE(carried.size(), points.size());
  EXPECT_TRUE(std::is_sorted(carried.begin(), carried.end()));
  EXPECT_EQ(std::vector<double>(carried.end() - static_cast<std::ptrdiff_t>(points.size()), carried.end()), points);

  // Paused for a second of wall time after 2 simulated seconds: frames go on, with no new point.
  start(kPb4HighProgram);
  session->set_speed(web::Speed::Max);
  std::optional<std::chrono::steady_clock::time_point> paused_at;
  std::size_t points_then = 0;
  std::uint64_t frames_then = 0;
  session->run(
      [&] {
        if (!paused_at && board->now() >= 2 * kPicosPerSecond) {
          session->set_paused(true);
          paused_at = std::chrono::steady_clock::now();
          points_then = chart_seconds(session->stream_start()["chart"]).size();
          frames_then = session->frames().next_sequence();
        }
        return paused_at && std::chrono::steady_clock::now() > *paused_at + std::chrono::seconds(1);
      },
      std::nullopt);
  const auto paused = session->frames().read_from(frames_then + 1, std::chrono::milliseconds(0)).frames;
  EXPECT_GE(paused.size(), 10u);
  for (const std::string& f : paused) EXPECT_TRUE(chart_seconds(nlohmann::json::parse(f)["chart"]).empty());
  EXPECT_GE(points_then, 19u);
  EXPECT_EQ(chart_seconds(session->stream_start()["chart"]).size(), points_then);
}

TEST_F(WebSessionTest, AResetIsMarkedInTheConsoleAndAnEndedRunRefusesAtOnce) {
  start(kPb4HighProgram);
  board->run_until(5 * kMs);
  session->reset();
  session->set_paused(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  session->run([&] { return std::chrono::steady_clock::now() > until; }, std::nullopt);
  std::string console;
  for (const std::string& f : session->frames().read_from(0, std::chrono::milliseconds(0)).frames)
    console += nlohmann::json::parse(f)["console"].get<std::string>();
  EXPECT_NE(console.find("\n--- reset at 0.005"), std::string::npos) << console;
  EXPECT_NE(session->stream_start()["console"].get<std::string>().find("--- reset at"), std::string::npos);

  EXPECT_TRUE(session->ended());
  const auto asked = std::chrono::steady_clock::now();
  try {
    session->call([](web::WebSession& w) { return w.state(); });
    ADD_FAILURE() << "an ended run answered";
  } catch (const web::ApiError& e) {
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));  // refused, not timed out
}

TEST_F(WebSessionTest, TheFirmwaresOwnResetsAreMarkedBetweenTheirBytes) {
  // "OK", a pause while it goes out, then a system reset (AIRCR.SYSRESETREQ): over and over, several
  // times within one slice of the run.
  start(std::string("\nFUNC reset\n") + kUart0Clocks + kUart0Pins + kUart0At115200 + kUart0SendOk + R"(  ldr r5, =2000
delay:
  subs r5, #1
  bne delay
  ldr r0, =0xE000ED0C
  ldr r1, =0x05FA0004
  str r1, [r0]
FUNC done
  b done
)");
  session->set_speed(web::Speed::Max);
  session->run([] { return false; }, 3 * kMs);
  ASSERT_GE(board->resets(), 3u);
  std::string console;
  for (const std::string& f : session->frames().read_from(0, std::chrono::milliseconds(0)).frames)
    console += nlohmann::json::parse(f)["console"].get<std::string>();
  // Each reset's mark right after the "OK" before it, and the next "OK" after it.
  std::string expected = "OK";
  std::size_t at = 0;
  for (unsigned i = 0; i < board->resets(); ++i) {
    at = console.find("\n--- reset at ", at);
    ASSERT_NE(at, std::string::npos) << console;
    const std::size_t end = console.find(" s ---\n", at) + 7;
    expected += console.substr(at, end - at) + "OK";
    at = end;
  }
  EXPECT_EQ(console.substr(0, expected.size()), expected);
  EXPECT_NE(console.find(" s ---\n", console.rfind("reset at ")), std::string::npos);
  char last[64];
  std::snprintf(last, sizeof last, "reset at %.6f s", static_cast<double>(board->last_reset()) * 1e-12);
  EXPECT_NE(console.find(last), std::string::npos) << console;  // at the time it happened
}

}  // namespace
}  // namespace boardsim::testing
