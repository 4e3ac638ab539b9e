// `boardsim --scenario FILE.yaml [--junit FILE.xml] [--coverage FILE.info] IMAGE.elf`: parses the
// scenario, builds the board it describes, runs the steps and reports. Exit status: 0 when every
// step passed, 1 when one failed or the scenario has no verdict, 2 for a bad scenario file, a bad
// image or an output that cannot be written (one line on `err` with the file, line and column).
#pragma once

#include <ostream>

#include "frontends/cli_options.h"

namespace boardsim::scenario {

int run_scenario_command(const CliOptions& options, std::ostream& out, std::ostream& err);

}  // namespace boardsim::scenario
