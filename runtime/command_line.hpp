// velmok's command line:
//   velmok [X11 options] [-X DIR] [-S DIR]... [-G DIR] -k IMAGE STARTUP TAIL [-U] [-- ARG...]
// with argument zero naming the file that holds the image.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/image_error.hpp"

namespace velmok {

struct command_options {
  bool help = false;
  const char* image_file = nullptr;      // argument zero
  const char* display = nullptr;         // from -display, else null
  std::vector<const char*> module_dirs;  // -X and -S, in the order given, empty ones left out
  const char* config_dir = nullptr;      // -G
  uint64_t image_offset = 0;             // -k IMAGE STARTUP TAIL
  uint64_t startup_offset = 0;
  uint64_t tail_offset = 0;
  bool no_user_modules = false;  // -U
  int first_program_arg = 0;     // index of the first argument after "--" (argc if none)
};

// A decimal file offset: digits only, no sign or space, at most INT64_MAX.
bool parse_offset(const char* text, uint64_t& value);

// Fills `options` or explains the fault in `err` (without the "velmok: " prefix).
bool parse_command_line(int argc, char** argv, command_options& options, image_error& err);

}  // namespace velmok
