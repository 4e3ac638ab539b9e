#include "frontends/simulator.h"

#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "frontends/gdb_server.h"
#include "frontends/serial_port.h"
#include "bus/sim_log.h"

namespace boardsim {
namespace {

volatile std::sig_atomic_t g_stop_requested = 0;
extern "C" void on_stop_signal(int) { g_stop_requested = 1; }

// How often the run stops to look at the host side (serial input, signals, pacing).
constexpr Picos kPollSlice = 10 * kPicosPerSecond / 1000;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::uint32_t resolve(const ElfImage& image, const std::string& where, const std::string& option) {
  if (auto a = image.symbol_address(where)) return *a;
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(where, &used, 0);
    if (used == where.size() && v <= 0xFFFF'FFFFul) return static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
  }
  throw RunError(option + ": no symbol '" + where + "' in the image");
}

std::vector<std::pair<std::uint32_t, unsigned>> resolve_sram_words(const ElfImage& image, const CliOptions& o) {
  std::vector<std::pair<std::uint32_t, unsigned>> out;
  for (const std::string& arg : o.dump_sram) {
    const auto colon = arg.rfind(':');
    unsigned count = 1;
    std::string where = arg;
    if (colon != std::string::npos) {
      where = arg.substr(0, colon);
      try {
        count = static_cast<unsigned>(std::stoul(arg.substr(colon + 1)));
      } catch (const std::exception&) {
        throw RunError("--dump-sram " + arg + ": bad word count");
      }
      if (count == 0 || count > 1024) throw RunError("--dump-sram " + arg + ": word count must be 1..1024");
    }
    out.emplace_back(resolve(image, where, "--dump-sram") & ~3u, count);
  }
  return out;
}

std::ofstream open_output(const std::string& path, const char* option) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw RunError(std::string(option) + ": cannot write " + path);
  return out;
}

JsonObject figures(const CallProfile::Figures& f) {
  JsonObject o;
  o.add("total", f.total).add("min", f.min).add("max", f.max).add("mean", f.mean());
  return o;
}

std::uint32_t read_model(Peripheral& model, std::uint32_t offset, Picos now) {
  std::uint32_t v = 0;
  model.read(offset, 4, now, v);
  return v;
}

class SimulatorRun {
 public:
  SimulatorRun(const CliOptions& options, std::ostream& err) : o_(options), err_(err) {}
  int run();

 private:
  void open_outputs();
  void build_board();
  void apply_injection(const Injection& inj);
  void move_console_bytes();
  void feed_input();
  void pace(std::chrono::steady_clock::time_point wall_start, Picos sim_start);
  // The run without a debugger, to `end`; false when it stopped early (breakpoint, signal).
  bool run_free(Picos end, std::chrono::steady_clock::time_point wall_start, std::string& end_reason);
  std::string run_debugger(Picos end);
  void apply_due_injections();
  void write_outputs(double wall_seconds, const std::string& end_reason);

