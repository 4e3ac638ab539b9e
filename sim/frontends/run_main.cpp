// boardsim-run: the firmware on the simulated board, live in a terminal (see run_ui.h).
#include <unistd.h>

#include <iostream>
#include <string>

#include "frontends/output_files.h"
#include "frontends/run_ui.h"
#include "frontends/version.h"

namespace {

const char kUsage[] =
    "usage: boardsim-run [--sweep] IMAGE.elf\n"
    "The firmware on the simulated board, live in a terminal (make run): the console\n"
    "above, a status line with AIN0 and PB4 below. AIN0 starts at 0 V. Keys: up/down\n"
    "or +/- turn it by 0.05 V, 0-9 set tenths of 3.3 V, f full scale, q quits;\n"
    "Ctrl-A c hands the keyboard to the console and back, Ctrl-A x quits from there.\n"
    "  --sweep      a scripted sweep of AIN0, printed (the default with no terminal)\n"
    "  --help       this text\n"
    "  --version    the simulator's version\n";

}  // namespace

// Leaves with 2 for bad usage or help text that could not be written, and otherwise with the
// status of run_ui.
int main(int argc, char** argv) {
  // Comes before isatty: a closed descriptor is now /dev/null, which is no terminal, so the run
  // falls back to the sweep.
  boardsim::ensure_standard_descriptors();
  boardsim::RunUiOptions options;
  // Keys come from stdin and the status line goes to stdout, so both must be terminals; piping
  // either one selects the sweep.
  options.interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "--version") {
      std::cout << (arg == "--version" ? boardsim::version_text("boardsim-run") : kUsage) << std::flush;
      // The flush above makes a write error show in the stream's state in time to change the exit
      // status.
      return std::cout ? 0 : 2;
    }
    // Only ever turns the terminal mode off, so --sweep works before or after the image.
    if (arg == "--sweep") {
      options.interactive = false;
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::cerr << "boardsim-run: unknown option " << boardsim::shown(arg) << "\nusage: boardsim-run [--sweep] IMAGE.elf\n";
      return 2;
    } else if (!options.image.empty()) {
      std::cerr << "boardsim-run: more than one image: " << boardsim::shown(options.image) << " and "
                << boardsim::shown(arg) << "\nusage: boardsim-run [--sweep] IMAGE.elf\n";
      return 2;
    } else {
      options.image = arg;
    }
  }
  // Also true after an empty argument, which leaves the image unset.
  if (options.image.empty()) {
    std::cerr << "usage: boardsim-run [--sweep] IMAGE.elf\n";
    return 2;
  }
  return boardsim::run_ui(options, std::cout, std::cerr);
}
