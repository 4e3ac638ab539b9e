#include "frontends/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace boardsim {
namespace {

std::string read_available(int fd, bool& closed) {
  std::string out;
  while (!closed && out.size() < SerialPort::kPollLimit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, SerialPort::kPollLimit - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      closed = true;
    } else {
      break;
    }
  }
  return out;
}

// 0, or the errno of a failed write; EAGAIN (nobody reads a pseudo-terminal with no one attached)
// drops the bytes, as a line would, and is no error. EINTR is returned, not retried: the signals
// caught are stop requests, and a write blocked on a full stdout must not hold the stop up.
int write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN) {
      return errno;
    } else {
      return 0;
    }
  }
  return 0;
}

// stdout/stdin. A terminal on stdin is switched to character-at-a-time input without echo
// (signals stay on, so Ctrl-C still stops the simulator) and restored at the end.
class StdioSerial : public SerialPort {
 public:
  StdioSerial() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      restore_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
  }
  ~StdioSerial() override {
    if (restore_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  void send(const std::string& bytes) override {
    if (write_error_ == 0) write_error_ = write_all(STDOUT_FILENO, bytes);
  }
  std::string poll() override { return read_available(STDIN_FILENO, closed_); }
  int write_error() const override { return write_error_; }

 private:
  int write_error_ = 0;
  termios saved_{};
  bool restore_ = false;
  bool closed_ = false;
};

class PtySerial : public SerialPort {
 public:
  PtySerial() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    path_ = ::ptsname(master_);
    // Keeping the other side open means reads do not fail while no terminal is attached.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ >= 0) {
      termios t{};
      if (::tcgetattr(slave_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
      }
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtySerial() override {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  void send(const std::string& bytes) override { write_all(master_, bytes); }  // EIO: none attached
  std::string poll() override {
    bool closed = false;
    return read_available(master_, closed);
  }
  std::string path() const override { return path_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

class NullSerial : public SerialPort {
 public:
  void send(const std::string&) override {}
  std::string poll() override { return {}; }
};

}  // namespace

std::unique_ptr<SerialPort> make_stdio_serial() { return std::make_unique<StdioSerial>(); }
std::unique_ptr<SerialPort> make_pty_serial() { return std::make_unique<PtySerial>(); }
std::unique_ptr<SerialPort> make_null_serial() { return std::make_unique<NullSerial>(); }

}  // namespace boardsim
