// The stdio serial port under input that never runs dry: each poll takes a bounded slice, and
// the slices together are the input, in order, with nothing lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "frontends/serial_port.h"

namespace boardsim {
namespace {

TEST(StdioSerial, PollTakesABoundedSliceAndKeepsTheRestInThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string sent;
  for (int i = 0; sent.size() < 3 * SerialPort::kPollLimit + 123; ++i) sent += std::to_string(i) + ",";
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) > 0, true);
  ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(fds[1]);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  std::string received;
  {
    const auto serial = make_stdio_serial();
    for (int polls = 0; polls < 100 && received.size() < sent.size(); ++polls) {
      const std::string slice = serial->poll();
      EXPECT_LE(slice.size(), SerialPort::kPollLimit);
      received += slice;
    }
  }
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace boardsim
