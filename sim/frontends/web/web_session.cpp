#include "frontends/web/web_session.h"

#include "parts/basic_parts.h"
#include "parts/lcd1602.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
// Flat out, a slice doubles while it takes under a millisecond of wall time and halves when it
// takes over four, between kSlice and a simulated second (what a quiet batch run takes): few
// starts and stops of the run, and requests still wait little.
constexpr Picos kFastSliceMax = kPicosPerSecond;
constexpr auto kFastSliceShort = std::chrono::milliseconds(1);
constexpr auto kFastSliceLong = std::chrono::milliseconds(4);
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

WebSession::WebSession(Board& board, double ain0_volts, std::string image)
    : board_(board),
      image_(std::move(image)),
      volts_(std::clamp(ain0_volts, 0.0, kFullScaleVolts)),  // the knob's range
      crystal_now_(board.sysctl_at_reset().crystal_present) {
  board_.set_ain0_volts(volts_);
  // Console bytes one by one, so that a reset during a slice is marked between the bytes before
  // and after it.
  board_.set_console_listener([this](std::uint8_t byte, Picos) {
    if (board_.resets() != seen_resets_) note_reset();
    console_pending_.push_back(static_cast<char>(byte));
    if (console_pending_.size() > 2 * kFrameConsoleBytes)
      console_pending_.erase(0, console_pending_.size() - kFrameConsoleBytes);
  });
  chart_from_ = board_.now();
  next_chart_at_ = (board_.now() / kChartStep + 1) * kChartStep;
}

WebSession::~WebSession() { board_.set_console_listener(nullptr); }

WebSession::Json WebSession::call(Request request) {
  std::packaged_task<Json()> task([this, request = std::move(request)] { return request(*this); });
  std::future<Json> answer = task.get_future();
  {
    std::lock_guard lock(queue_mutex_);
    if (ended_) throw ApiError(503, "the simulation has ended");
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
    if (board_.resets() != seen_resets_) note_reset();  // the firmware's own, with no byte after it yet
    board_.take_uart0_tx();  // the listener has had these
    if (console_pending_.size() > kFrameConsoleBytes)
      console_pending_.erase(0, console_pending_.size() - kFrameConsoleBytes);
    if (Clock::now() >= next_frame) {
      publish_frame();
      next_frame = Clock::now() + kFrameInterval;
    }
    if (paused_ || speed_ != Speed::Max) std::this_thread::sleep_for(kTick);
  }
  publish_frame();  // the state the run ended in
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;  // from here on call() refuses at once instead of waiting
  }
  frames_.close();
  run_requests();  // answer whatever still waits, so no caller hangs
}

void WebSession::note_reset() {
  seen_resets_ = board_.resets();
  reset_at_ = board_.last_reset();
  crystal_now_ = board_.sysctl_at_reset().crystal_present;
  char mark[64];
  std::snprintf(mark, sizeof mark, "\n--- reset at %.6f s ---\n", seconds(reset_at_));
  console_pending_ += mark;
}

void WebSession::run_to(Picos target, Picos slice) {
  while (board_.now() < target) {
    board_.run_until(std::min(target, board_.now() + slice));
    take_chart_points();
  }
}

// A point for each chart step the run has passed (only those of the last kChartSeconds after a
// long slice): AIN0 held still during the slice, and PB4's duty is its high time over the step as
// the monitor's history gives it, or else the latest reading.
void WebSession::take_chart_points() {
  const Picos now = board_.now();
  if (now < next_chart_at_) return;
  const Picos keep = static_cast<Picos>(kChartSeconds) * kPicosPerSecond;
  if (now > keep && next_chart_at_ < now - keep) {
    next_chart_at_ = ((now - keep) / kChartStep + 1) * kChartStep;
    chart_from_ = next_chart_at_ - kChartStep;
  }
  std::optional<double> reading;
  for (; next_chart_at_ <= now; next_chart_at_ += kChartStep) {
    double duty = board_.pb4().high_fraction(chart_from_, next_chart_at_);
    if (!std::isfinite(duty)) {
      if (!reading) reading = pb4_reading()["duty"].get<double>();
      duty = *reading;
    }
    chart_.push_back({seconds(next_chart_at_), volts_, duty});
    ++chart_unsent_;
    chart_from_ = next_chart_at_;
  }
  while (chart_.front().seconds < chart_.back().seconds - kChartSeconds) chart_.pop_front();
  chart_unsent_ = std::min(chart_unsent_, chart_.size());
}

