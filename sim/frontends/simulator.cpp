#include "bus/hex.h"
#include "frontends/simulator.h"

#include <algorithm>
#include <cctype>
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

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "bus/sim_log.h"
#include "frontends/coverage_report.h"
#include "frontends/fault_report.h"
#include "frontends/output_files.h"
#include "frontends/gdb_server.h"
#include "frontends/serial_port.h"
#include "frontends/stop_signal.h"
#include "frontends/web/web_run.h"
#include "parts/diagram.h"

namespace boardsim {
namespace {

// How often the run stops to look at the host side when something there can change at any time
// (serial input, pacing); with neither, only to notice a stop signal. The simulated results do
// not depend on the slices: the core stops and resumes at instruction boundaries.
constexpr Picos kPollSlice = 10 * kPicosPerSecond / 1000;
constexpr Picos kQuietSlice = kPicosPerSecond;
// At real-time pace the slices of a quiet console grow up to this (input wakes the run at once
// whatever the slice, and any console traffic makes the next slice short again).
constexpr Picos kIdleSlice = 100 * kPicosPerSecond / 1000;
// Received bytes waiting for the UART model at most: the rest stays in the pipe until the guest
// has taken these (the line carries only about 11,500 bytes per simulated second).
constexpr std::size_t kHostRxBacklog = 4096;

class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::uint32_t resolve(const ElfImage& image, const std::string& where, const std::string& option) {
  if (auto a = image.symbol_address(where)) return *a;
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(where, &used, 0);
    if (used == where.size() && v <= 0xFFFF'FFFFul && where[0] != '-' && where[0] != '+' && where[0] != ' ')
      return static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
  }
  throw RunError(option + ": no symbol '" + shown(where) + "' in the image");
}

// A breakpoint or a profiled entry must be an instruction of the image: in the loaded flash and
// at the start of, or inside, a function symbol.
std::uint32_t resolve_code(const ElfImage& image, const std::string& where, const std::string& option) {
  const std::uint32_t address = resolve(image, where, option) & ~1u;
  if (address >= image.flash_used())
    throw RunError(option + " " + shown(where) + ": " + hex(address) + " is outside the image's flash contents");
  for (const ElfSymbol& s : image.symbols())
    if (s.is_function && (address == s.address || address - s.address < s.size)) return address;
  throw RunError(option + " " + shown(where) + ": " + hex(address) + " is not in a function");
}

// SYMBOL[:WORDS] or ADDRESS[:WORDS]: every word in SRAM or in flash.
std::vector<std::pair<std::uint32_t, unsigned>> resolve_sram_words(const ElfImage& image, const CliOptions& o) {
  std::vector<std::pair<std::uint32_t, unsigned>> out;
  for (const std::string& arg : o.dump_sram) {
    const std::string what = "--dump-sram " + shown(arg);
    const auto colon = arg.rfind(':');
    unsigned count = 1;
    std::string where = arg;
    if (colon != std::string::npos) {
      where = arg.substr(0, colon);
      const std::string digits = arg.substr(colon + 1);
      if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
        throw RunError(what + ": bad word count");
      count = static_cast<unsigned>(std::stoul(digits));
      if (count == 0 || count > 1024) throw RunError(what + ": word count must be 1..1024");
    }
    const std::uint64_t first = resolve(image, where, "--dump-sram") & ~3u;
    const std::uint64_t last = first + 4ull * count;  // one past
    const bool in_sram = first >= Cpu::kSramBase && last <= std::uint64_t{Cpu::kSramBase} + Cpu::kSramSize;
    const bool in_flash = last <= Cpu::kFlashSize;
    if (!in_sram && !in_flash)
      throw RunError(what + ": " + hex(static_cast<std::uint32_t>(first)) + ".." + hex(static_cast<std::uint32_t>(last - 1)) +
                     " is not all in SRAM (0x20000000-0x20007fff) or flash");
    out.emplace_back(static_cast<std::uint32_t>(first), count);
  }
  return out;
}

std::vector<std::pair<double, double>> read_adc_profile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw RunError("--adc-profile " + shown(path) + ": is a directory");
  // Read with a bound, as the image is: /dev/zero is one endless line.
  constexpr std::size_t kMaxProfileBytes = 16u << 20;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RunError("--adc-profile: cannot read " + shown(path));
  std::string text(kMaxProfileBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxProfileBytes)
    throw RunError("--adc-profile " + shown(path) + ": larger than 16 MiB");
  std::istringstream in(text);
  try {
    return parse_adc_profile(in, path);
  } catch (const UsageError& e) {
    throw RunError(e.what());
  }
}

// The diagram, read and checked whole before anything runs; the board puts its parts on its nets.
Diagram read_diagram(const std::string& path) {
  try {
    return read_diagram_file(path);
  } catch (const DiagramError& e) {
    throw RunError(std::string("--diagram ") + e.what());
  }
}

JsonObject figures(const CallProfile::Figures& f) {
  JsonObject o;
  o.add("total", f.total).add("min", f.min).add("max", f.max).add("mean", f.mean());
  return o;
}

// Writes a whole text to an output file and closes it, checking every step.
void write_text(const OutputFile& file, const std::string& text) {
  std::FILE* f = std::fopen(file.write_path().c_str(), "w");
  if (!f) file.fail(errno);
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
  const int error = errno;
  if (std::fclose(f) != 0 || !written) file.fail(written ? errno : error);
}

class SimulatorRun {
 public:
  SimulatorRun(const CliOptions& options, std::ostream& err) : o_(options), err_(err) {}
  ~SimulatorRun() {
    board_.reset();  // it writes to the trace
    if (trace_) std::fclose(trace_);
  }
  SimulatorRun(const SimulatorRun&) = delete;
  SimulatorRun& operator=(const SimulatorRun&) = delete;
  int run();

