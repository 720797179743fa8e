// velmok: the program runtime. The Starter execs it with its own path as
// argument zero; velmok reads the program image out of that file, loads the
// modules it declares from memory and runs the program.

#include <cstdio>
#include <new>
#include <string>

#include "platform/files/files.hpp"
#include "runtime/command_line.hpp"
#include "runtime/module_host.hpp"

namespace {

// Written with fputs and not as a format, so a '%' added here prints as it stands. The text
// restates options and exit statuses that are implemented elsewhere, so a change to either has to
// be made here too.
const char usage[] =
    "usage: velmok [X11 options] [-X DIR] [-S DIR]... [-G DIR] -k IMAGE STARTUP TAIL [-U] [-- "
    "ARG...]\n"
    "\n"
    "Runs the program image held in the file named by argument zero.\n"
    "\n"
    "  -k IMAGE STARTUP TAIL  decimal offsets in that file: the module declarations are the\n"
    "                         bytes [IMAGE, STARTUP), the start-up forms [STARTUP, TAIL)\n"
    "  -X DIR, -S DIR         directories searched, in the order given, for modules the image\n"
    "                         names but does not embed (as NAME.so, then libNAME.so); an empty\n"
    "                         DIR is skipped\n"
    "  -G DIR                 configuration directory; when it exists it is passed to the\n"
    "                         program as VELMOK_CONFIG_DIR, otherwise that variable is removed\n"
    "  -U                     do not search the per-user module directory\n"
    "                         ($XDG_DATA_HOME/velmok/modules or ~/.local/share/velmok/modules),\n"
    "                         which is otherwise searched after the -X and -S directories\n"
    "  --                     the arguments after it go to the program, after argument zero\n"
    "  --help                 show this text\n"
    "\n"
    "X11 options, accepted only in front of all others: -display VALUE sets DISPLAY for the\n"
    "program; -geometry, -bg, -background, -fg, -foreground, -fn, -font, -name,\n"
    "-selectionTimeout, -title, -xnllanguage, -xrm (each with one argument) and -iconic, -rv,\n"
    "-reverse, +rv, -synchronous, -singleInstance are accepted and ignored.\n"
    "\n"
    "Exit status: the program's own, or on velmok's failure (one line 'velmok: ...' on\n"
    "standard error): 64 bad command line, 65 bad offsets or image, 66 image file not\n"
    "readable, 69 a module not found, 70 a module does not load, no entry function or an\n"
    "uncaught exception, 71 a system call or memory failure.\n";

}  // namespace

// Parses the command line, then either prints the help or hands over to run_image; the value
// returned on each path is the process's exit status.
int main(int argc, char** argv) {
  try {
    velmok::command_options options;
    velmok::image_error err;
    // The message goes through "%s", so a '%' in it is never taken as a conversion.
    if (!velmok::parse_command_line(argc, argv, options, err))
      return velmok::fail(velmok::status_usage, "%s", err.text);
    if (options.help) {
      // By default SIGPIPE ends a process that writes to a pipe without a reader, so this call
      // stands before the first write.
      files::report_broken_pipes();
      std::fputs(usage, stdout);
      // Standard output is buffered: fputs can succeed although the bytes never reach a full disk.
      // Its result is therefore ignored and the outcome taken from here, where an empty string
      // means success.
      const std::string problem = files::finish_standard_output();
      if (!problem.empty())
        return velmok::fail(velmok::status_system, "cannot write standard output: %s",
                            problem.c_str());
      return 0;
    }
    return velmok::run_image(options, argc, argv);
  } catch (const std::bad_alloc&) {
    // Takes a failed allocation from parsing, help or run_image alike; the message is a literal,
    // so no string has to be built for it.
    return velmok::fail(velmok::status_system, "out of memory");
  }
}
