/*
 * Lets one remote debugger drive the simulated board over TCP. serve_gdb opens a Listener and
 * hands it to a Server, whose loop alternates between socket and core: halted, it waits briefly
 * for bytes; otherwise it runs one slice and then polls. reader_ turns bytes into events, session_
 * turns packets into Actions and calls back into BoardTarget for registers, memory, points and
 * monitor commands, and Server carries out the Action. Stops travel the other way through
 * stop_for, report_stop and send_packet. mode_ decides which requests are accepted, and closing
 * the client ends the loop.
 */
#include "bus/hex.h"
#include "frontends/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "debug/gdb_session.h"
#include "debug/rsp_packet.h"

namespace boardsim {
namespace {

using debug::Point;

constexpr std::size_t kPacketSize = rsp::kDefaultMaxPayload;
// Simulated time per run slice between looks at the connection: short enough that an interrupt
// stops the core well within a second of wall time even when stepping every loop pass.
constexpr Picos kRunSlice = kPicosPerSecond / 100;
constexpr unsigned kHardwareBreakpoints = 6;  // the flash patch unit's code comparators
constexpr unsigned kWatchpoints = 4;          // the data watchpoint unit's comparators
constexpr std::uint32_t kCodeRegionEnd = 0x2000'0000;  // code comparators match below this
constexpr unsigned kReportedRefusals = 20;    // lines per connection; the rest are counted

// The board behind the command layer.
class BoardTarget : public debug::DebugTarget {
 public:
  BoardTarget(Board& board, GdbHostSide& host) : board_(board), host_(host) {}

  // Reads and clears the request in one go, so a single `monitor reset run` starts the core once.
  // Server asks after the reply to each command has been sent.
  bool run_after_reset() {
    const bool r = run_requested_;
    run_requested_ = false;
    return r;
  }

  std::uint32_t read_register(int n) override {
    const CoreRegisters r = board_.cpu().registers();
    // The general registers come first, then the special ones by name, then S0 to S31 as offsets
    // from kS0. A number outside these reads as 0, whereas write_register reports it as a failure.
    if (n >= 0 && n < 16) return r.r[static_cast<std::size_t>(n)];
    switch (n) {
      case debug::reg::kXpsr: return r.xpsr;
      case debug::reg::kMsp: return r.msp;
      case debug::reg::kPsp: return r.psp;
      case debug::reg::kPrimask: return r.primask;
      case debug::reg::kBasepri: return r.basepri;
      case debug::reg::kFaultmask: return r.faultmask;
      case debug::reg::kControl: return r.control;
      case debug::reg::kFpscr: return r.fpscr;
      default:
        if (n >= debug::reg::kS0 && n < debug::reg::kS0 + 32) return r.s[static_cast<std::size_t>(n - debug::reg::kS0)];
        return 0;
    }
  }

  bool write_register(int n, std::uint32_t value) override {
    Cpu& cpu = board_.cpu();
    using S = Cpu::SpecialRegister;
    if (n >= 0 && n < 16) {
      cpu.write_register(n, value);
      return true;
    }
    static const std::map<int, S> kSpecial = {
        {debug::reg::kXpsr, S::Xpsr},       {debug::reg::kMsp, S::Msp},         {debug::reg::kPsp, S::Psp},
        {debug::reg::kPrimask, S::Primask}, {debug::reg::kBasepri, S::Basepri}, {debug::reg::kFaultmask, S::Faultmask},
        {debug::reg::kControl, S::Control}, {debug::reg::kFpscr, S::Fpscr}};
    if (const auto it = kSpecial.find(n); it != kSpecial.end()) {
      cpu.write_special_register(it->second, value);
      return true;
    }
    if (n >= debug::reg::kS0 && n < debug::reg::kS0 + 32) {
      cpu.write_float_register(n - debug::reg::kS0, value);
      return true;
    }
    return false;
  }

