// boardsim: runs the firmware image on the simulated board (see simulator.h and cli_options.h).
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "frontends/cli_options.h"
#include "frontends/output_files.h"
#include "frontends/scenario/command.h"
#include "frontends/simulator.h"
#include "frontends/version.h"

int main(int argc, char** argv) {
  boardsim::ensure_standard_descriptors();
  // Past a file-size limit (ulimit -f) a write fails with EFBIG, reported as any failed write is
  // ("File too large", exit 2, no output replaced), instead of the signal ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h" || a == "--version") {
      std::cout << (a == "--version" ? boardsim::version_text("boardsim") : boardsim::usage_text()) << std::flush;
      return std::cout ? 0 : 2;
    }
  }
  boardsim::CliOptions options;
  try {
    options = boardsim::parse_command_line(args);
  } catch (const boardsim::UsageError& e) {
    std::cerr << "boardsim: " << e.what() << std::endl;
    return 2;
  }
  if (!options.scenario.empty()) return boardsim::scenario::run_scenario_command(options, std::cout, std::cerr);
  return boardsim::run_simulator(options, std::cerr);
}