  const CliOptions& o_;
  std::ostream& err_;
  std::ofstream log_file_, console_file_;
  std::unique_ptr<StreamLog> log_;
  std::unique_ptr<std::FILE, FileCloser> trace_;
  std::optional<ElfImage> image_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<SerialPort> serial_;
  std::vector<std::pair<std::uint32_t, unsigned>> sram_words_;
  std::vector<std::pair<std::string, std::uint32_t>> profiled_;
  std::uint64_t injections_applied_ = 0;
  std::size_t next_injection_ = 0;
  bool stdin_done_ = false;
};

void SimulatorRun::open_outputs() {
  if (!o_.log.empty()) log_file_ = open_output(o_.log, "--log");
  log_ = std::make_unique<StreamLog>(o_.log.empty() ? static_cast<std::ostream&>(std::cerr) : log_file_);
  if (!o_.console_out.empty()) console_file_ = open_output(o_.console_out, "--console-out");
  if (!o_.trace_mmio.empty()) {
    trace_.reset(std::fopen(o_.trace_mmio.c_str(), "w"));
    if (!trace_) throw RunError("--trace-mmio: cannot write " + o_.trace_mmio);
    std::setvbuf(trace_.get(), nullptr, _IOFBF, 1 << 20);
  }
  // Fail now rather than after a long run.
  if (!o_.stats.empty()) open_output(o_.stats, "--stats");
  if (!o_.dump_regs.empty()) open_output(o_.dump_regs, "--dump-regs");
}

void SimulatorRun::build_board() {
  BoardOptions bo;
  bo.accelerate = o_.accelerate;
  bo.sysctl.crystal_present = o_.crystal;
  bo.sysctl.pll_locks = o_.pll_locks;
  bo.vcd_path = o_.vcd;
  bo.mmio_trace = trace_.get();
  try {
    board_ = std::make_unique<Board>(*image_, *log_, bo);
  } catch (const std::runtime_error& e) {
    throw RunError(std::string("--vcd: ") + e.what());
  }
  if (o_.adc_volts) board_->set_ain0_volts(*o_.adc_volts);
  if (!o_.adc_profile.empty()) {
    std::ifstream in(o_.adc_profile);
    if (!in) throw RunError("--adc-profile: cannot read " + o_.adc_profile);
    std::vector<std::pair<double, double>> points;
    try {
      points = parse_adc_profile(in, o_.adc_profile);
    } catch (const UsageError& e) {
      throw RunError(e.what());
    }
    board_->set_ain0_profile([points](Picos t) { return profile_volts(points, static_cast<double>(t) * 1e-12); });
  }
  if (!o_.break_at.empty()) board_->cpu().add_breakpoint(resolve(*image_, o_.break_at, "--break-at"));
  for (const std::string& name : o_.profile) {
    const std::uint32_t entry = resolve(*image_, name, "--profile");
    board_->cpu().add_profile(entry);
    profiled_.emplace_back(name, entry);
  }
  sram_words_ = resolve_sram_words(*image_, o_);
}

void SimulatorRun::apply_injection(const Injection& inj) {
  switch (inj.kind) {
    case Injection::Kind::Nmi: board_->raise_nmi(); break;
    case Injection::Kind::BusFault: board_->inject_bus_fault(); break;
    case Injection::Kind::Reset: board_->reset(); break;
    case Injection::Kind::RxError: board_->inject_rx_error(inj.rx_flags); break;
  }
  ++injections_applied_;
}

void SimulatorRun::move_console_bytes() {
  const std::string bytes = board_->take_uart0_tx();
  if (bytes.empty()) return;
  if (console_file_.is_open()) console_file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  serial_->send(bytes);
}

void SimulatorRun::feed_input() {
  for (const char c : serial_->poll()) board_->uart0_receive(static_cast<std::uint8_t>(c));
}

void SimulatorRun::pace(std::chrono::steady_clock::time_point wall_start, Picos sim_start) {
  const auto sim_elapsed = std::chrono::nanoseconds((board_->now() - sim_start) / 1000);
  std::this_thread::sleep_until(wall_start + sim_elapsed);
}

int SimulatorRun::run() {
  try {
    try {
      image_ = ElfImage::load(o_.image);
      image_->check_vector_table();
    } catch (const ElfError& e) {
      throw RunError(e.what());
    }
    open_outputs();
    build_board();
    if (o_.serial == CliOptions::Serial::Pty) {
      try {
        serial_ = make_pty_serial();
      } catch (const std::runtime_error& e) {
        throw RunError(std::string("--serial pty: ") + e.what());
      }
      err_ << "boardsim: serial on " << serial_->path() << std::endl;
    } else {
      serial_ = o_.serial == CliOptions::Serial::Stdio ? make_stdio_serial() : make_null_serial();
    }
  } catch (const RunError& e) {
    err_ << "boardsim: " << e.what() << std::endl;
    return 2;
  }

  g_stop_requested = 0;
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGPIPE, SIG_IGN);

  const Picos end = o_.seconds ? static_cast<Picos>(std::llround(*o_.seconds * 1e12))
                               : std::numeric_limits<Picos>::max();
  std::string end_reason = "time";
  const auto wall_start = std::chrono::steady_clock::now();
  bool go_on = true;
  if (o_.gdb) {
    try {
      end_reason = run_debugger(end);
    } catch (const GdbServerError& e) {
      err_ << "boardsim: --gdb: " << e.what() << std::endl;
      return 2;
    }
    // After a detach the firmware runs on to --seconds, as a board does; otherwise the run ends.
    go_on = o_.seconds && (end_reason == "detach" || end_reason == "disconnect");
    if (go_on) end_reason = "time";
  }
  if (go_on) run_free(end, wall_start, end_reason);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  board_->finish();
  move_console_bytes();
  if (board_->cpu().state() == Cpu::State::LockedUp)
    err_ << "boardsim: core locked up: " << board_->cpu().lockup_reason() << std::endl;
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  try {
    write_outputs(wall, end_reason);
  } catch (const RunError& e) {
    err_ << "boardsim: " << e.what() << std::endl;
    return 2;
  }
  return 0;
}

