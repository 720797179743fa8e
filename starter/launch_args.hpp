// The argument vector handed to the runtime.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "starter/payload.hpp"

namespace starter {

struct launch_plan {
  const char* starter_path;
  int argc;  // the Starter's own argument count and vector
  char* const* argv;
  bool x11_passthrough;
  const char* collects_block;
  const char* config_dir;
  const char* first_stored_arg;
  uint32_t stored_arg_count;
  effective_offsets offsets;  // with rewrite_offsets, "-k" is followed by these
};

struct launch_args {
  const char** args;   // null-terminated; nullptr when an option lacks its arguments
  size_t count;        // entries in use, the terminator included
  int missing_option;  // with args nullptr: the index in argv of that option
};

// In order: the Starter's path; the leading X11 options when passed through;
// "-X" and the first collects directory; "-S" and each further one; "-G" and
// the configuration directory; the stored arguments; the remaining command
// line; the terminator. Directories are taken against the Starter's path.
launch_args build_launch_args(const launch_plan& plan);

}  // namespace starter