void WebSession::advance(Clock::time_point wall_now) {
  if (paused_) return;
  const Picos limit = end_;
  if (speed_ == Speed::Max) {
    // Slices until a frame is due, looking at the queue in between.
    const auto until = wall_now + kFrameInterval / 2;
    auto slice_began = Clock::now();
    do {
      run_to(std::min(limit, board_.now() + fast_slice_), fast_slice_);
      const auto slice_ended = Clock::now();
      if (slice_ended - slice_began < kFastSliceShort) fast_slice_ = std::min(2 * fast_slice_, kFastSliceMax);
      else if (slice_ended - slice_began > kFastSliceLong) fast_slice_ = std::max(fast_slice_ / 2, kSlice);
      slice_began = slice_ended;
      std::lock_guard lock(queue_mutex_);
      if (!queue_.empty()) break;
    } while (slice_began < until && board_.now() < limit);
    return;
  }
  const double wall_ps = std::chrono::duration<double, std::pico>(wall_now - pace_wall_).count();
  Picos target = pace_sim_ + static_cast<Picos>(wall_ps * pace_factor(speed_));
  if (target > board_.now() + static_cast<Picos>(kMaxLag * pace_factor(speed_))) {  // the host fell behind
    repace();
    target = board_.now() + kSlice;
  }
  run_to(std::min(target, limit), kSlice);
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
  run["sleep"] = nullptr;
  if (board_.reset_held()) {
    run["firmware"] = "held-in-reset";  // RESET pressed: nothing runs until it is let go
  } else if (cpu.state() == Cpu::State::LockedUp) {
    run["firmware"] = "locked-up";
    run["lockup_reason"] = cpu.lockup_reason();
  } else if (cpu.state() == Cpu::State::Sleeping) {
    // Nothing executes until an event: a core in WFI is not running, whatever the page shows.
    run["firmware"] = "sleeping";
    const Cpu::SleepKind kind = cpu.sleep_kind();
    run["sleep"] = kind == Cpu::SleepKind::Wfe ? "wfe" : kind == Cpu::SleepKind::OnExit ? "on-exit" : "wfi";
  } else if (const auto parked = board_.parked_at()) {
    run["firmware"] = "parked";
    run["handler"] = *parked;
  } else {
    run["firmware"] = "running";
  }
  Json s;
  s["image"] = image_;
  s["sim_seconds"] = seconds(board_.now());
  s["ain0"] = {{"volts", volts_}, {"sample", Adc::volts_to_code(volts_)}};
  s["die_celsius"] = board_.die_temperature();
  s["pb4"] = pb4_reading();
  s["run"] = run;
  s["pins"] = pins();
  s["parts"] = parts();
  return s;
}

// Each chip pin's level on the board's nets: "0", "1" or "z" (floating).
WebSession::Json WebSession::pins() const {
  Json out = Json::object();
  for (const std::string& name : board_pin_names()) {
    if (name.size() != 3 || name[0] != 'P') continue;
    const Level level = board_.net_level(name[1], name[2] - '0');
    out[name] = level == Level::High ? "1" : level == Level::Low ? "0" : "z";
  }
  return out;
}

// The parts on the board's nets, in the board's order and then the diagram's.
WebSession::Json WebSession::parts() const {
  Json out = Json::array();
  for (const auto& part : board_.parts().network().parts()) {
    Json p{{"id", part->id()}, {"type", std::string(part->type())}};
    if (const auto* led = dynamic_cast<const Led*>(part.get())) {
      p["color"] = led->color();
      p["lit"] = led->lit();
      p["brightness"] = board_.led_brightness(led->id()).value_or(0.0);
    } else if (const auto* button = dynamic_cast<const Pushbutton*>(part.get())) {
      p["pressed"] = button->pressed();
    } else if (const auto* pot = dynamic_cast<const Potentiometer*>(part.get())) {
      p["position"] = pot->position();
    } else if (const auto* lcd = dynamic_cast<const Lcd1602*>(part.get())) {
      p["lines"] = Json::array({lcd->line_text(0), lcd->line_text(1)});
      p["display_on"] = lcd->display_on();
    }
    out.push_back(p);
  }
  return out;
}

WebSession::Json WebSession::press(const std::string& part, bool pressed) {
  if (!dynamic_cast<const Pushbutton*>(board_.parts().part(part))) {
    std::string known;
    for (const auto& p : board_.parts().network().parts())
      if (dynamic_cast<const Pushbutton*>(p.get())) known += (known.empty() ? "" : ", ") + p->id();
    std::string shown = part;
    for (char& c : shown)
      if (c < 0x20 || c > 0x7E) c = '?';
    throw ApiError(400, "no pushbutton '" + shown + "' (the pushbuttons: " + known + ")");
  }
  board_.set_control(part, "pressed", pressed ? 1 : 0);
  return state();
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

WebSession::Json WebSession::chart_points(std::size_t first, std::size_t last) const {
  Json t = Json::array(), v = Json::array(), d = Json::array();
  // Microseconds and five digits of duty are more than a chart can show.
  const auto rounded = [](double x, double unit) { return std::round(x / unit) * unit; };
  for (std::size_t i = first; i < last; ++i) {
    t.push_back(rounded(chart_[i].seconds, 1e-6));
    v.push_back(chart_[i].volts);
    d.push_back(rounded(chart_[i].duty, 1e-5));
  }
  return {std::move(t), std::move(v), std::move(d)};
}

void WebSession::publish_frame() {
  Json frame = state();
  frame["trace"] = trace();
  frame["chart"] = chart_points(chart_.size() - chart_unsent_, chart_.size());
  chart_unsent_ = 0;
  frame["console"] = bytes_as_utf8(console_pending_);
  console_history_ += console_pending_;
  if (console_history_.size() > kHistoryBytes) console_history_.erase(0, console_history_.size() - kHistoryBytes);
  console_pending_.clear();
  frames_.publish(frame.dump());
}

WebSession::Json WebSession::stream_start() {
  // The frames after `next` carry only points newer than these.
  return {{"console", bytes_as_utf8(console_history_)},
          {"chart", chart_points(0, chart_.size() - chart_unsent_)},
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

WebSession::Json WebSession::set_die_temperature(double celsius) {
  board_.set_die_temperature(celsius);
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
