// The front end of `make run`: the firmware image on the simulated board, driven from a terminal.
//
// On a terminal: the console appears live at real-time pace; a status line at the bottom (80
// columns hold it) shows AIN0's voltage and sample and PB4's measured frequency and duty; keys
// turn the input (up/down or +/- in steps of 0.05 V, 0 to 9 for tenths of full scale, f for full
// scale) from 0 V, and q quits. Ctrl-A c hands the keyboard to the console, so a program that
// reads it can be typed at (Ctrl-A c again: back to the knob; Ctrl-A x quits).
// Without a terminal (CI, a pipe): a scripted sweep of AIN0 over a few simulated seconds, printed
// as a transcript (the console text with each status line on its own line, and the board's
// measurements after each step), then exit 0.
#pragma once

#include <ostream>
#include <string>

namespace boardsim {

struct RunUiOptions {
  std::string image;
  bool interactive = true;     // false: the scripted sweep
  double sweep_step_seconds = 0.5;
};

int run_ui(const RunUiOptions& options, std::ostream& out, std::ostream& err);

}  // namespace boardsim
