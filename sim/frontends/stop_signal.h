// SIGINT/SIGTERM for the batch runs (plain, --gdb, --web, --scenario): the first asks the run to
// end in order, with its outputs written; a second one ends the process at once, whatever the run
// is doing, after removing the temporary files of outputs not yet in place.
#pragma once

namespace boardsim {

void catch_stop_signals();  // also clears an earlier request
bool stop_requested();

// A temporary file for a second signal to remove; `path` must stay valid until it is forgotten.
// Beyond kMaxTemporaryFiles at once, further files are not remembered.
inline constexpr int kMaxTemporaryFiles = 32;
void remember_temporary_file(const char* path);
void forget_temporary_file(const char* path);

}  // namespace boardsim
