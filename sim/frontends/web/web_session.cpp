#include "frontends/web/web_session.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace boardsim::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueueLimit = 64;
constexpr auto kAnswerTimeout = std::chrono::seconds(2);
constexpr auto kFrameInterval = std::chrono::milliseconds(50);
constexpr auto kTick = std::chrono::milliseconds(5);
// Longest simulated slice between two looks at the queue, and how far (in real-time seconds)
// a paced run may fall behind before it takes up the pace from where it is.
constexpr Picos kSlice = kPicosPerSecond / 100;
constexpr Picos kMaxLag = kPicosPerSecond / 5;
constexpr std::size_t kHistoryBytes = 16 * 1024;
// A chatty image run flat out could print megabytes between two frames; a terminal would only
// show their end, so a frame carries at most this much of it.
constexpr std::size_t kFrameConsoleBytes = 64 * 1024;
constexpr std::size_t kMaxPendingRx = 1024;
constexpr double kChartSeconds = 30;

double seconds(Picos t) { return static_cast<double>(t) * 1e-12; }

// Console bytes as JSON text: each byte the character of the same number (U+0000..U+00FF).
std::string bytes_as_utf8(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

double pace_factor(Speed speed) { return speed == Speed::Ten ? 10.0 : 1.0; }

}  // namespace

WebSession::WebSession(Board& board, double ain0_volts)
    : board_(board),
      volts_(std::clamp(ain0_volts, 0.0, kFullScaleVolts)),  // the knob's range
      crystal_now_(board.sysctl_at_reset().crystal_present) {
  board_.set_ain0_volts(volts_);
}

WebSession::Json WebSession::call(Request request) {
  std::packaged_task<Json()> task([this, request = std::move(request)] { return request(*this); });
  std::future<Json> answer = task.get_future();
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.size() >= kQueueLimit) throw ApiError(503, "too many requests waiting");
    queue_.push_back(std::move(task));
  }
  if (answer.wait_for(kAnswerTimeout) != std::future_status::ready)
    throw ApiError(503, "the simulation did not answer in time");
  return answer.get();
}

void WebSession::run_requests() {
  std::deque<std::packaged_task<Json()>> ready;
  {
    std::lock_guard lock(queue_mutex_);
    ready.swap(queue_);
  }
  for (auto& task : ready) task();
}

void WebSession::repace() {
  pace_wall_ = Clock::now();
  pace_sim_ = board_.now();
}

void WebSession::run(const std::function<bool()>& stop, std::optional<Picos> end) {
  end_ = end.value_or(std::numeric_limits<Picos>::max());
  repace();
  auto next_frame = Clock::now();
  while (!stop() && (!end || board_.now() < *end)) {
    run_requests();
    advance(Clock::now());
    if (board_.resets() != seen_resets_) note_reset();  // the firmware's own
    console_pending_ += board_.take_uart0_tx();
    if (console_pending_.size() > kFrameConsoleBytes)
      console_pending_.erase(0, console_pending_.size() - kFrameConsoleBytes);
    if (Clock::now() >= next_frame) {
      publish_frame();
      next_frame = Clock::now() + kFrameInterval;
    }
    if (paused_ || speed_ != Speed::Max) std::this_thread::sleep_for(kTick);
  }
  frames_.close();
  run_requests();  // answer whatever still waits, so no caller hangs
}

void WebSession::note_reset() {
  seen_resets_ = board_.resets();
  reset_at_ = board_.now();
  crystal_now_ = board_.sysctl_at_reset().crystal_present;
}

void WebSession::advance(Clock::time_point wall_now) {
  if (paused_) return;
  const Picos limit = end_;
  if (speed_ == Speed::Max) {
    // Slices until a frame is due, looking at the queue in between.
    const auto until = wall_now + kFrameInterval / 2;
    do {
      board_.run_until(std::min(limit, board_.now() + kSlice));
      std::lock_guard lock(queue_mutex_);
      if (!queue_.empty()) break;
    } while (Clock::now() < until && board_.now() < limit);
    return;
  }
  const double wall_ps = std::chrono::duration<double, std::pico>(wall_now - pace_wall_).count();
  Picos target = pace_sim_ + static_cast<Picos>(wall_ps * pace_factor(speed_));
  if (target > board_.now() + static_cast<Picos>(kMaxLag * pace_factor(speed_))) {  // the host fell behind
    repace();
    target = board_.now() + kSlice;
  }
  while (board_.now() < std::min(target, limit)) board_.run_until(std::min({target, limit, board_.now() + kSlice}));
}

// PB4 as measured from the pin: a pin that has not toggled for two periods is constant, and so is
// one without a whole period since the last reset (a "period" across a reset is no PWM period).
WebSession::Json WebSession::pb4_reading() const {
  const PinMonitor& pb4 = board_.pb4();
  const double freq = pb4.frequency_hz();
  const PinRecorder* pins = board_.pin_history();
  const bool period_since_reset = !pins || pins->edges_after(0, reset_at_) >= 3;
  const bool toggling = freq > 0 && period_since_reset && seconds(board_.now() - pb4.last_edge()) <= 2.0 / freq;
  Json r;
  r["level"] = pb4.level();
  if (toggling) {
    r["frequency_hz"] = freq;
    r["duty"] = pb4.duty();
    r["constant"] = nullptr;
  } else {
    r["frequency_hz"] = 0.0;
    r["duty"] = pb4.level() ? 1.0 : 0.0;
    r["constant"] = pb4.level() ? "high" : "low";
  }
  return r;
}

