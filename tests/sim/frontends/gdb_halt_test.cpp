// The GDB server holds the board's debug halt (the timers' and watchdogs' STALL input) exactly
// while the core is halted for the debugger: from the start, after an interrupt (^C) and after a
// step's stop; not while it runs after `c`, and not once the debugger has detached. Driven over a
// real TCP connection with the remote protocol's packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "debug/rsp_packet.h"
#include "frontends/gdb_server.h"
#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

// The server's stderr lines into a pipe, so that the test can read the port it listens on.
class PipeBuf : public std::streambuf {
 public:
  explicit PipeBuf(int fd) : fd_(fd) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    const char ch = static_cast<char>(c);
    return ::write(fd_, &ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return ::write(fd_, s, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{10, 0};  // a server that never answers fails the test, it does not hang it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send_raw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
  // Sends a packet and returns the reply's payload (acknowledgements skipped and given).
  std::string exchange(const std::string& payload) {
    send_raw(rsp::encode(payload));
    return reply();
  }
  std::string reply() {
    std::string payload;
    char c = 0;
    while (read(c) && c != '$') {
    }
    while (read(c) && c != '#') payload += c;
    read(c);
    read(c);
    send_raw("+");
    return payload;
  }

 private:
  bool read(char& c) { return ::recv(fd_, &c, 1, 0) == 1; }
  int fd_ = -1;
  bool connected_ = false;
};

std::uint16_t read_port(int fd) {
  std::string text;
  char c = 0;
  while (text.find(", the core") == std::string::npos && ::read(fd, &c, 1) == 1) text += c;
  const auto colon = text.rfind(':', text.find(", the core"));
  return static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
}

TEST(GdbHalt, BoardIsDebugHaltedExactlyWhileTheDebuggerHoldsTheCore) {
  BoardHarness h;
  Board& board = h.board();
  // What service() sees, in the server's own thread, each time the halt state changed.
  std::mutex m;
  std::vector<bool> seen;
  const auto saw = [&](bool halted) {
    std::lock_guard lock(m);
    return !seen.empty() && seen.back() == halted;
  };
  GdbHostSide host;
  host.service = [&] {
    std::lock_guard lock(m);
    if (seen.empty() || seen.back() != board.debug_halted()) seen.push_back(board.debug_halted());
  };
  host.next_event = [](Picos until) { return until; };
  host.events_due = [] {};
  std::atomic<bool> stop{false};
  host.stop_requested = [&] { return stop.load(); };
  host.stats = [] { return std::string("{}"); };
  host.mute_log = [](bool) {};

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  PipeBuf buf(pipe_fds[1]);
  std::ostream err(&buf);
  GdbServerOptions options;  // loopback, any free port
  std::string end;
  std::thread server([&] { end = serve_gdb(board, options, host, err); });
  const auto wait_for = [&](bool halted) {
    for (int i = 0; i < 500 && !saw(halted); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return saw(halted);
  };
  {
    Client gdb(read_port(pipe_fds[0]));
    ASSERT_TRUE(gdb.connected());
    EXPECT_EQ(gdb.exchange("?"), "S05");
    EXPECT_TRUE(wait_for(true)) << "halted at the reset handler";
    gdb.send_raw(rsp::encode("c"));
    EXPECT_TRUE(wait_for(false)) << "running after c";
    gdb.send_raw("\x03");
    EXPECT_EQ(gdb.reply().substr(0, 3), "T02") << "stopped by the interrupt";
    EXPECT_TRUE(wait_for(true)) << "halted after ^C";
    gdb.send_raw(rsp::encode("s"));
    EXPECT_EQ(gdb.reply().substr(0, 3), "T05") << "the step's stop";
    EXPECT_TRUE(saw(true) || wait_for(true)) << "halted after the step";
    EXPECT_EQ(gdb.exchange("D"), "OK");
  }
  stop = true;
  server.join();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(end, "detach");
  EXPECT_FALSE(board.debug_halted()) << "the run goes on without the debugger";
  std::lock_guard lock(m);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<bool>(seen.begin(), seen.begin() + 3), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace boardsim::testing
