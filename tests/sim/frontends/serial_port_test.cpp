// The serial ports against the file descriptors they drive: input that never runs dry is taken in
// bounded slices; output a reader does not take at once waits in the port and arrives whole and
// in order; a pseudo-terminal sees terminals come and go, and a wait wakes for a typed key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "frontends/serial_port.h"

namespace boardsim {
namespace {

using Clock = SerialPort::Clock;

std::string numbered_bytes(std::size_t at_least) {
  std::string s;
  for (int i = 0; s.size() < at_least; ++i) s += std::to_string(i) + ",";
  return s;
}

// Reads what `fd` has now (non-blocking).
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads `fd` while the port gets to write what waits, until `expected` bytes came or it stalls.
std::string read_while_waiting(SerialPort& port, int fd, std::size_t expected) {
  std::string received;
  for (int round = 0; round < 10'000 && received.size() < expected; ++round) {
    received += drain(fd);
    port.wait(Clock::now() + std::chrono::milliseconds(5), false);
  }
  return received + drain(fd);
}

// Swaps a descriptor for the duration of a test.
class Redirect {
 public:
  Redirect(int target, int replacement) : target_(target), saved_(::dup(target)) {
    std::fflush(stdout);  // what the test runner printed so far is not the port's
    ::dup2(replacement, target);
  }
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_, saved_;
};

TEST(StdioSerial, PollTakesABoundedSliceAndKeepsTheRestInThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string sent = numbered_bytes(3 * SerialPort::kPollLimit + 123);
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) > 0, true);
  ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(fds[1]);
  std::string received;
  {
    Redirect in(STDIN_FILENO, fds[0]);
    ::close(fds[0]);
    const auto serial = make_stdio_serial();
    for (int polls = 0; polls < 100 && received.size() < sent.size(); ++polls) {
      const std::string slice = serial->poll();
      EXPECT_LE(slice.size(), SerialPort::kPollLimit);
      received += slice;
    }
  }
  EXPECT_EQ(received, sent);
}

// A non-blocking stdout into a small pipe: writes come back short, then with EAGAIN. (Nothing is
// checked while stdout is the pipe: a failure's message would go into it.)
TEST(StdioSerial, ANonBlockingStdoutThatFillsUpLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string sent = numbered_bytes(200'000);
  std::string received;
  std::size_t backlog_unread = 0, backlog_after = 1;
  int error = 0;
  {
    Redirect out(STDOUT_FILENO, fds[1]);
    const auto serial = make_stdio_serial();
    for (std::size_t at = 0; at < sent.size(); at += 1000) serial->send(sent.substr(at, 1000));
    backlog_unread = serial->backlog();
    received = read_while_waiting(*serial, fds[0], sent.size());
    backlog_after = serial->backlog();
    error = serial->write_error();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_GT(backlog_unread, sent.size() / 2) << "the pipe took only what fits";
  EXPECT_EQ(backlog_after, 0u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "bytes lost or out of order";
}

class PtySerialTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = make_pty_serial(); }
  void TearDown() override { close_terminal(); }
  void open_terminal() {
    terminal_ = ::open(port_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal_, 0);
  }
  void close_terminal() {
    if (terminal_ >= 0) ::close(terminal_);
    terminal_ = -1;
  }
  std::unique_ptr<SerialPort> port_;
  int terminal_ = -1;
};

TEST_F(PtySerialTest, SeesTerminalsComeAndGo) {
  EXPECT_FALSE(port_->attached());
  open_terminal();
  EXPECT_TRUE(port_->attached());
  close_terminal();
  EXPECT_FALSE(port_->attached());
  open_terminal();
  EXPECT_TRUE(port_->attached());
}

// Far more than the pty's own buffer, sent while the terminal does not read.
TEST_F(PtySerialTest, ATerminalThatReadsLateGetsEveryByteInOrder) {
  open_terminal();
  const std::string sent = numbered_bytes(3 * SerialPort::kBacklogLimit);
  for (std::size_t at = 0; at < sent.size(); at += 4096) port_->send(sent.substr(at, 4096));
  EXPECT_GE(port_->backlog(), SerialPort::kBacklogLimit) << "the run would hold the UART back now";
  const std::string received = read_while_waiting(*port_, terminal_, sent.size());
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "bytes lost or out of order";
  EXPECT_EQ(port_->backlog(), 0u);
}

// As on a board with the cable unplugged: a terminal that opens later sees only what comes then,
// and a terminal that leaves takes what waited for it along.
TEST_F(PtySerialTest, BytesWithNoTerminalGoNowhere) {
  port_->send("before anyone looked\r\n");
  EXPECT_EQ(port_->backlog(), 0u);
  open_terminal();
  port_->send("hello\r\n");
  EXPECT_EQ(read_while_waiting(*port_, terminal_, 7), "hello\r\n");
  const std::string big = numbered_bytes(2 * SerialPort::kBacklogLimit);
  port_->send(big);
  EXPECT_GT(port_->backlog(), 0u);
  close_terminal();
  EXPECT_FALSE(port_->attached());
  EXPECT_EQ(port_->backlog(), 0u);
  EXPECT_EQ(port_->poll(), "");
}

TEST_F(PtySerialTest, AWaitWakesForATypedKeyAndPollReturnsIt) {
  open_terminal();
  const auto start = Clock::now();
  port_->wait(start + std::chrono::milliseconds(20), true);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20)) << "nothing to wake for";
  ASSERT_EQ(::write(terminal_, "k", 1), 1);
  const auto typed = Clock::now();
  port_->wait(typed + std::chrono::seconds(30), true);
  EXPECT_LT(Clock::now() - typed, std::chrono::seconds(10)) << "the key woke the wait";
  EXPECT_EQ(port_->poll(), "k");
}

}  // namespace
}  // namespace boardsim