 private:
  void check_inputs();
  void plan_events();
  void open_outputs();
  void build_board();
  void apply_injection(const Injection& inj);
  void move_console_bytes();
  bool feed_input();  // whether there was any
  // UART1-7 on the host side (--serial uartN=MODE): opened after the board is built.
  struct UartLink {
    int uart;
    std::unique_ptr<SerialPort> port;
    std::string pending;  // sent by the UART since the last move
  };
  void open_uart_links();
  bool move_uart_links();  // whether anything moved
  // Real-time pacing: simulated time follows wall time from an anchor, which moves on whenever
  // the run was held (for a terminal to open the pty, or to read what waits for it).
  struct Pace {
    SerialPort::Clock::time_point wall;
    Picos sim = 0;
  };
  Pace pace_now() const { return {SerialPort::Clock::now(), board_->now()}; }
  Picos wait_for_wall(Picos target, const Pace& pace);
  bool wait_for_reader(Pace& pace);
  bool hold_for_terminal(Pace& pace);
  void drain_console();
  void finish_outputs(double wall_seconds, const std::string& end_reason);
  int serve_page(Picos end, std::string& end_reason);
  void apply_due_injections();
  // Serves the board to a debugger (--gdb) until it lets go; why the connection ended.
  std::string run_debugger(Picos end);
  OutputFile* output(const std::string& option);

