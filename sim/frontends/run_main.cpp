// boardsim-run: the firmware on the simulated board, live in a terminal (see run_ui.h).
#include <unistd.h>

#include <iostream>
#include <string>

#include "frontends/output_files.h"
#include "frontends/run_ui.h"

int main(int argc, char** argv) {
  boardsim::ensure_standard_descriptors();
  boardsim::RunUiOptions options;
  options.interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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
  if (options.image.empty()) {
    std::cerr << "usage: boardsim-run [--sweep] IMAGE.elf\n";
    return 2;
  }
  return boardsim::run_ui(options, std::cout, std::cerr);
}
