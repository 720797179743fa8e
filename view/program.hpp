#pragma once

namespace gapbird::main {

inline constexpr int exit_done = 0;
inline constexpr int exit_no_window = 1;
inline constexpr int exit_failed = 3;

// The main program: builds the first world, runs it in a window until the
// game ends or the window is closed, and prints the final world as one line.
// `--help` prints a short text instead; other arguments are ignored.
int run_program(int argc, char** argv);

}  // namespace gapbird::main

// The entry the program image names: the main module's main program.
extern "C" int gapbird_main(int argc, char** argv);
