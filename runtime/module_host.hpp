// Runs a program image: reads it from the file, checks it, loads its modules
// from memory in order and calls the entry function. The result is the exit
// status of velmok; failures have printed their one line already.
#pragma once

#include "runtime/command_line.hpp"

namespace velmok {

// Exit statuses of velmok's own failures (a program's status passes through
// unchanged, so these can only be told apart by the line on standard error).
enum exit_status : int {
  status_usage = 64,        // bad command line
  status_bad_image = 65,    // offsets or image contents wrong
  status_no_file = 66,      // the image file cannot be opened or read
  status_no_module = 69,    // a module the image names is found nowhere
  status_load_failed = 70,  // a module does not load, no entry, uncaught exception
  status_system = 71,       // memfd, write or memory failure
};

// Prints "velmok: " and the formatted text as one line on standard error, with
// one write; returns `status`.
int fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

int run_image(const command_options& options, int argc, char** argv);

}  // namespace velmok