  bool read_memory(std::uint32_t address, std::size_t length, std::string& out) override {
    // The buffer gets its full length before the read because debug_read writes straight into it.
    // The log is muted only around the access, so the debugger's own reads stay out of it; both
    // calls must stay paired.
    out.assign(length, '\0');
    host_.mute_log(true);
    const bool ok = board_.cpu().debug_read(address, reinterpret_cast<std::uint8_t*>(out.data()), length);
    host_.mute_log(false);
    return ok;
  }

  bool write_memory(std::uint32_t address, std::string_view data) override {
    host_.mute_log(true);
    const bool ok = board_.cpu().debug_write(address, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    host_.mute_log(false);
    return ok;
  }

  bool flash_erase(std::uint32_t address, std::uint32_t length) override {
    return board_.cpu().erase_flash(address, length);
  }
  bool flash_write(std::uint32_t address, std::string_view data) override {
    flashed_ += data.size();
    return board_.cpu().program_flash(address, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  // Nothing is left to do here: flash_write hands each piece to program_flash as it arrives
  // instead of collecting them.
  void flash_done() override {}
  std::uint64_t flashed_bytes() const { return flashed_; }

  bool insert_point(Point kind, std::uint32_t address, std::uint32_t length) override {
    Cpu& cpu = board_.cpu();
    switch (kind) {
      case Point::Software: return cpu.insert_breakpoint(address);
      case Point::Hardware:
        // The limits of the real comparators are kept although the simulator inserts both kinds of
        // breakpoint the same way. Address 0x1FFFFFFE is accepted, 0x20000000 is not, and a
        // seventh hardware breakpoint fails; software breakpoints are not counted.
        if (hardware_.size() >= kHardwareBreakpoints || address >= kCodeRegionEnd) return false;
        if (!cpu.insert_breakpoint(address)) return false;
        // Recorded only after the CPU accepted the breakpoint, so that hardware_.size() counts
        // comparators in use. Being a multiset, it counts a second insertion at the same address
        // as well.
        hardware_.insert(address);
        return true;
      default:
        // A watchpoint must cover 1 to 0x8000 bytes. A refused one leaves watches_ unchanged.
        if (watches_ >= kWatchpoints || length == 0 || length > 0x8000) return false;
        // The two flags select reads and writes: Point::Read gives true and false, Point::Write
        // gives false and true, and a kind that is neither gives true for both. remove_point must
        // build the same pair to find the watchpoint again.
        cpu.insert_watchpoint(address, length, kind != Point::Write, kind != Point::Read);
        ++watches_;
        return true;
    }
  }

  bool remove_point(Point kind, std::uint32_t address, std::uint32_t length) override {
    Cpu& cpu = board_.cpu();
    switch (kind) {
      case Point::Software: return cpu.remove_breakpoint(address);
      case Point::Hardware: {
        const auto it = hardware_.find(address);
        if (it == hardware_.end()) return false;
        // Erasing through the iterator drops one entry; erasing by address would drop all
        // duplicates and free too many comparators.
        hardware_.erase(it);
        return cpu.remove_breakpoint(address);
      }
      default:
        // The counter goes down only when the CPU knew the watchpoint. It is unsigned, so
        // decrementing after a failed removal could wrap it and block every later insertion.
        if (!cpu.remove_watchpoint(address, length, kind != Point::Write, kind != Point::Read)) return false;
        --watches_;
        return true;
    }
  }

  std::string monitor(const std::string& line, bool& ok) override {
    std::istringstream words(line);
    std::string command, argument, extra;
    words >> command >> argument >> extra;
    // No command takes more than two words, so a third one is an error, reported through ok
    // together with a text for the user.
    ok = extra.empty();
    if (!ok) return "monitor: too many words (monitor help lists the commands)\n";
    if (command == "help" || command.empty()) return help();
    // An empty argument and `init` act like `halt`. Only `run` sets run_requested_, and any other
    // reset clears an earlier request.
    if (command == "reset" && (argument == "halt" || argument == "init" || argument.empty() || argument == "run")) {
      board_.reset();
      run_requested_ = argument == "run";
      return run_requested_ ? "reset; running (the next request halts the core)\n" : "reset; halted at the reset handler\n";
    }
    // A reply is enough: Server::on_event has already halted a free-running core before the
    // command gets here.
    if (command == "halt" && argument.empty()) return "halted\n";
    if (command == "adc") return adc(argument, ok);
    if (command == "inject" && argument == "nmi") {
      board_.raise_nmi();
      return "NMI pending\n";
    }
    if (command == "inject" && argument == "bus-fault") {
      board_.inject_bus_fault();
      return "the next peripheral access faults\n";
    }
    if (command == "stats" && argument.empty()) return host_.stats() + "\n";
    if (command == "vector-catch" && (argument == "on" || argument == "off")) {
      board_.cpu().set_vector_catch(argument == "on");
      return "vector catch " + argument + "\n";
    }
    ok = false;
    return "monitor: unknown command '" + line + "' (monitor help lists the commands)\n";
  }

 private:
  static std::string help() {
    return "monitor reset halt       reset the board; the core waits at the reset handler\n"
           "monitor reset run        reset the board and let it run\n"
           "monitor adc VOLTS        AIN0 in volts (0..3.3)\n"
           "monitor inject nmi       raise an NMI\n"
           "monitor inject bus-fault the next peripheral access is a bus error\n"
           "monitor vector-catch on|off  stop on fault-handler entry and lockup (default on)\n"
           "monitor stats            the run's statistics (JSON)\n"
           "monitor help             this list\n";
  }

  std::string adc(const std::string& argument, bool& ok) {
    char* end = nullptr;
    const double volts = std::strtod(argument.c_str(), &end);
    // strtod stops at the first character it cannot use, so `1.5V` leaves end at the V and is
    // refused. The empty check is separate because an empty argument also leaves end at a
    // terminator. isfinite turns away `nan`, which would pass both range comparisons.
    if (argument.empty() || *end != '\0' || !std::isfinite(volts) || volts < 0 || volts > 3.3) {
      ok = false;
      return "monitor adc: expected volts 0..3.3\n";
    }
    board_.set_ain0_volts(volts);
    char text[64];
    std::snprintf(text, sizeof text, "AIN0 = %.4f V\n", volts);
    return text;
  }

  Board& board_;
  GdbHostSide& host_;
  std::multiset<std::uint32_t> hardware_;
  unsigned watches_ = 0;
  bool run_requested_ = false;
  std::uint64_t flashed_ = 0;
};

// Owns the listening socket for the length of the session; copying is deleted because two owners
// would close the same descriptor twice. The constructor closes the socket itself before throwing,
// since the destructor does not run for an object whose constructor failed.
class Listener {
 public:
  Listener(const std::string& address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw GdbServerError(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
      ::close(fd_);
      throw GdbServerError("'" + address + "' is not an IPv4 address");
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0) {
      // The text is taken before close(), which may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd_);
      throw GdbServerError("cannot listen on " + address + ":" + std::to_string(port) + ": " + why);
    }
    // With port 0 the system picks a free port, so the number to print has to be read back from
    // the bound socket.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One debugger connection and the core's state as the debugger sees it.
class Server {
 public:
  Server(Board& board, const GdbServerOptions& options, GdbHostSide& host, std::ostream& err)
      : board_(board), options_(options), host_(host), err_(err), target_(board, host),
        session_(target_, memory_map(), kPacketSize), reader_(kPacketSize) {}
  ~Server() {
    if (client_ >= 0) ::close(client_);
  }
  std::string serve(Listener& listener);

 private:
  // Running and Stepping mean GDB waits for a stop reply. FreeRunning means the core runs while
  // GDB believes it is halted, so stops are not reported and the next packet halts it first.
  enum class Mode { Halted, Running, Stepping, FreeRunning };

  static std::vector<debug::MemoryRegion> memory_map() {
    using K = debug::MemoryRegion::Kind;
    // GDB by default refuses addresses outside a memory map it was given, so the peripheral and
    // PPB ranges are listed too, as RAM. Only flash carries a block size, which GDB needs for
    // erasing.
    return {{K::Flash, 0, Cpu::kFlashSize, Cpu::kFlashBlock},
            {K::Ram, Cpu::kSramBase, Cpu::kSramSize, 0},
            {K::Ram, Cpu::kPeripheralBase, Cpu::kPeripheralSize, 0},
            {K::Ram, Cpu::kPpbBase, Cpu::kPpbSize, 0}};
  }

  bool accept_client(Listener& listener);
  void refuse_other_clients(Listener& listener);
  bool read_client(int timeout_ms);
  void on_event(rsp::Event& event);
  void on_packet(const std::string& packet);
  void send_action(const debug::Action& action);
  void send_packet(const std::string& payload);
  void send_raw(const std::string& bytes);
  void refused(const std::string& what);
  void run_slice();
  void report_stop(const debug::Stop& stop);
  debug::Stop stop_for(Cpu::DebugStop why);
  void resume(bool step);
  void halt_free_run();
  void close_client(const std::string& why);
  // Halted for the debugger is the board's debug halt (the timers' and watchdogs' STALL bits);
  // free running is not: GDB only thinks the core halted.
  void set_mode(Mode mode) {
    mode_ = mode;
    board_.set_debug_halted(mode == Mode::Halted);
  }

  Board& board_;
  const GdbServerOptions& options_;
  GdbHostSide& host_;
  std::ostream& err_;
  // Must stay declared before session_, which is constructed from it; members are initialised in
  // declaration order.
  BoardTarget target_;
  debug::GdbSession session_;
  rsp::PacketReader reader_;
  int client_ = -1;
  Mode mode_ = Mode::Halted;
  // The last packet in its encoded form, kept so that a NAK can be answered by sending the same
  // bytes again.
  std::string last_sent_;
  std::string end_reason_;
  bool exited_ = false;  // the run reached --seconds: the debugger is told, and may look on
  // Where the core was let go, for --realtime (time stood still while it was halted).
  std::chrono::steady_clock::time_point wall_resumed_;
  Picos sim_resumed_ = 0;
  // Counts per message text, for the summary when the connection ends; std::map keeps that summary
  // in a stable order.
  std::map<std::string, unsigned> framing_refusals_;
  unsigned refusals_reported_ = 0;
};

std::string Server::serve(Listener& listener) {
  err_ << "boardsim: GDB server on " << options_.address << ":" << listener.port()
       << ", the core halted at the reset handler" << std::endl;
  board_.set_debug_halted(true);  // held at the reset handler from the start
  // False means a stop was requested before a debugger came. The debug halt is lifted by hand here
  // because close_client, which normally does it, has no client to close.
  if (!accept_client(listener)) {
    board_.set_debug_halted(false);
    return end_reason_;
  }
  board_.cpu().set_vector_catch(true);
  while (client_ >= 0) {
    refuse_other_clients(listener);
    if (mode_ == Mode::Halted) {
      // The wait is bounded at 20 ms so that the console and a stop request are still served while
      // the debugger is silent.
      read_client(20);
      host_.service();
      if (host_.stop_requested()) close_client("signal");
    } else {
      run_slice();
      // client_ is tested again after each step, since reporting a stop or handling a packet may
      // have closed the connection.
      if (client_ >= 0) read_client(0);
      if (client_ >= 0 && host_.stop_requested()) close_client("signal");
    }
  }
  // Builds text such as " a x2, b x1" from the counts, with a leading space. The session's refused
  // commands are quoted, and an empty one appears as '(empty)', so it remains visible.
  const auto list = [](const std::map<std::string, unsigned>& counts, bool quoted) {
    std::string out;
    for (const auto& [what, count] : counts) {
      const std::string name = quoted ? "'" + (what.empty() ? std::string("(empty)") : what) + "'" : what;
      out += (out.empty() ? " " : ", ") + name + " x" + std::to_string(count);
    }
    return out;
  };
  std::string refused = list(framing_refusals_, false);
  const std::string answered = list(session_.refused(), true);
  if (!answered.empty()) refused += (refused.empty() ? "" : ",") + answered;
  const std::string unsupported = list(session_.unsupported(), true);
  err_ << "boardsim: debugger connection ended (" << end_reason_ << ")"
       << (refused.empty() ? "" : "; refused:" + refused) << (unsupported.empty() ? "" : "; not supported:" + unsupported)
       << std::endl;
  return end_reason_;
}

bool Server::accept_client(Listener& listener) {
  for (;;) {
    pollfd p{listener.fd(), POLLIN, 0};
    // The 50 ms timeout keeps the console served and a stop request noticed while no debugger has
    // connected. A failed accept simply goes round again.
    const int ready = ::poll(&p, 1, 50);
    host_.service();
    if (host_.stop_requested()) {
      end_reason_ = "signal";
      return false;
    }
    if (ready <= 0) continue;
    client_ = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) continue;
    const int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that stops reading must not block the simulator for ever.
    timeval timeout{5, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return true;
  }
}

// The board has one debug port: a second debugger is closed at once (it reports the connection
// closed) instead of waiting, unanswered, in the listen queue.
void Server::refuse_other_clients(Listener& listener) {
  pollfd p{listener.fd(), POLLIN, 0};
  // A zero timeout makes this a look, not a wait, so it can be called on each pass of the serve
  // loop without slowing the core.
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    const int other = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (other < 0) return;
    ::close(other);
    err_ << "boardsim: a second debugger connection refused: one is attached already" << std::endl;
  }
}

bool Server::read_client(int timeout_ms) {
  pollfd p{client_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    // Bytes of an unfinished packet are recorded as refused before the client is closed, so the
    // summary accounts for them.
    if (reader_.in_packet()) refused("a packet cut off by the disconnect");
    close_client(n == 0 ? "disconnect" : std::string("disconnect: ") + std::strerror(errno));
    return false;
  }
  // One read may hold several packets, or part of one; reader_ keeps the partial state between
  // calls. The loop also ends once an event closes the client, which drops the bytes behind a
  // detach or kill.
  for (ssize_t i = 0; i < n && client_ >= 0; ++i) {
    rsp::Event event = reader_.feed(buffer[i]);
    if (event.kind != rsp::Event::Kind::None) on_event(event);
  }
  return true;
}

void Server::refused(const std::string& what) {
  ++framing_refusals_[what];
  // The count goes up for every refusal but only the first 20 get a line of their own, whatever
  // their text. This keeps a noisy peer from flooding err_.
  if (refusals_reported_++ < kReportedRefusals) err_ << "boardsim: gdb: refused " << what << std::endl;
}

void Server::on_event(rsp::Event& event) {
  using K = rsp::Event::Kind;
  switch (event.kind) {
    case K::Packet:
      // Acknowledged before it is acted on, because in ack mode GDB expects the "+" ahead of the
      // reply. After no-ack mode is agreed neither "+" nor "-" is sent.
      if (!session_.no_ack()) send_raw("+");
      if (mode_ != Mode::Halted) {
        // Only an interrupt is expected while the core runs; `monitor reset run` is the exception.
        if (mode_ != Mode::FreeRunning) {
          refused("a packet while the core runs");
          return;
        }
        // The core must stand still before the command looks at it, so that the registers and
        // memory it reads belong to one moment.
        halt_free_run();
      }
      on_packet(event.payload);
      return;
    case K::BadChecksum:
      refused("a packet with a bad checksum (asked again)");
      if (!session_.no_ack()) send_raw("-");
      return;
    case K::Malformed:
      refused("a malformed packet (asked again)");
      if (!session_.no_ack()) send_raw("-");
      return;
    case K::Oversize:
      refused("a packet over " + std::to_string(kPacketSize) + " bytes");
      // Acknowledged rather than refused with "-": a NAK would make GDB send the same oversized
      // packet again. The error reply ends the request instead.
      if (!session_.no_ack()) send_raw("+");
      send_packet("E01");
      return;
    case K::Interrupt:
      // An interrupt that arrives while the core is already halted is ignored; a stop reply then
      // would answer no request and put GDB out of step.
      if (mode_ == Mode::Running || mode_ == Mode::Stepping) {
        set_mode(Mode::Halted);
        report_stop({debug::Stop::Why::Interrupt, Point::Write, 0, ""});
      } else if (mode_ == Mode::FreeRunning) {
        halt_free_run();
      }
      return;
    case K::Nak:
      if (!last_sent_.empty()) send_raw(last_sent_);
      return;
    case K::Ack:
    case K::None: return;
  }
}

void Server::on_packet(const std::string& packet) {
  const debug::Action action = session_.handle(packet);
  using K = debug::Action::Kind;
  switch (action.kind) {
    case K::Reply:
      send_action(action);
      // Checked after the reply went out, since GDB is waiting for the answer to its monitor
      // command. The mode then becomes FreeRunning, with the pacing base set as resume() does.
      if (target_.run_after_reset()) {
        set_mode(Mode::FreeRunning);
        wall_resumed_ = std::chrono::steady_clock::now();
        sim_resumed_ = board_.now();
      }
      return;
    case K::Continue: resume(false); return;
    case K::Step: resume(true); return;
    case K::Detach:
      // The reply has to leave before the socket is closed. If sending it already closed the
      // client, the second close does nothing and the first reason stays.
      send_action(action);
      close_client("detach");
      return;
    case K::Kill: close_client("kill"); return;
  }
}

void Server::resume(bool step) {
  // Once the end time is reached the core is not started again: each continue or step gets the
  // exit report at once.
  if (exited_) {
    report_stop({debug::Stop::Why::Exited, Point::Write, 0, ""});
    return;
  }
  if (step && board_.cpu().state() == Cpu::State::LockedUp) {  // a locked core does not step
    report_stop(stop_for(Cpu::DebugStop::Lockup));
    return;
  }
  board_.cpu().debug_resume(step);
  set_mode(step ? Mode::Stepping : Mode::Running);
  // Both clocks are noted at the same point, so that run_slice can compare wall time with
  // simulated time since this resume and leave out the time spent halted.
  wall_resumed_ = std::chrono::steady_clock::now();
  sim_resumed_ = board_.now();
}

void Server::halt_free_run() {
  set_mode(Mode::Halted);
  // Takes the pending stop, if there is one, and drops its reason, because GDB never learned that
  // the core was running.
  board_.cpu().take_debug_stop();
}

void Server::run_slice() {
  const Picos now = board_.now();
  // A slice is 10 ms of simulated time, cut short by the end time and then by the next host event.
  // With 4 ms left to the end, the target is now + 4 ms.
  Picos target = now + kRunSlice;
  if (options_.end) target = std::min(target, *options_.end);
  target = host_.next_event(target);
  const Board::Stop stop = board_.run_until(target);
  // Runs after the core has reached the slice's end, which next_event placed no later than the
  // event, so injections land at their own time.
  host_.events_due();
  host_.service();
  // Picoseconds divided by 1000 are nanoseconds: 10 ms simulated is 10,000,000,000 ps, or
  // 10,000,000 ns after the resume. The deadline counts from the resume, not from the last slice,
  // so small delays do not add up, and a simulator running behind does not sleep.
  if (options_.realtime)
    std::this_thread::sleep_until(wall_resumed_ + std::chrono::nanoseconds((board_.now() - sim_resumed_) / 1000));
  if (stop == Board::Stop::Debug) {
    const Cpu::DebugStop why = board_.cpu().take_debug_stop();
    if (mode_ == Mode::FreeRunning) {  // GDB thinks the core halted: no stop to report, it runs on
      board_.cpu().debug_resume(false);
      return;
    }
    set_mode(Mode::Halted);
    report_stop(stop_for(why));
    return;
  }
  if (options_.end && board_.now() >= *options_.end) {
    // The connection stays for GDB to end: closing it under GDB would read as a failure.
    if (mode_ != Mode::FreeRunning) report_stop({debug::Stop::Why::Exited, Point::Write, 0, ""});
    set_mode(Mode::Halted);
    exited_ = true;
  }
}

debug::Stop Server::stop_for(Cpu::DebugStop why) {
  using W = debug::Stop::Why;
  Cpu& cpu = board_.cpu();
  switch (why) {
    case Cpu::DebugStop::Watchpoint: {
      // A watch hit is reported as a write or a read according to the access that happened, not to
      // the kind of watchpoint that was inserted.
      const Cpu::WatchHit& hit = cpu.last_watch_hit();
      return {W::Watchpoint, hit.write ? Point::Write : Point::Read, hit.address, ""};
    }
    case Cpu::DebugStop::FaultEntry: {
      Scs& scs = board_.scs();
      const std::uint32_t exception = cpu.active_exception();
      std::string message = std::string("boardsim: ") + fault_exception_name(exception, "exception") + " entered (vector catch): CFSR " +
                            hex32(scs.cfsr()) + ", HFSR " + hex32(scs.hfsr());
      // BFAR is added only while CFSR marks it valid; otherwise the register does not hold the
      // address of this fault.
      if (scs.cfsr() & fault_bits::kBfarValid) message += ", BFAR " + hex32(scs.bfar());
      return {W::FaultEntry, Point::Write, 0, message + "\n"};
    }
    case Cpu::DebugStop::Lockup:
      return {W::Lockup, Point::Write, 0, "boardsim: core locked up: " + cpu.lockup_reason() + "\n"};
    case Cpu::DebugStop::Breakpoint: return {W::Breakpoint, Point::Write, 0, ""};
    default: return {W::Step, Point::Write, 0, ""};
  }
}

void Server::report_stop(const debug::Stop& stop) { send_action(session_.stop_reply(stop)); }

void Server::send_action(const debug::Action& action) {
  // Console text goes out first, hex-encoded in "O" packets, because GDB accepts those only until
  // the final reply arrives. A send may close the client, hence the test before the reply; kinds
  // other than Reply and Detach carry none.
  for (const std::string& text : action.output) send_packet("O" + rsp::to_hex(text));
  if (client_ >= 0 && (action.kind == debug::Action::Kind::Reply || action.kind == debug::Action::Kind::Detach))
    send_packet(action.reply);
}

void Server::send_packet(const std::string& payload) {
  last_sent_ = rsp::encode(payload);
  send_raw(last_sent_);
}

void Server::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (client_ >= 0 && done < bytes.size()) {
    // send() may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
    // vanished peer into an error instead of SIGPIPE, and the send timeout set in accept_client
    // shows up as EAGAIN.
    const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      close_client(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? "the debugger stopped reading"
                                                                       : "disconnect");
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Server::close_client(const std::string& why) {
  // Makes a repeated call harmless and keeps the first reason, which matters because send_raw can
  // close the client in the middle of another operation.
  if (client_ < 0) return;
  ::close(client_);
  client_ = -1;
  // After the end time was reached, a detach, kill or disconnect counts as "time"; only a signal
  // keeps its own reason.
  end_reason_ = exited_ && why != "signal" ? "time" : why;
  board_.set_debug_halted(false);  // the run goes on without the debugger
  board_.cpu().set_vector_catch(false);
  board_.cpu().clear_debug_points();
}

}  // namespace

std::string serve_gdb(Board& board, const GdbServerOptions& options, GdbHostSide& host, std::ostream& err) {
  Listener listener(options.address, options.port);
  Server server(board, options, host, err);
  return server.serve(listener);
}

}  // namespace boardsim
