// SIGINT/SIGTERM for the batch runs (plain, --gdb, --web, --scenario): the first asks the run to
// end in order, with its outputs written; the handler is reset by it (SA_RESETHAND), so a second
// one ends the process at once whatever the run is doing.
#pragma once

namespace boardsim {

void catch_stop_signals();  // also clears an earlier request
bool stop_requested();

}  // namespace boardsim
