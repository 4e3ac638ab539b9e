#include "frontends/serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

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

// Writes what `fd` takes now from the front of `pending`, which keeps the rest. 0, or the errno
// of a failed write; EAGAIN (the reader is behind) is none. EINTR is returned, not retried: the
// signals caught are stop requests, and a write blocked on a full stdout must not hold the stop up.
int write_pending(int fd, std::string& pending) {
  std::size_t done = 0;
  int error = 0;
  while (done < pending.size()) {
    const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      error = EINTR;
      break;
    } else {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) error = n == 0 ? EIO : errno;
      break;
    }
  }
  pending.erase(0, done);
  return error;
}

// Waits on `fds` until one is ready or `deadline`.
void wait_for(pollfd* fds, nfds_t count, SerialPort::Clock::time_point deadline) {
  const auto left = deadline - SerialPort::Clock::now();
  if (left <= SerialPort::Clock::duration::zero()) {
    ::poll(fds, count, 0);
    return;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ::ppoll(fds, count, &timeout, nullptr);
}

// stdout/stdin. A terminal on stdin is switched to character-at-a-time input without echo
// (signals stay on, so Ctrl-C still stops the simulator) and restored at the end. A stdout left
// non-blocking by whoever started us takes bytes as it can; the rest waits in `pending_`.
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
    if (write_error_ != 0) return;
    pending_ += bytes;
    write_error_ = write_pending(STDOUT_FILENO, pending_);
    if (write_error_ != 0) pending_.clear();
  }
  std::string poll() override { return read_available(STDIN_FILENO, closed_); }
  std::size_t backlog() const override { return pending_.size(); }
  void wait(Clock::time_point deadline, bool for_input) override {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0},
                     {STDOUT_FILENO, static_cast<short>(pending_.empty() ? 0 : POLLOUT), 0}};
    // A closed stdin reports POLLHUP at once: leave it out.
    const bool input = for_input && !closed_;
    wait_for(input ? fds : fds + 1, input ? 2 : 1, deadline);
    if (!pending_.empty()) send({});
  }
  int write_error() const override { return write_error_; }

 private:
  std::string pending_;
  int write_error_ = 0;
  termios saved_{};
  bool restore_ = false;
  bool closed_ = false;
};

// A pseudo-terminal. The master reports POLLHUP while no terminal has the other side open (once
// that side has been opened and closed, which the constructor does), so attaching and leaving
// are seen without holding that side open ourselves.
class PtySerial : public SerialPort {
 public:
  PtySerial() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("cannot open a pseudo-terminal");
    path_ = ::ptsname(master_);
    // Raw mode, so that neither side's line discipline echoes or translates; the pty keeps it for
    // every terminal that opens it later (which may set its own).
    const int other = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other < 0) fail("cannot open " + path_);
    termios t{};
    if (::tcgetattr(other, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(other, TCSANOW, &t);
    }
    ::close(other);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtySerial() override {
    if (master_ >= 0) ::close(master_);
  }
  bool attached() override {
    pollfd p{master_, 0, 0};
    ::poll(&p, 1, 0);
    if (p.revents & POLLHUP) pending_.clear();  // nobody to take it
    return !(p.revents & POLLHUP);
  }
  void send(const std::string& bytes) override {
    if (!attached()) return;
    pending_ += bytes;
    const int error = write_pending(master_, pending_);
    if (error != 0 && error != EINTR) pending_.clear();  // EIO: the terminal just left
  }
  std::string poll() override {
    std::string out;
    while (out.size() < kPollLimit && attached()) {  // reading a pty nobody holds fails with EIO
      char buf[256];
      const ssize_t n = ::read(master_, buf, std::min(sizeof buf, kPollLimit - out.size()));
      if (n <= 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::size_t backlog() const override { return pending_.size(); }
  void wait(Clock::time_point deadline, bool for_input) override {
    if (!attached()) {  // the master would report POLLHUP at once: nothing to wait for
      std::this_thread::sleep_until(deadline);
      return;
    }
    pollfd p{master_, static_cast<short>((for_input ? POLLIN : 0) | (pending_.empty() ? 0 : POLLOUT)), 0};
    wait_for(&p, 1, deadline);
    if ((p.revents & POLLOUT) && !pending_.empty()) send({});
  }
  void drain(Clock::time_point give_up) override {
    SerialPort::drain(give_up);
    if (!attached()) return;
    // What the pty holds for the terminal is thrown away when our side closes: wait for the
    // terminal to read it, as seen from a look of our own at that side's queue.
    const int other = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) return;
    // Bytes on their way through the kernel's flip buffer are not yet in that queue, and a busy
    // machine may hold them there for a while: only a queue seen empty several looks in a row
    // counts as read.
    int empty_looks = 0, queued = 0;
    while (empty_looks < kEmptyLooks && Clock::now() < give_up && ::ioctl(other, FIONREAD, &queued) == 0) {
      empty_looks = queued > 0 ? 0 : empty_looks + 1;
      std::this_thread::sleep_for(kDrainLook);
    }
    ::close(other);
  }
  std::string path() const override { return path_; }

 private:
  static constexpr auto kDrainLook = std::chrono::milliseconds(10);
  static constexpr int kEmptyLooks = 30;  // 0.3 s: a busy kernel may sit on them for tens of ms

  [[noreturn]] void fail(const std::string& what) {
    const int error = errno;
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    throw std::runtime_error(what + ": " + std::strerror(error));
  }

  int master_ = -1;
  std::string path_;
  std::string pending_;
};

class NullSerial : public SerialPort {
 public:
  void send(const std::string&) override {}
  std::string poll() override { return {}; }
};

// A file that takes what the UART sends (nothing comes back); written as it comes.
class FileSerial : public SerialPort {
 public:
  explicit FileSerial(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (!file_) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  ~FileSerial() override { std::fclose(file_); }
  void send(const std::string& bytes) override {
    if (error_ == 0 && (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || std::fflush(file_) != 0))
      error_ = errno ? errno : EIO;
  }
  std::string poll() override { return {}; }
  int write_error() const override { return error_; }
  std::string path() const override { return path_; }

 private:
  std::string path_;
  std::FILE* file_;
  int error_ = 0;
};

}  // namespace

void SerialPort::wait(Clock::time_point deadline, bool) { std::this_thread::sleep_until(deadline); }

void SerialPort::drain(Clock::time_point give_up) {
  while (backlog() > 0 && attached() && Clock::now() < give_up)
    wait(std::min(give_up, Clock::now() + std::chrono::milliseconds(100)), false);
}

std::unique_ptr<SerialPort> make_stdio_serial() { return std::make_unique<StdioSerial>(); }
std::unique_ptr<SerialPort> make_pty_serial() { return std::make_unique<PtySerial>(); }
std::unique_ptr<SerialPort> make_null_serial() { return std::make_unique<NullSerial>(); }
std::unique_ptr<SerialPort> make_file_serial(const std::string& path) { return std::make_unique<FileSerial>(path); }

}  // namespace boardsim