  const CliOptions& o_;
  std::ostream& err_;
  std::vector<std::unique_ptr<OutputFile>> outputs_;
  std::ofstream log_file_, console_file_;
  std::unique_ptr<StreamLog> log_;
  std::FILE* trace_ = nullptr;
  std::optional<ElfImage> image_;
  std::optional<LineTable> line_table_;  // with --coverage
  std::unique_ptr<Board> board_;
  std::unique_ptr<SerialPort> serial_;
  std::vector<std::unique_ptr<UartLink>> uart_links_;
  std::vector<std::pair<double, double>> adc_points_;
  std::optional<Diagram> diagram_;
  std::optional<std::uint32_t> break_address_;
  std::vector<std::pair<std::uint32_t, unsigned>> sram_words_;
  std::vector<std::pair<std::string, std::uint32_t>> profiled_;
  std::uint64_t injections_applied_ = 0;
  bool stdout_closed_ = false;
  bool ran_since_reset_ = false;  // pty,wait: the board left reset for the terminal there is
  std::vector<Injection> events_;  // --inject and --press, in time order
  std::size_t next_injection_ = 0;
};

// Everything that can be refused is refused here, before any output is opened.
void SimulatorRun::check_inputs() {
  try {
    image_ = ElfImage::load(o_.image);
    image_->check_vector_table();
  } catch (const ElfError& e) {
    throw RunError(e.what());
  }
  if (!o_.adc_profile.empty()) adc_points_ = read_adc_profile(o_.adc_profile);
  if (!o_.diagram.empty()) diagram_ = read_diagram(o_.diagram);
  plan_events();
  if (!o_.break_at.empty()) break_address_ = resolve_code(*image_, o_.break_at, "--break-at");
  for (const std::string& name : o_.profile) profiled_.emplace_back(name, resolve_code(*image_, name, "--profile"));
  sram_words_ = resolve_sram_words(*image_, o_);
  if (!o_.coverage.empty()) {
    try {
      line_table_ = LineTable::read(o_.image);
    } catch (const LineTableError& e) {
      throw RunError(std::string("--coverage: ") + e.what());
    }
  }
  for (const char* name : {"__stack", "__STACK_TOP"}) {
    const auto a = image_->symbol_address(name);
    if (a && (*a < Cpu::kSramBase || *a - Cpu::kSramBase > Cpu::kSramSize))
      err_ << "boardsim: warning: " << name << " " << hex(*a)
           << " is outside SRAM; the stack figures use SRAM's start or the initial stack pointer\n";
  }
  std::vector<std::pair<std::string, std::string>> inputs = {{"image", o_.image}};
  if (!o_.adc_profile.empty()) inputs.emplace_back("--adc-profile", o_.adc_profile);
  if (!o_.diagram.empty()) inputs.emplace_back("--diagram", o_.diagram);
  std::vector<std::pair<std::string, std::string>> outputs;
  const std::pair<const char*, const std::string*> kOutputs[] = {
      {"--log", &o_.log}, {"--console-out", &o_.console_out}, {"--vcd", &o_.vcd},
      {"--trace-mmio", &o_.trace_mmio}, {"--stats", &o_.stats}, {"--dump-regs", &o_.dump_regs},
      {"--coverage", &o_.coverage}};
  for (const auto& [option, path] : kOutputs)
    if (!path->empty()) outputs.emplace_back(option, *path);
  try {
    check_distinct_files(inputs, outputs);
  } catch (const FileError& e) {
    throw RunError(e.what());
  }
}

// The injections and the presses and releases of --press, in time order (at one time: injections
// first, then in the order given). A press names a pushbutton of the board or of the diagram.
void SimulatorRun::plan_events() {
  std::vector<std::string> buttons = {"sw1", "sw2", "reset"};
  if (diagram_)
    for (const DiagramPart& p : diagram_->parts)
      if (p.type == "wokwi-pushbutton") buttons.push_back(p.id);
  events_ = o_.injections;
  for (const Press& p : o_.presses) {
    if (std::find(buttons.begin(), buttons.end(), p.part) == buttons.end()) {
      std::string known;
      for (const std::string& b : buttons) known += (known.empty() ? "" : ", ") + b;
      throw RunError("--press " + shown(p.text) + ": no pushbutton '" + shown(p.part) + "' (the pushbuttons: " +
                     known + ")");
    }
    events_.push_back({Injection::Kind::Press, p.at, 0, p.text, p.part});
    if (p.duration) events_.push_back({Injection::Kind::Release, p.at + *p.duration, 0, p.text, p.part});
  }
  std::stable_sort(events_.begin(), events_.end(), [](const Injection& x, const Injection& y) { return x.at < y.at; });
}

OutputFile* SimulatorRun::output(const std::string& option) {
  for (auto& f : outputs_)
    if (f->option() == option) return f.get();
  return nullptr;
}

void SimulatorRun::open_outputs() {
  const std::pair<const char*, const std::string*> kOutputs[] = {
      {"--log", &o_.log}, {"--console-out", &o_.console_out}, {"--vcd", &o_.vcd},
      {"--trace-mmio", &o_.trace_mmio}, {"--stats", &o_.stats}, {"--dump-regs", &o_.dump_regs},
      {"--coverage", &o_.coverage}};
  try {
    for (const auto& [option, path] : kOutputs)
      if (!path->empty()) outputs_.push_back(std::make_unique<OutputFile>(option, *path));
  } catch (const FileError& e) {
    throw RunError(e.what());
  }
  if (OutputFile* f = output("--log")) {
    log_file_.open(f->write_path(), std::ios::binary | std::ios::trunc);
    if (!log_file_) f->fail(errno);
  }
  log_ = std::make_unique<StreamLog>(o_.log.empty() ? static_cast<std::ostream&>(std::cerr) : log_file_);
  if (OutputFile* f = output("--console-out")) {
    console_file_.open(f->write_path(), std::ios::binary | std::ios::trunc);
    if (!console_file_) f->fail(errno);
  }
  if (OutputFile* f = output("--trace-mmio")) {
    trace_ = std::fopen(f->write_path().c_str(), "w");
    if (!trace_) f->fail(errno);
    std::setvbuf(trace_, nullptr, _IOFBF, 1 << 20);
  }
}

void SimulatorRun::build_board() {
  BoardOptions bo;
  bo.accelerate = o_.accelerate;
  bo.sysctl.crystal_present = o_.crystal;
  bo.sysctl.pll_locks = o_.pll_locks;
  if (OutputFile* f = output("--vcd")) bo.vcd_path = f->write_path();
  bo.vcd_pins = o_.vcd_pins;
  bo.mmio_trace = trace_;
  if (o_.web) bo.pin_history_edges = web::kPinHistoryEdges;
  bo.coverage = line_table_.has_value();
  if (diagram_) bo.diagram = *diagram_;
  try {
    board_ = std::make_unique<Board>(*image_, *log_, bo);
  } catch (const std::runtime_error& e) {
    throw RunError(std::string("--vcd: ") + e.what());
  }
  board_->set_ain0_volts(o_.adc_volts.value_or(kAin0DefaultVolts));
  for (const auto& [channel, volts] : o_.ain_volts) board_->set_ain_volts(channel, volts);
  if (o_.die_celsius) board_->set_die_temperature(*o_.die_celsius);
  for (const std::string& timer : o_.rtc_clocks) board_->set_rtc_clock(timer, true);
  if (!adc_points_.empty()) {
    board_->set_ain0_profile(
        [points = adc_points_](Picos t) { return profile_volts(points, static_cast<double>(t) * 1e-12); });
  }
  if (break_address_) board_->cpu().add_breakpoint(*break_address_);
  for (const auto& [name, entry] : profiled_) board_->cpu().add_profile(entry);
}

void SimulatorRun::apply_injection(const Injection& inj) {
  switch (inj.kind) {
    case Injection::Kind::Nmi: board_->raise_nmi(); break;
    case Injection::Kind::BusFault: board_->inject_bus_fault(); break;
    case Injection::Kind::Reset: board_->reset(); break;
    case Injection::Kind::RxError: board_->inject_rx_error(inj.rx_flags); break;
    case Injection::Kind::Press:
    case Injection::Kind::Release:
      board_->set_control(inj.part, "pressed", inj.kind == Injection::Kind::Press ? 1 : 0);
      return;  // a user's action, not an injected fault
  }
  ++injections_applied_;
}

void SimulatorRun::move_console_bytes() {
  const std::string bytes = board_->take_uart0_tx();
  if (bytes.empty()) return;
  if (console_file_.is_open()) console_file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (stdout_closed_) return;
  serial_->send(bytes);
  if (const int error = serial_->write_error()) {
    if (error == EPIPE) {
      stdout_closed_ = true;  // the reader went away (`| head`): the run ends, nothing to report
    } else if (error == EINTR && stop_requested()) {
      stdout_closed_ = true;  // stopped while stdout was full: no more console, the outputs are finished
    } else {
      throw RunError(std::string("stdout: cannot write the console: ") + std::strerror(error));
    }
  }
}

void SimulatorRun::open_uart_links() {
  for (const CliOptions::UartSerial& u : o_.uart_serials) {
    if (u.mode == CliOptions::Serial::None) continue;
    auto link = std::make_unique<UartLink>();
    link->uart = u.uart;
    const std::string option = "--serial uart" + std::to_string(u.uart);
    try {
      if (u.mode == CliOptions::Serial::Pty) link->port = make_pty_serial();
      else if (u.mode == CliOptions::Serial::File) link->port = make_file_serial(u.file);
      else link->port = make_stdio_serial();
    } catch (const std::runtime_error& e) {
      throw RunError(option + ": " + e.what());
    }
    if (u.mode == CliOptions::Serial::Pty) err_ << "boardsim: UART" << u.uart << " on " << link->port->path() << std::endl;
    UartLink* raw = link.get();
    board_->set_uart_listener(u.uart, [raw](std::uint8_t byte, Picos) { raw->pending.push_back(static_cast<char>(byte)); });
    uart_links_.push_back(std::move(link));
  }
}

bool SimulatorRun::move_uart_links() {
  bool moved = false;
  for (const auto& link : uart_links_) {
    if (!link->pending.empty()) {
      link->port->send(link->pending);
      link->pending.clear();
      moved = true;
      if (const int error = link->port->write_error(); error && error != EPIPE)
        throw RunError("--serial uart" + std::to_string(link->uart) + ": cannot write: " + std::strerror(error));
    }
    if (board_->uart(link->uart).host_rx_pending() >= kHostRxBacklog) continue;
    const std::string bytes = link->port->poll();
    for (const char c : bytes) board_->uart_receive(link->uart, static_cast<std::uint8_t>(c));
    moved = moved || !bytes.empty();
  }
  return moved;
}

bool SimulatorRun::feed_input() {
  if (board_->uart(0).host_rx_pending() >= kHostRxBacklog) return false;
  const std::string bytes = serial_->poll();
  for (const char c : bytes) board_->uart0_receive(static_cast<std::uint8_t>(c));
  return !bytes.empty();
}

// Sleeps until wall time reaches `target`'s simulated time, or input arrives first; how far the
// board may run now. While nothing can happen on the host side the process sleeps in poll().
Picos SimulatorRun::wait_for_wall(Picos target, const Pace& pace) {
  const auto due = pace.wall + std::chrono::nanoseconds((target - pace.sim) / 1000);
  serial_->wait(due, board_->uart(0).host_rx_pending() < kHostRxBacklog);
  const auto now = SerialPort::Clock::now();
  if (now >= due) return target;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - pace.wall).count();
  return std::clamp(pace.sim + static_cast<Picos>(elapsed) * 1000, board_->now(), target);
}