bool SimulatorRun::run_free(Picos end, std::chrono::steady_clock::time_point wall_start, std::string& end_reason) {
  while (board_->now() < end) {
    Picos target = std::min(end, board_->now() + kPollSlice);
    if (next_injection_ < o_.injections.size()) target = std::min(target, o_.injections[next_injection_].at);
    const Board::Stop stop = board_->run_until(target);
    move_console_bytes();
    if (stop == Board::Stop::Breakpoint) {
      end_reason = "breakpoint";
      return false;
    }
    if (stop == Board::Stop::Debug) board_->cpu().take_debug_stop();
    apply_due_injections();
    feed_input();
    if (o_.realtime) pace(wall_start, 0);
    if (g_stop_requested) {
      end_reason = "signal";
      return false;
    }
  }
  return true;
}

void SimulatorRun::apply_due_injections() {
  while (next_injection_ < o_.injections.size() && o_.injections[next_injection_].at <= board_->now())
    apply_injection(o_.injections[next_injection_++]);
}

std::string SimulatorRun::run_debugger(Picos end) {
  GdbServerOptions options{o_.gdb->address, o_.gdb->port, std::nullopt, o_.realtime};
  if (o_.seconds) options.end = end;
  const auto wall_start = std::chrono::steady_clock::now();
  GdbHostSide host;
  host.service = [this] {
    move_console_bytes();
    if (console_file_.is_open()) console_file_.flush();
    feed_input();
  };
  host.next_event = [this](Picos target) {
    return next_injection_ < o_.injections.size() ? std::min(target, o_.injections[next_injection_].at) : target;
  };
  host.events_due = [this] { apply_due_injections(); };
  host.stop_requested = [] { return g_stop_requested != 0; };
  host.mute_log = [this](bool muted) { log_->set_muted(muted); };
  host.stats = [this, wall_start] {
    RunSummary run;
    run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    run.end_reason = "debugger";
    run.guest_errors = log_->guest_errors();
    run.unimplemented = log_->unimplemented_count();
    run.injections_applied = injections_applied_;
    run.profiled = profiled_;
    return board_stats(*board_, run).str();
  };
  return serve_gdb(*board_, options, host, err_);
}

void SimulatorRun::write_outputs(double wall_seconds, const std::string& end_reason) {
  if (trace_) std::fflush(trace_.get());
  if (console_file_.is_open()) console_file_.flush();
  if (!o_.stats.empty()) {
    RunSummary run;
    run.wall_seconds = wall_seconds;
    run.end_reason = end_reason;
    run.guest_errors = log_->guest_errors();
    run.unimplemented = log_->unimplemented_count();
    run.injections_applied = injections_applied_;
    run.profiled = profiled_;
    JsonObject stats = board_stats(*board_, run);
    if (!o_.break_at.empty()) {
      JsonObject b;
      b.add("symbol", o_.break_at).add("reached", end_reason == "breakpoint");
      stats.add("breakpoint", b);
    }
    open_output(o_.stats, "--stats") << stats.str() << "\n";
  }
  if (!o_.dump_regs.empty()) {
    JsonObject dump = register_dump(*board_, sram_words_);
    if (!o_.break_at.empty()) dump.add("symbol", o_.break_at).add("reached", end_reason == "breakpoint");
    open_output(o_.dump_regs, "--dump-regs") << dump.str() << "\n";
  }
}

}  // namespace

int run_simulator(const CliOptions& options, std::ostream& err) { return SimulatorRun(options, err).run(); }

