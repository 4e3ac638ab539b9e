// Where UART0's line goes on the host: stdout/stdin, a pseudo-terminal (picocom or screen can
// attach to the path printed on stderr), or nowhere. Input is polled without blocking.
#pragma once

#include <memory>
#include <string>

namespace boardsim {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual void send(const std::string& bytes) = 0;
  // Bytes typed or piped in since the last poll (never blocks), at most kPollLimit at a time:
  // the rest waits where it is (in the pipe or the terminal), nothing is lost.
  static constexpr std::size_t kPollLimit = 4096;
  virtual std::string poll() = 0;
  // The errno of the first send that failed (EPIPE: the reader went away), or 0.
  virtual int write_error() const { return 0; }
  // Where a user can attach, for the banner; empty if there is nothing to attach to.
  virtual std::string path() const { return {}; }
};

std::unique_ptr<SerialPort> make_stdio_serial();
std::unique_ptr<SerialPort> make_pty_serial();  // throws std::runtime_error
std::unique_ptr<SerialPort> make_null_serial();

}  // namespace boardsim
