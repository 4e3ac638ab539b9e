// Where a UART's line goes on the host: stdout/stdin, a pseudo-terminal (picocom or screen can
// attach to the path printed on stderr), a file (output only), or nowhere. Input is polled
// without blocking.
//
// Output is never dropped while someone reads it: what the other side does not take at once
// (a short write, EAGAIN) waits in the port, and the run holds the simulated UART back while
// more than kBacklogLimit bytes wait (see backlog()). The one exception is a pseudo-terminal
// that no terminal has open: its bytes go nowhere, as on a board whose cable is unplugged.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace boardsim {

class SerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SerialPort() = default;
  // Queues the bytes and writes what the other side takes now.
  virtual void send(const std::string& bytes) = 0;
  // Bytes typed or piped in since the last poll (never blocks), at most kPollLimit at a time:
  // the rest waits where it is (in the pipe or the terminal), nothing is lost.
  static constexpr std::size_t kPollLimit = 4096;
  virtual std::string poll() = 0;
  // Bytes sent but not yet taken by the other side; at kBacklogLimit or more the run waits.
  static constexpr std::size_t kBacklogLimit = 64 * 1024;
  virtual std::size_t backlog() const { return 0; }
  // Sleeps until input is ready (when `for_input`: the run would take it), queued output could
  // be written (and is), or `deadline`.
  virtual void wait(Clock::time_point deadline, bool for_input);
  // At the end of the run: waits until the other side has read what was sent (a pty's own
  // buffer would be thrown away when it closes), or it leaves, or `give_up`.
  virtual void drain(Clock::time_point give_up);
  // A terminal has the other side open (always true but for a pseudo-terminal).
  virtual bool attached() { return true; }
  // The errno of the first send that failed (EPIPE: the reader went away), or 0.
  virtual int write_error() const { return 0; }
  // Where a user can attach, for the banner; empty if there is nothing to attach to.
  virtual std::string path() const { return {}; }
};

std::unique_ptr<SerialPort> make_stdio_serial();
std::unique_ptr<SerialPort> make_pty_serial();  // throws std::runtime_error
std::unique_ptr<SerialPort> make_null_serial();
std::unique_ptr<SerialPort> make_file_serial(const std::string& path);  // throws std::runtime_error

}  // namespace boardsim
