// The X11 toolkit options that may lead a command line: the Starter passes
// them to the runtime first when its configuration asks for it, and velmok
// accepts them in front of its own options. Both programs read this one table.
#pragma once

#include <string.h>

namespace starter {

struct x11_option {
  const char* text;
  int following;  // how many arguments follow the option
};

// 19 rows, ended by a row with a null text.
inline constexpr x11_option x11_option_table[] = {
    {"-display", 1},
    {"-geometry", 1},
    {"-bg", 1},
    {"-background", 1},
    {"-fg", 1},
    {"-foreground", 1},
    {"-fn", 1},
    {"-font", 1},
    {"-iconic", 0},
    {"-name", 1},
    {"-rv", 0},
    {"-reverse", 0},
    {"+rv", 0},
    {"-selectionTimeout", 1},
    {"-synchronous", 0},
    {"-title", 1},
    {"-xnllanguage", 1},
    {"-xrm", 1},
    {"-singleInstance", 0},
    {nullptr, 0},
};

// The number of arguments that follow the option, or -1 when the argument is
// not an option of the table. Whole, case-sensitive match.
inline int x11_following_count(const char* arg) {
  for (const x11_option* row = x11_option_table; row->text != nullptr; ++row) {
    if (strcmp(row->text, arg) == 0) {
      return row->following;
    }
  }
  return -1;
}

struct x11_scan {
  int end;      // index of the first argument behind the leading run of options
  int missing;  // index of an option that lacks its arguments, or 0
};

// Takes the leading run of table options from argv[1] on, each with its
// following arguments whatever they look like; stops at the first argument
// that is not a table option.
x11_scan scan_x11_options(int argc, char* const* argv);

}  // namespace starter