// While the console's reader is more than SerialPort::kBacklogLimit bytes behind, the board
// waits for it (time stands still), so no byte is dropped; false on a stop request.
bool SimulatorRun::wait_for_reader(Pace& pace) {
  const auto behind = [this]() -> SerialPort* {
    if (serial_->backlog() >= SerialPort::kBacklogLimit) return serial_.get();
    for (const auto& link : uart_links_)
      if (link->port->backlog() >= SerialPort::kBacklogLimit) return link->port.get();
    return nullptr;
  };
  if (!behind()) return true;
  while (SerialPort* port = behind()) {
    if (stop_requested()) break;
    port->wait(SerialPort::Clock::now() + std::chrono::milliseconds(100), false);
  }
  pace = pace_now();
  return !stop_requested();
}

// What still waits for the console's reader at the end: given a few seconds to be read (a
// second SIGINT/SIGTERM ends the process at once, the outputs are already written).
void SimulatorRun::drain_console() {
  const auto give_up = SerialPort::Clock::now() + std::chrono::seconds(5);
  serial_->drain(give_up);
  for (const auto& link : uart_links_) link->port->drain(give_up);
}

// --serial pty,wait: the core stays in reset while no terminal has the pty open, and goes back
// into reset when the last one closes it, so every terminal session sees the board from reset.
// False on a stop request.
bool SimulatorRun::hold_for_terminal(Pace& pace) {
  if (serial_->attached()) return true;
  if (ran_since_reset_) {
    board_->reset();
    err_ << "boardsim: the terminal left " << serial_->path() << ": the core is held in reset until one opens it"
         << std::endl;
  }
  // A terminal sets its line up (and flushes what waits in it) just after it opens the pty:
  // the board leaves reset once it has been open for a moment.
  constexpr auto kSettle = std::chrono::milliseconds(100);
  auto open_since = SerialPort::Clock::time_point::max();
  while (!stop_requested()) {
    const auto now = SerialPort::Clock::now();
    if (!serial_->attached()) {
      open_since = SerialPort::Clock::time_point::max();
    } else if (open_since == SerialPort::Clock::time_point::max()) {
      open_since = now;
    } else if (now - open_since >= kSettle) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ran_since_reset_ = true;
  pace = pace_now();
  return !stop_requested();
}

int SimulatorRun::run() {
  try {
    check_inputs();
    open_outputs();
    build_board();
    if (o_.serial == CliOptions::Serial::Pty) {
      try {
        serial_ = make_pty_serial();
      } catch (const std::runtime_error& e) {
        throw RunError(std::string("--serial pty: ") + e.what());
      }
      err_ << "boardsim: serial on " << serial_->path()
           << (o_.serial_wait ? " (the core is held in reset until a terminal opens it)" : "") << std::endl;
    } else if (o_.web) {
      serial_ = make_null_serial();  // the page is the console
    } else if (o_.serial == CliOptions::Serial::File) {
      try {
        serial_ = make_file_serial(o_.serial_file);
      } catch (const std::runtime_error& e) {
        throw RunError(std::string("--serial file: ") + e.what());
      }
    } else {
      serial_ = o_.serial == CliOptions::Serial::Stdio ? make_stdio_serial() : make_null_serial();
    }
    if (!o_.web) open_uart_links();
  } catch (const std::runtime_error& e) {  // RunError, FileError
    err_ << "boardsim: " << escaped(e.what()) << std::endl;
    return 2;
  }

  catch_stop_signals();
  std::signal(SIGPIPE, SIG_IGN);

  const Picos end = o_.seconds ? static_cast<Picos>(std::llround(*o_.seconds * 1e12))
                               : std::numeric_limits<Picos>::max();
  std::string end_reason = "time";
  const auto wall_start = std::chrono::steady_clock::now();
  try {
    if (o_.web) {
      if (const int status = serve_page(end, end_reason); status != 0) return status;
    }
    bool go_on = !o_.web;
    if (o_.gdb) {
      end_reason = run_debugger(end);
      // After a detach the firmware runs on to --seconds, as a board does; otherwise the run ends.
      go_on = o_.seconds && (end_reason == "detach" || end_reason == "disconnect");
      if (go_on) end_reason = "time";
    }
    const Picos base_slice =
        o_.realtime || o_.serial != CliOptions::Serial::None || !uart_links_.empty() ? kPollSlice : kQuietSlice;
    Picos slice = base_slice;
    Pace pace = pace_now();
    while (go_on && board_->now() < end) {
      if ((o_.serial_wait && !hold_for_terminal(pace)) || !wait_for_reader(pace)) {
        end_reason = "signal";
        break;
      }
      Picos target = std::min(end, board_->now() + slice);
      if (next_injection_ < events_.size()) target = std::min(target, events_[next_injection_].at);
      if (o_.realtime) target = wait_for_wall(target, pace);
      const std::uint64_t console_before = board_->console_bytes();
      const Board::Stop stop = board_->run_until(target);
      move_console_bytes();
      if (stop == Board::Stop::Breakpoint) {
        end_reason = "breakpoint";
        break;
      }
      if (stop == Board::Stop::Debug) board_->cpu().take_debug_stop();
      apply_due_injections();
      const bool links_moved = move_uart_links();
      const bool quiet = !feed_input() && board_->console_bytes() == console_before && !links_moved;
      if (o_.realtime) slice = quiet ? std::min(2 * slice, kIdleSlice) : base_slice;
      if (stop_requested()) {
        end_reason = "signal";
        break;
      }
      if (stdout_closed_) {
        end_reason = "stdout-closed";
        break;
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // A button still held at the end is what --press without a duration (or past the end) asks for.
    std::vector<const Injection*> missed;
    for (std::size_t i = next_injection_; i < events_.size(); ++i)
      if (events_[i].kind != Injection::Kind::Release) missed.push_back(&events_[i]);
    if (!missed.empty())
      err_ << "boardsim: warning: " << missed.size() << " injection(s) not applied, from "
           << shown(missed.front()->text) << " on: the run ended first (" << end_reason << ")\n";
    board_->finish();
    move_console_bytes();
    move_uart_links();
    if (const auto line = fault_line(*board_)) err_ << "boardsim: " << *line << std::endl;
    finish_outputs(wall, end_reason);
    drain_console();
  } catch (const std::runtime_error& e) {  // RunError, FileError
    err_ << "boardsim: " << escaped(e.what()) << std::endl;
    return 2;
  }
  // On the page, faults are what its user injects and watches, not the outcome of a run.
  return !o_.web && guest_failed(*board_) && !o_.expect_fault ? kExitGuestFault : 0;
}

int SimulatorRun::serve_page(Picos end, std::string& end_reason) {
  web::WebOptions w;
  w.address = o_.web->address;
  w.port = o_.web->port;
  w.image = o_.image;
  w.ain0_volts = o_.adc_volts.value_or(kAin0DefaultVolts);
  if (end != std::numeric_limits<Picos>::max()) w.end = end;
  const int status = web::serve_web(*board_, w, [] { return stop_requested(); }, err_);
  if (stop_requested()) end_reason = "signal";
  return status;
}

void SimulatorRun::apply_due_injections() {
  while (next_injection_ < events_.size() && events_[next_injection_].at <= board_->now())
    apply_injection(events_[next_injection_++]);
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
    move_uart_links();
    Pace unused;  // the server paces the core itself
    wait_for_reader(unused);
  };
  host.next_event = [this](Picos target) {
    return next_injection_ < events_.size() ? std::min(target, events_[next_injection_].at) : target;
  };
  host.events_due = [this] { apply_due_injections(); };
  host.stop_requested = [this] { return stop_requested() || stdout_closed_; };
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
  try {
    return serve_gdb(*board_, options, host, err_);
  } catch (const GdbServerError& e) {
    throw RunError(std::string("--gdb: ") + e.what());
  }
}

// Every output is checked as it is closed, then all are put in place together: a failed write
// leaves the files the run would have replaced as they were.
void SimulatorRun::finish_outputs(double wall_seconds, const std::string& end_reason) {
  if (trace_) {
    const bool failed = std::fflush(trace_) != 0 || std::ferror(trace_);
    const int error = errno;
    const bool close_failed = std::fclose(trace_) != 0;
    trace_ = nullptr;
    if (failed || close_failed) output("--trace-mmio")->fail(failed ? error : errno);
  }
  if (console_file_.is_open()) {
    console_file_.close();
    if (console_file_.fail()) output("--console-out")->fail(errno);
  }
  if (board_->vcd_write_failed()) output("--vcd")->fail(board_->vcd_write_error());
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
    stats.add("expect_fault", o_.expect_fault);
    write_text(*output("--stats"), stats.str() + "\n");
  }
  if (!o_.dump_regs.empty()) {
    JsonObject dump = register_dump(*board_, sram_words_);
    if (!o_.break_at.empty()) dump.add("symbol", o_.break_at).add("reached", end_reason == "breakpoint");
    write_text(*output("--dump-regs"), dump.str() + "\n");
  }
  log_->finish();
  if (log_file_.is_open()) {
    log_file_.close();
    if (log_file_.fail()) output("--log")->fail(errno);
  }
  // stdout, where the console went: a full disk or a closed terminal shows only here.
  if (o_.serial == CliOptions::Serial::Stdio && !stdout_closed_ && (std::fflush(stdout) != 0 || serial_->write_error()))
    throw RunError(std::string("stdout: cannot write the console: ") + std::strerror(serial_->write_error()));
  if (OutputFile* f = output("--coverage")) {
    std::ostringstream lcov;
    write_lcov(*line_table_, *board_->cpu().executed_code(), lcov);
    write_text(*f, lcov.str());
  }
  for (auto& f : outputs_) f->commit();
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

  // PWM0's registers by their names (the stats' keys are the names in lower case).
  Peripheral& pwm = board.pwm();
  JsonObject regs;
  for (const char* name : {"CTL", "ENABLE", "INVERT", "_1_CTL", "_1_LOAD", "_1_COUNT", "_1_CMPA", "_1_CMPB",
                           "_1_GENA", "_1_GENB"}) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    regs.add(key, pwm.register_value(name, now).value_or(0));
  }
  s.add("pwm0", regs);

  s.add("stack_high_water_bytes", board.stack_high_water_bytes())
      .add("stack_size_bytes", board.stack_size_bytes())
      .add("accel", cpu.accelerated())
      .add("accel_skipped_passes", cpu.skipped_passes())
      .add("cpacr", board.scs().cpacr())
      .add("cfsr", board.scs().cfsr())
      .add("hfsr", board.scs().hfsr())
      .add("exceptions_taken", cpu.exceptions_taken())
      .add("tail_chains", cpu.tail_chains())
      .add("late_arrivals", cpu.late_arrivals())
      .add("pop_preemptions", cpu.pop_preemptions())
      .add("bus_faults_ignored", cpu.bus_faults_ignored())
      .add("sleeps", cpu.sleeps())
      .add("sleep_cycles", cpu.sleep_cycles())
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
  add_fault_stats(s, board);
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
  for (unsigned i = 0; i < 8; ++i) stack.add_hex(hex32(r.r[13] + 4 * i), cpu.read_word(r.r[13] + 4 * i));
  d.add("stack_words", stack);

  JsonObject sram;
  std::vector<std::pair<std::uint32_t, unsigned>> words = {{Cpu::kSramBase, 4}};
  words.insert(words.end(), sram_words.begin(), sram_words.end());
  for (const auto& [address, count] : words)
    for (unsigned i = 0; i < count; ++i) sram.add_hex(hex32(address + 4 * i), cpu.read_word(address + 4 * i));
  d.add("sram", sram);
  return d;
}

}  // namespace boardsim
