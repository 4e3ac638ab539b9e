#include "frontends/run_ui.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "board/board.h"
#include "bus/sim_log.h"
#include "frontends/cli_options.h"
#include "frontends/fault_report.h"
#include "frontends/output_files.h"

namespace boardsim {
namespace {

constexpr double kFullScaleVolts = 3.3;
constexpr double kVoltStep = 0.05;
constexpr auto kFrame = std::chrono::milliseconds(20);
constexpr Picos kNsPerPs = 1000;

volatile std::sig_atomic_t g_quit = 0;
// The terminal's own modes and the raw ones of the run, for the signal handlers below.
termios g_saved_modes{}, g_raw_modes{};
volatile std::sig_atomic_t g_terminal_raw = 0;
volatile std::sig_atomic_t g_redraw = 0;

void restore_terminal_now() {
  if (g_terminal_raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
}

// The first SIGINT/SIGTERM quits in order; a second one ends the process at once, with the
// terminal's modes put back first.
extern "C" void on_signal(int sig) {
  if (g_quit) {
    restore_terminal_now();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  g_quit = 1;
}

extern "C" void on_stop(int) {  // Ctrl-Z: the shell gets its terminal back as it was
  const int saved_errno = errno;
  restore_terminal_now();
  static const char kResetScroll[] = "\033[r";
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kResetScroll, sizeof kResetScroll - 1);
  std::signal(SIGTSTP, SIG_DFL);
  std::raise(SIGTSTP);  // delivered, and the process stopped, once this handler returns
  errno = saved_errno;
}

extern "C" void on_continue(int) {  // fg: raw again, so keys act at once, and a redraw
  const int saved_errno = errno;
  if (g_terminal_raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_modes);
  std::signal(SIGTSTP, on_stop);
  g_redraw = 1;
  errno = saved_errno;
}

void catch_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

std::string measurement(Board& board, double volts) {
  const PinMonitor& pb4 = board.pb4();
  char text[160];
  const int sample = Adc::volts_to_code(volts);
  if (pb4.frequency_hz() > 0 && board.now() - pb4.last_edge() < kPicosPerSecond / 100) {
    std::snprintf(text, sizeof text, "AIN0 %.3f V (sample %4d) | PB4 %.3f kHz, duty %5.1f %%",
                  volts, sample, pb4.frequency_hz() / 1e3, pb4.duty() * 100);
  } else {
    std::snprintf(text, sizeof text, "AIN0 %.3f V (sample %4d) | PB4 constant %s", volts, sample,
                  pb4.level() ? "high (100 %)" : "low (0 %)");
  }
  return text;
}

// A fault shows on every status line from then on: first on the terminal's (which is cut at its
// width), last on the transcript's.
std::string fault_status(const Board& board) {
  const auto line = fault_line(board);
  return line ? *line : std::string();
}

// Lone CRs (each status line ends in one) become line ends, so a transcript keeps every line.
std::string as_transcript(const std::string& console) {
  std::string out;
  for (std::size_t i = 0; i < console.size(); ++i) {
    const char c = console[i];
    if (c == '\r') {
      const bool pair = i + 1 < console.size() && console[i + 1] == '\n';
      if (!pair) out.push_back('\n');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

int run_sweep(Board& board, const RunUiOptions& options, std::ostream& out) {
  const std::vector<double> sweep = {0.0, 0.05, 0.33, 0.66, 0.81, 0.9, 1.65, 0.4, 0.0};
  const Picos step = static_cast<Picos>(options.sweep_step_seconds * 1e12);
  out << "boardsim: no terminal, so a scripted sweep of AIN0 (" << sweep.size() << " steps of "
      << options.sweep_step_seconds << " s)\n";
  for (double volts : sweep) {
    if (g_quit) break;
    board.set_ain0_volts(volts);
    board.run_until(board.now() + step);
    out << as_transcript(board.take_uart0_tx());
    char when[48];
    std::snprintf(when, sizeof when, "[%6.2f s] ", static_cast<double>(board.now()) / 1e12);
    const std::string fault = fault_status(board);
    out << when << measurement(board, volts) << (fault.empty() ? "" : " | " + fault) << "\n";
  }
  out.flush();
  return out ? 0 : 2;
}

class Terminal {
 public:
  Terminal() {
    tcgetattr(STDIN_FILENO, &saved_);
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));  // Enter is CR, Ctrl-S a byte, as on a line
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    g_saved_modes = saved_;
    g_raw_modes = raw;
    g_terminal_raw = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::signal(SIGTSTP, on_stop);
    std::signal(SIGCONT, on_continue);
    winsize size{};
    const bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 4;
    rows_ = known ? size.ws_row : 24;
    columns_ = known && size.ws_col > 0 ? size.ws_col : 80;
    // The console scrolls above the status line, which keeps the bottom row.
    std::printf("\033[2J\033[1;%dr\033[1;1H", rows_ - 1);
    std::fflush(stdout);
  }
  ~Terminal() {
    std::signal(SIGTSTP, SIG_DFL);
    std::signal(SIGCONT, SIG_DFL);
    std::printf("\033[r\033[%d;1H\033[2K\n", rows_);
    std::fflush(stdout);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    g_terminal_raw = 0;
  }
  // After a stop and fg: the scroll region again (the shell reset it).
  void redraw() {
    std::printf("\0337\033[1;%dr\0338", rows_ - 1);
    std::fflush(stdout);
  }
  // The status line's room: the last column stays empty, so the terminal never wraps.
  std::size_t width() const { return static_cast<std::size_t>(columns_ - 1); }
  void status(const std::string& text) {
    const std::string line = text.substr(0, width());
    std::printf("\0337\033[%d;1H\033[7m\033[2K%s\033[0m\0338", rows_, line.c_str());
    std::fflush(stdout);
  }
  std::string keys() {
    std::string in;
    char buffer[64];
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    while (poll(&fd, 1, 0) > 0) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    return in;
  }

 private:
  termios saved_{};
  int rows_ = 24;
  int columns_ = 80;
};

// The keyboard turns the knob, or, after Ctrl-A c (QEMU's key for switching what the keyboard
// drives), types into the console: every byte then goes to UART0 but Ctrl-A, which starts a
// command: c back to the knob, x quits, a second Ctrl-A sends one.
constexpr char kCommandKey = '\x01';

struct Keyboard {
  bool console = false;
  bool command = false;  // the last key was Ctrl-A
};

// Applies the keys to the input voltage, or appends them to what the console receives; false
// once the keys say quit.
bool apply_keys(const std::string& keys, double& volts, Keyboard& keyboard, std::string& to_console) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const char k = keys[i];
    if (keyboard.command) {
      keyboard.command = false;
      if (k == 'x' || k == 'X') return false;
      if (k == 'c' || k == 'C') keyboard.console = !keyboard.console;
      if (k == kCommandKey && keyboard.console) to_console.push_back(k);
      continue;
    }
    if (k == kCommandKey) {
      keyboard.command = true;
    } else if (keyboard.console) {
      to_console.push_back(k);
    } else if (k == 'q' || k == 'Q') {
      return false;
    } else if (k == '\033' && i + 2 < keys.size() && keys[i + 1] == '[') {
      if (keys[i + 2] == 'A') volts += kVoltStep;
      if (keys[i + 2] == 'B') volts -= kVoltStep;
      i += 2;
    } else if (k == '+' || k == '=') {
      volts += kVoltStep;
    } else if (k == '-' || k == '_') {
      volts -= kVoltStep;
    } else if (k >= '0' && k <= '9') {
      volts = kFullScaleVolts * (k - '0') / 10.0;
    } else if (k == 'f' || k == 'F') {
      volts = kFullScaleVolts;
    }
  }
  volts = std::clamp(volts, 0.0, kFullScaleVolts);
  return true;
}

// The status line's readings, short enough that the keys fit beside them on 80 columns.
std::string short_measurement(Board& board, double volts) {
  const PinMonitor& pb4 = board.pb4();
  char text[96];
  const int sample = Adc::volts_to_code(volts);
  if (pb4.frequency_hz() > 0 && board.now() - pb4.last_edge() < kPicosPerSecond / 100) {
    std::snprintf(text, sizeof text, "AIN0 %.3f V (%d) | PB4 %.3f kHz %.1f %%", volts, sample,
                  pb4.frequency_hz() / 1e3, pb4.duty() * 100);
  } else {
    std::snprintf(text, sizeof text, "AIN0 %.3f V (%d) | PB4 constant %s", volts, sample,
                  pb4.level() ? "high" : "low");
  }
  return text;
}

// The readings cut where needed so that the keys always show in full.
std::string status_text(const std::string& readings, const Keyboard& keyboard, std::size_t width) {
  const std::string keys = keyboard.console ? " | console: ^A c knob, ^A x quits" : " | +/- 0-9 f, ^A c console, q quits";
  if (readings.size() + keys.size() <= width) return readings + keys;
  return readings.substr(0, width > keys.size() ? width - keys.size() : 0) + keys;
}

int run_interactive(Board& board) {
  Terminal terminal;
  double volts = kAin0DefaultVolts;
  Keyboard keyboard;
  board.set_ain0_volts(volts);
  const auto wall_start = std::chrono::steady_clock::now();
  auto next_status = wall_start;
  while (!g_quit) {
    std::this_thread::sleep_for(kFrame);
    const auto wall = std::chrono::steady_clock::now() - wall_start;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    board.run_until(static_cast<Picos>(ns) * kNsPerPs);
    const std::string text = board.take_uart0_tx();
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (g_redraw) {
      g_redraw = 0;
      terminal.redraw();
    }
    std::string typed;
    const bool was_console = keyboard.console;
    if (!apply_keys(terminal.keys(), volts, keyboard, typed)) break;
    for (const char c : typed) board.uart0_receive(static_cast<std::uint8_t>(c));
    board.set_ain0_volts(volts);
    if (std::chrono::steady_clock::now() >= next_status || keyboard.console != was_console) {
      const std::string fault = fault_status(board);
      terminal.status(status_text((fault.empty() ? "" : fault + " | ") + short_measurement(board, volts), keyboard,
                                  terminal.width()));
      next_status = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
  }
  return 0;
}

}  // namespace

int run_ui(const RunUiOptions& options, std::ostream& out, std::ostream& err) {
  std::ostringstream log_text;
  StreamLog log(log_text);
  std::optional<ElfImage> image;
  try {
    image = ElfImage::load(options.image);
    image->check_vector_table();
  } catch (const std::exception& e) {
    err << "boardsim-run: " << escaped(e.what()) << std::endl;
    return 2;
  }
  Board board(*image, log);
  catch_signals();
  const int status = options.interactive ? run_interactive(board) : run_sweep(board, options, out);
  board.finish();
  if (log.guest_errors() || log.unimplemented_count()) err << log_text.str();
  if (status != 0) {
    err << "boardsim-run: cannot write the transcript to stdout" << std::endl;
    return status;
  }
  if (const auto line = fault_line(board)) {
    err << "boardsim-run: " << *line << std::endl;
    return kExitGuestFault;
  }
  return 0;
}

}  // namespace boardsim