JsonObject board_stats(Board& board, const RunSummary& run) {
  const Picos now = board.now();
  const Cpu& cpu = board.cpu();
  const double sim_seconds = static_cast<double>(now) * 1e-12;
  JsonObject s;
  s.add("cycles", cpu.cycles())
      .add("instructions", cpu.instructions())
      .add("sim_seconds", sim_seconds)
      .add("wall_seconds", run.wall_seconds)
      .add("realtime_factor", run.wall_seconds > 0 ? sim_seconds / run.wall_seconds : 0.0)
      .add("end_reason", run.end_reason)
      .add("parked", board.parked_at())
      .add("lockup", cpu.state() == Cpu::State::LockedUp);
  if (cpu.state() == Cpu::State::LockedUp) s.add("lockup_reason", cpu.lockup_reason());
  else s.add_null("lockup_reason");
  s.add_hex("pc", cpu.pc());
  s.add("sysclk_hz", board.sysctl().sysclk_hz()).add("pwm_clock_hz", board.sysctl().pwm_clock_hz());

  Uart& uart0 = board.uart(0);
  s.add("uart0_baud", uart0.baud());
  s.add("uart0_format", std::to_string(uart0.data_bits()) + uart0.parity() + std::to_string(uart0.stop_bits()));

  // A pin that stopped toggling has the duty of its level, not that of its last period.
  const PinMonitor& pb4 = board.pb4();
  double freq = pb4.frequency_hz(), duty = pb4.duty();
  if (freq <= 0 || static_cast<double>(now - pb4.last_edge()) * 1e-12 > 2.0 / freq) {
    freq = 0;
    duty = pb4.level() ? 1.0 : 0.0;
  }
  s.add("pwm_freq_hz", freq).add("pwm_duty", duty).add("pwm_edges", pb4.edges());
  const Picos window = kPicosPerSecond / 10;
  s.add("pwm_high_fraction_last_100ms", now >= window ? pb4.high_fraction(now - window, now) : pb4.high_fraction(0, now));
  s.add("pa1_edges", board.pa1().edges());

  Pwm& pwm = board.pwm();
  JsonObject regs;
  const std::pair<const char*, std::uint32_t> kPwmRegs[] = {
      {"ctl", 0x000}, {"enable", 0x008}, {"invert", 0x00C}, {"_1_ctl", 0x080}, {"_1_load", 0x090},
      {"_1_count", 0x094}, {"_1_cmpa", 0x098}, {"_1_cmpb", 0x09C}, {"_1_gena", 0x0A0}, {"_1_genb", 0x0A4}};
  for (const auto& [name, offset] : kPwmRegs) regs.add(name, read_model(pwm, offset, now));
  s.add("pwm0", regs);

  s.add("stack_high_water_bytes", board.stack_high_water_bytes())
      .add("stack_size_bytes", board.stack_size_bytes())
      .add("accel", cpu.accelerated())
      .add("accel_skipped_passes", cpu.skipped_passes())
      .add("cpacr", board.scs().cpacr())
      .add("cfsr", board.scs().cfsr())
      .add("hfsr", board.scs().hfsr())
      .add("exceptions_taken", cpu.exceptions_taken())
      .add("resets", board.resets())
      .add("console_bytes", board.console_bytes())
      .add("peripheral_accesses", board.peripheral_accesses())
      .add("injections_applied", run.injections_applied)
      .add("guest_errors", run.guest_errors)
      .add("unimplemented", run.unimplemented);

  JsonObject profile;
  for (const auto& [name, entry] : run.profiled) {
    const CallProfile* p = cpu.profile(entry);
    if (!p) continue;
    JsonObject one;
    one.add("calls", p->calls)
        .add("cycles", figures(p->cycles))
        .add("instructions", figures(p->instructions))
        .add("gap_cycles", figures(p->gap_cycles))
        .add("gap_instructions", figures(p->gap_instructions));
    profile.add(name, one);
  }
  s.add("profile", profile);
  return s;
}

JsonObject register_dump(Board& board, const std::vector<std::pair<std::uint32_t, unsigned>>& sram_words) {
  const Cpu& cpu = board.cpu();
  const CoreRegisters r = cpu.registers();
  JsonObject d;
  for (int i = 0; i <= 12; ++i) d.add_hex("r" + std::to_string(i), r.r[i]);
  d.add_hex("sp", r.r[13]).add_hex("lr", r.r[14]).add_hex("pc", r.r[15]).add_hex("xpsr", r.xpsr);
  d.add("ipsr", r.xpsr & 0x1FF);
  d.add_hex("msp", r.msp).add_hex("psp", r.psp).add_hex("control", r.control);
  d.add_hex("primask", r.primask).add_hex("basepri", r.basepri).add_hex("faultmask", r.faultmask);
  d.add_hex("fpscr", r.fpscr);
  d.add_hex("cpacr", board.scs().cpacr()).add_hex("vtor", board.scs().vtor()).add_hex("ccr", board.scs().ccr());
  d.add_hex("cfsr", board.scs().cfsr()).add_hex("hfsr", board.scs().hfsr());
  d.add("cycles", cpu.cycles()).add("instructions", cpu.instructions());
  d.add("sim_seconds", static_cast<double>(board.now()) * 1e-12);

  JsonObject stack;
  for (unsigned i = 0; i < 8; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "0x%08x", r.r[13] + 4 * i);
    stack.add_hex(key, cpu.read_word(r.r[13] + 4 * i));
  }
  d.add("stack_words", stack);

  JsonObject sram;
  std::vector<std::pair<std::uint32_t, unsigned>> words = {{Cpu::kSramBase, 4}};
  words.insert(words.end(), sram_words.begin(), sram_words.end());
  for (const auto& [address, count] : words)
    for (unsigned i = 0; i < count; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "0x%08x", address + 4 * i);
      sram.add_hex(key, cpu.read_word(address + 4 * i));
    }
  d.add("sram", sram);
  return d;
}

}  // namespace boardsim