WebSession::Json WebSession::state() {
  const Cpu& cpu = board_.cpu();
  Json run;
  run["paused"] = paused_;
  run["speed"] = speed_name(speed_);
  run["resets"] = board_.resets();
  run["crystal"] = crystal_now_;
  run["crystal_at_reset"] = board_.sysctl_at_reset().crystal_present;
  run["handler"] = nullptr;
  run["lockup_reason"] = nullptr;
  if (cpu.state() == Cpu::State::LockedUp) {
    run["firmware"] = "locked-up";
    run["lockup_reason"] = cpu.lockup_reason();
  } else if (const auto parked = board_.parked_at()) {
    run["firmware"] = "parked";
    run["handler"] = *parked;
  } else {
    run["firmware"] = "running";
  }
  Json s;
  s["sim_seconds"] = seconds(board_.now());
  s["ain0"] = {{"volts", volts_}, {"sample", Adc::volts_to_code(volts_)}};
  s["pb4"] = pb4_reading();
  s["run"] = run;
  return s;
}

// The last few periods of PB4 (100 us when it does not toggle), edges relative to the start.
WebSession::Json WebSession::trace() const {
  const PinRecorder* pins = board_.pin_history();
  const double freq = board_.pb4().frequency_hz();
  const Picos span = freq > 1000 ? static_cast<Picos>(4e12 / freq) : kPicosPerSecond / 10'000;
  const Picos to = board_.now();
  const Picos from = to > span ? to - span : 0;
  Json t{{"span_us", seconds(to - from) * 1e6}};
  if (!pins) return t;
  const PinRecorder::Window w = pins->window(0, from, to);
  Json edges = Json::array();
  for (Picos e : w.edges) edges.push_back(seconds(e - from) * 1e6);
  t["level"] = w.level_at_from;
  t["edges_us"] = std::move(edges);
  return t;
}

void WebSession::publish_frame() {
  Json frame = state();
  frame["trace"] = trace();
  // The strip chart's duty is PB4's high time over the frame when the monitor still has it.
  const double high = board_.pb4().high_fraction(last_frame_sim_, board_.now());
  const double duty = std::isfinite(high) && board_.now() > last_frame_sim_ ? high : frame["pb4"]["duty"].get<double>();
  frame["chart_duty"] = duty;
  chart_.push_back({seconds(board_.now()), volts_, duty});
  while (chart_.front().seconds < chart_.back().seconds - kChartSeconds) chart_.pop_front();
  frame["console"] = bytes_as_utf8(console_pending_);
  last_frame_sim_ = board_.now();
  console_history_ += console_pending_;
  if (console_history_.size() > kHistoryBytes) console_history_.erase(0, console_history_.size() - kHistoryBytes);
  console_pending_.clear();
  frames_.publish(frame.dump());
}

WebSession::Json WebSession::stream_start() {
  Json t = Json::array(), v = Json::array(), d = Json::array();
  for (const ChartPoint& p : chart_) {
    t.push_back(p.seconds);
    v.push_back(p.volts);
    d.push_back(p.duty);
  }
  return {{"console", bytes_as_utf8(console_history_)},
          {"chart", {std::move(t), std::move(v), std::move(d)}},
          {"next", frames_.next_sequence()}};
}

WebSession::Json WebSession::set_ain0(double volts) {
  volts_ = volts;
  board_.set_ain0_volts(volts);
  return state();
}

WebSession::Json WebSession::set_ain(int channel, double volts) {
  if (channel == 0) return set_ain0(volts);
  board_.set_ain_volts(channel, volts);
  return state();
}

WebSession::Json WebSession::reset() {
  board_.reset();
  note_reset();
  return state();
}

WebSession::Json WebSession::inject(Fault fault) {
  if (fault == Fault::Nmi) board_.raise_nmi();
  else board_.inject_bus_fault();
  return state();
}

WebSession::Json WebSession::set_speed(Speed speed) {
  speed_ = speed;
  repace();
  return state();
}

WebSession::Json WebSession::set_paused(bool paused) {
  paused_ = paused;
  repace();
  return state();
}

WebSession::Json WebSession::set_crystal_at_reset(bool present) {
  SysCtlOptions options = board_.sysctl_at_reset();
  options.crystal_present = present;
  board_.set_sysctl_at_reset(options);
  return state();
}

WebSession::Json WebSession::type(const std::string& bytes) {
  if (board_.uart(0).host_rx_pending() + bytes.size() > kMaxPendingRx)
    throw ApiError(503, "the console's receive line is full");
  for (const char c : bytes) board_.uart0_receive(static_cast<std::uint8_t>(c));
  return {{"queued", bytes.size()}};
}

std::string WebSession::vcd(double window_seconds) {
  const PinRecorder* pins = board_.pin_history();
  if (!pins) throw ApiError(404, "no pin history on this board");
  const Picos span = static_cast<Picos>(window_seconds * 1e12);
  const Picos to = board_.now();
  return pins->vcd(to > span ? to - span : 0, to);
}

}  // namespace boardsim::web
