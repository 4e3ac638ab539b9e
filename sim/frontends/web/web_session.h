// The simulation behind the browser front end: the board run at a chosen pace on one thread, and
// the requests of the HTTP threads carried out on that thread between slices of the run.
//
// The board is touched only by the thread in run(). A request is a function queued with call(),
// which waits (at most two seconds) for the run to carry it out and returns its JSON result; the
// queue is bounded, so a flood of requests is refused rather than stored. Frames for the live
// stream (console text, state, the PB4 trace, a strip-chart point) go to a FrameRing about twenty
// times a second of wall time, whatever the pace, so no browser ever holds the run back.
//
// Pace: real time, ten times real time, or as fast as the host allows; paused stops simulated time
// (requests are still carried out). A run that falls behind its pace (a slow host) takes up the
// pace again from where it is instead of racing to catch up.
//
// Strip chart: a point every kChartStep of simulated time (AIN0, and PB4's high time over the step,
// from the monitor's history after each slice), so the chart holds the last 30 simulated seconds at
// every pace; a frame carries the points since the previous one (at most those 30 s). Paused, no
// time passes and no point is added.
// Console: each reset (the page's, or the firmware's own) is marked in the console text, between
// the bytes before and after it, by a line of its own, `--- reset at S s ---`, so the banner that
// follows does not overwrite the last status line.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "board/board.h"
#include "frontends/web/frame_ring.h"
#include "frontends/web/web_api.h"

namespace boardsim::web {

class WebSession {
 public:
  using Json = nlohmann::json;
  using Request = std::function<Json(WebSession&)>;

  static constexpr Picos kChartStep = kPicosPerSecond / 10;

  // `image`: the loaded image's name, for the state.
  // The session listens to the board's console until it is destroyed (before the board).
  WebSession(Board& board, double ain0_volts, std::string image = {});
  ~WebSession();
  WebSession(const WebSession&) = delete;
  WebSession& operator=(const WebSession&) = delete;

  // Any thread. Throws ApiError (503) when the queue is full, the run does not answer in time or
  // has ended, and passes on an ApiError the request threw.
  Json call(Request request);
  // Any thread: the run has ended (or is ending), so no request will be carried out.
  bool ended() const { return ended_; }
  FrameRing& frames() { return frames_; }

  // The run's thread: until `stop()` says so or simulated time reaches `end`.
  void run(const std::function<bool()>& stop, std::optional<Picos> end);

  // Requests (the run's thread only, through call()).
  Json state();
  Json set_ain0(double volts);
  Json set_ain(int channel, double volts);  // AIN0 is the knob's
  Json set_die_temperature(double celsius);
  Json reset();
  // A pushbutton of the board (sw1, sw2, reset) or of the diagram; ApiError 400 for another id.
  Json press(const std::string& part, bool pressed);
  Json inject(Fault fault);
  Json set_speed(Speed speed);
  Json set_paused(bool paused);
  Json set_crystal_at_reset(bool present);
  Json type(const std::string& bytes);
  std::string vcd(double seconds);
  // The console text so far (its last part), the strip chart's points of the last 30 simulated
  // seconds, and the sequence number of the first frame after them.
  Json stream_start();

 private:
  void run_requests();
  void advance(std::chrono::steady_clock::time_point wall_now);
  // Runs the board to `target` in slices of at most `slice`, taking the strip chart's points.
  void run_to(Picos target, Picos slice);
  void take_chart_points();
  void repace();
  void note_reset();
  void publish_frame();
  Json pb4_reading() const;
  Json pins() const;
  Json parts() const;
  Json trace() const;
  // chart_[first, last) as [[seconds], [volts], [duty]].
  Json chart_points(std::size_t first, std::size_t last) const;

  Board& board_;
  std::string image_;
  std::atomic<bool> ended_{false};
  FrameRing frames_{64};
  std::mutex queue_mutex_;
  std::deque<std::packaged_task<Json()>> queue_;

  double volts_;
  Speed speed_ = Speed::RealTime;
  bool paused_ = false;
  bool crystal_now_;
  std::chrono::steady_clock::time_point pace_wall_;
  Picos pace_sim_ = 0;
  Picos end_ = 0;
  unsigned seen_resets_ = 0;
  Picos reset_at_ = 0;  // the latest reset the run has seen
  std::string console_pending_;  // since the last frame
  std::string console_history_;  // the last kHistoryBytes published
  struct ChartPoint {
    double seconds, volts, duty;
  };
  std::deque<ChartPoint> chart_;  // the last kChartSeconds
  std::size_t chart_unsent_ = 0;  // the newest points of chart_ no frame has carried yet
  Picos chart_from_ = 0;          // start of the step the next point measures
  Picos next_chart_at_ = kChartStep;
  Picos fast_slice_ = kPicosPerSecond / 100;  // flat out: grows while slices take little wall time
};

}  // namespace boardsim::web
