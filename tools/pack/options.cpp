/*
 * Turns the command line into a pack_options value in one pass from left to right, throwing
 * pack_error at the first argument it cannot use. Flags and special cases are matched by hand;
 * options that just store a string go through the value_options table. The required options are
 * checked after the loop, so they may come in any order, and a request for help returns before
 * that check.
 */
#include "tools/pack/options.hpp"

#include <cstring>

#include "tools/pack/pack_error.hpp"

namespace velm_pack {

// The defaults named in this text are written by hand and must be kept in step with the initial
// values in pack_options.
const char* const usage_text =
    "usage: velm-pack -o OUT --starter FILE --runtime PATH [--lib PATH]\n"
    "                 [--config-dir DIR] [--collects DIR]... [--x11]\n"
    "                 [--section prog|cmdl] [--declarations FILE] [--startup FILE]\n"
    "                 [--type-tag TAG] [-- ARG...]\n"
    "\n"
    "Makes a standalone executable OUT from a copy of the unconfigured Starter FILE:\n"
    "fills in its field blocks and appends the payload section (the module\n"
    "declarations, the start-up forms and the command tail) as its last section.\n"
    "\n"
    "  -o, --output OUT      the executable to write (replaced whole, or left alone)\n"
    "  --starter FILE        the unconfigured Starter (velm-starter)\n"
    "  --runtime PATH        the runtime the Starter starts; a relative PATH is taken\n"
    "                        against the directory the packed executable is in\n"
    "  --lib PATH            a directory added to LD_LIBRARY_PATH (default: none)\n"
    "  --config-dir DIR      the configuration directory passed after -G (default: \"\")\n"
    "  --collects DIR        a collects directory: the first is passed after -X, each\n"
    "                        further one after -S (default: one empty directory)\n"
    "  --x11                 pass leading X11 toolkit options to the runtime first\n"
    "  --section prog|cmdl   prog (default): a \".velmprog\" section whose stored\n"
    "                        arguments begin with -k and the three payload offsets;\n"
    "                        cmdl: a \".velmcmdl\" section storing exactly the ARGs\n"
    "  --declarations FILE   the module declarations (default: empty)\n"
    "  --startup FILE        the start-up forms (default: empty)\n"
    "  --type-tag TAG        the four-character type tag (default: ezi3)\n"
    "  -- ARG...             stored arguments, after the offsets of a prog section\n"
    "  -h, --help            show this text\n";

namespace {

// Pairs an option's spelling with a pointer to the string member it sets, so one loop can serve
// all such options.
struct value_option {
  const char* name;
  std::string pack_options::*field;
};

// Two spellings may share a member, as -o and --output do. A new option that only stores a string
// needs just a row here and its help text; when it is repeated, the last value wins.
const value_option value_options[] = {
    {"-o", &pack_options::output},
    {"--output", &pack_options::output},
    {"--starter", &pack_options::starter},
    {"--runtime", &pack_options::runtime},
    {"--lib", &pack_options::lib},
    {"--config-dir", &pack_options::config_dir},
    {"--declarations", &pack_options::declarations},
    {"--startup", &pack_options::startup},
    {"--type-tag", &pack_options::type_tag},
};

// Moves the caller's index onto the value, and the loop's ++i then steps past it. The value is
// taken as it stands, even if it looks like an option: "--lib --x11" sets lib to "--x11".
const char* value_of(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) {
    throw pack_error(std::string(argv[*i]) + " needs a value");
  }
  return argv[++*i];
}

section_kind parse_section(const std::string& text) {
  if (text == "prog") {
    return section_kind::program;
  }
  if (text == "cmdl") {
    return section_kind::command_line;
  }
  throw pack_error("--section takes prog or cmdl, not \"" + text + "\"");
}

}  // namespace

pack_options parse_pack_options(int argc, char** argv) {
  pack_options options;
  // Records that --runtime was given, whatever its value. An empty runtime therefore passes the
  // final check, while an empty output or Starter counts as missing.
  bool seen_runtime = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      // Everything behind "--" is stored unread, even words that look like options. If "--" comes
      // last, the range is empty and so is the list.
      options.args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      options.help = true;
      return options;
    }
    if (std::strcmp(arg, "--x11") == 0) {
      options.x11 = true;
      continue;
    }
    if (std::strcmp(arg, "--collects") == 0) {
      // Directories add up in the order given, and that order matters: the first is passed
      // differently from the rest.
      options.collects.emplace_back(value_of(argc, argv, &i));
      continue;
    }
    if (std::strcmp(arg, "--section") == 0) {
      options.section = parse_section(value_of(argc, argv, &i));
      continue;
    }
    bool known = false;
    for (const value_option& option : value_options) {
      if (std::strcmp(arg, option.name) == 0) {
        options.*option.field = value_of(argc, argv, &i);
        // Compares member pointers and not the option's name, so another spelling of --runtime in
        // the table would count as well.
        seen_runtime = seen_runtime || option.field == &pack_options::runtime;
        known = true;
        break;
      }
    }
    if (!known) {
      throw pack_error("unknown argument \"" + std::string(arg) +
                       "\" (stored arguments go behind --; see --help)");
    }
  }
  if (options.output.empty()) {
    throw pack_error("no output file given (-o OUT)");
  }
  if (options.starter.empty()) {
    throw pack_error("no Starter given (--starter FILE)");
  }
  if (!seen_runtime) {
    throw pack_error("no runtime given (--runtime PATH)");
  }
  return options;
}

}  // namespace velm_pack
