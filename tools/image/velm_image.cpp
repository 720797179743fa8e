// velm-image: builds the two regions of a program image, the module
// declarations and the start-up forms, from module files. velm-pack later
// puts them into the executable.

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "platform/files/files.hpp"
#include "runtime/elf_module.hpp"
#include "runtime/image_writer.hpp"
#include "runtime/program_image.hpp"

namespace {

// These values follow the sysexits.h convention and are also spelled out in the usage text, so
// both places have to change together.
enum exit_status : int {
  status_usage = 64,
  status_bad_module = 65,
  status_no_input = 66,
  status_system = 71,
  status_cannot_write = 73,
};

const char usage[] =
    "usage: velm-image --module NAME=FILE [--module NAME=FILE | --extern NAME]...\n"
    "                  --main NAME --entry SYMBOL --declarations OUT --startup OUT\n"
    "\n"
    "Builds the module declarations region and the start-up forms region of a program image.\n"
    "\n"
    "  --module NAME=FILE   embed the shared object FILE as module NAME\n"
    "  --extern NAME        declare module NAME without embedding it; velmok looks for it\n"
    "                       in its module directories (-X, -S) as NAME.so or libNAME.so\n"
    "  --main NAME          the module that defines the entry function\n"
    "  --entry SYMBOL       the entry function, extern \"C\" int SYMBOL(int argc, char** argv)\n"
    "  --declarations OUT   where to write the module declarations region\n"
    "  --startup OUT        where to write the start-up forms region\n"
    "  --help               show this text\n"
    "\n"
    "Modules are loaded in the order of the --module and --extern options. Names are letters,\n"
    "digits, '_' and '-', at most 31 bytes. The outputs are checked with velmok's own reader,\n"
    "written beside their final names and then renamed; on any fault nothing is written.\n"
    "\n"
    "Exit status: 0 done, 64 bad command line, 65 a module or the result is not acceptable,\n"
    "66 an input file cannot be read (it must be a regular file), 71 out of memory,\n"
    "73 an output cannot be written.\n";

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it on a function definition.
int fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hands the status back so that callers can report and leave in one statement. The message is
// formatted into a fixed buffer, which cuts it at 1023 characters and needs no allocation of its
// own, even when memory has run out.
int fail(int status, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "velm-image: %s\n", line);
  return status;
}

// modules and files run in parallel: files[i] is the path for modules[i]. add_module is the place
// that extends them, and read_modules relies on the matching indexes.
struct image_request {
  std::vector<velmok::module_input> modules;
  std::vector<std::string> files;  // per module, empty when external
  std::string main_module;
  std::string entry;
  std::string declarations_out;
  std::string startup_out;
};

// Makes all its checks before touching the request, then appends to both vectors, so a refused
// module leaves their indexes aligned. The bytes stay empty here; read_modules fills them for
// embedded modules.
int add_module(image_request& r, const std::string& name, const std::string& file, bool external) {
  if (!velmok::valid_module_name(name.data(), name.size()))
    return fail(status_usage,
                "invalid module name '%s' (letters, digits, '_', '-'; at most %zu bytes)",
                name.c_str(), velmok::max_module_name);
  for (const velmok::module_input& m : r.modules)
    if (m.name == name) return fail(status_usage, "module '%s' is given twice", name.c_str());
  if (r.modules.size() >= velmok::max_modules)
    return fail(status_usage, "more than %u modules", velmok::max_modules);
  velmok::module_input m;
  m.name = name;
  m.external = external;
  r.modules.push_back(std::move(m));
  r.files.push_back(file);
  return 0;
}

// Reads the value behind the option at argv[i] and moves i past both, but only on success, so the
// error messages still name the option. With once, a value that is already non-empty counts as a
// repetition; this works because empty values are refused.
int take_value(int argc, char** argv, int& i, std::string& value, bool once) {
  if (i + 1 >= argc) return fail(status_usage, "%s needs a value", argv[i]);
  if (once && !value.empty()) return fail(status_usage, "%s is given twice", argv[i]);
  value = argv[i + 1];
  if (value.empty()) return fail(status_usage, "%s needs a non-empty value", argv[i]);
  i += 2;
  return 0;
}

int parse(int argc, char** argv, image_request& r, bool& help) {
  // There is no increment here: take_value advances i by 2, and the other branches return. A new
  // option without a value would have to advance i itself.
  for (int i = 1; i < argc;) {
    std::string opt = argv[i];
    std::string value;
    int status = 0;
    if (opt == "--help") {
      // Leaves at once, so --help works without the required options, though a fault in an earlier
      // argument is still reported first.
      help = true;
      return 0;
    } else if (opt == "--module") {
      if ((status = take_value(argc, argv, i, value, false)) != 0) return status;
      // Splits at the first '=', so "a=b=c" gives the module a and the file "b=c". A missing file
      // part is refused here, while the name is left to add_module.
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq + 1 == value.size())
        return fail(status_usage, "--module wants NAME=FILE, not '%s'", value.c_str());
      status = add_module(r, value.substr(0, eq), value.substr(eq + 1), false);
    } else if (opt == "--extern") {
      if ((status = take_value(argc, argv, i, value, false)) != 0) return status;
      status = add_module(r, value, std::string(), true);
    } else if (opt == "--main") {
      status = take_value(argc, argv, i, r.main_module, true);
    } else if (opt == "--entry") {
      status = take_value(argc, argv, i, r.entry, true);
    } else if (opt == "--declarations") {
      status = take_value(argc, argv, i, r.declarations_out, true);
    } else if (opt == "--startup") {
      status = take_value(argc, argv, i, r.startup_out, true);
    } else {
      return fail(status_usage, "unknown argument '%s' (see velm-image --help)", argv[i]);
    }
    // One check for all the branches above, which only store their result in status.
    if (status != 0) return status;
  }
  if (r.modules.empty()) return fail(status_usage, "no --module given");
  if (r.main_module.empty()) return fail(status_usage, "no --main given");
  if (r.entry.empty()) return fail(status_usage, "no --entry given");
  if (r.declarations_out.empty() || r.startup_out.empty())
    return fail(status_usage, "both --declarations and --startup are needed");
  if (r.declarations_out == r.startup_out)
    return fail(status_usage, "--declarations and --startup name the same file");
  if (!velmok::valid_entry_symbol(r.entry.data(), r.entry.size()))
    return fail(status_usage, "invalid entry symbol '%s' (a C identifier of at most %zu bytes)",
                r.entry.c_str(), velmok::max_entry_symbol);
  return 0;
}

// A module file is a regular file (a FIFO or a device could block or never
// end) no larger than a whole image may be.
int read_file(const std::string& path, std::vector<uint8_t>& bytes) {
  const files::input in = files::open_regular(path, velmok::max_image_size);
  // A failed open has two forms: a system error, whose number was kept in the result, and a
  // refusal of the file itself, such as its kind or size, which files::describe puts into words.
  if (in.fd < 0) {
    if (in.refused == files::input::problem::system)
      return fail(status_no_input, "cannot open %s: %s", path.c_str(),
                  std::strerror(in.system_error));
    return fail(status_no_input, "%s", files::describe(in, path, velmok::max_image_size).c_str());
  }
  bytes.resize(size_t(in.size));
  const bool read = files::read_exact(in.fd, bytes.data(), bytes.size(), 0);
  // close may change errno, so the reason for a failed read is saved before the descriptor is
  // closed.
  const int e = errno;
  close(in.fd);
  if (!read) return fail(status_no_input, "cannot read %s: %s", path.c_str(), std::strerror(e));
  return 0;
}

// Loads and checks the embedded modules in command-line order and stops at the first fault.
// External ones are skipped, so their bytes stay empty.
int read_modules(image_request& r) {
  for (size_t i = 0; i < r.modules.size(); ++i) {
    velmok::module_input& m = r.modules[i];
    if (m.external) continue;
    int status = read_file(r.files[i], m.bytes);
    if (status != 0) return status;
    velmok::image_error why;
    if (!velmok::elf_check_module(m.bytes.data(), m.bytes.size(), why))
      return fail(status_bad_module, "module '%s' (%s) %s", m.name.c_str(), r.files[i].c_str(),
                  why.text);
    bool is_main = m.name == r.main_module;
    // The entry function must be defined in the main module itself; any other lookup result is
    // refused. A main module given with --extern never gets here, so its entry symbol is not
    // looked up at this point.
    if (is_main && velmok::elf_find_function(m.bytes.data(), m.bytes.size(), r.entry.c_str()) !=
                       velmok::symbol_lookup::defined)
      return fail(status_bad_module, "main module '%s' (%s) does not define the function '%s'",
                  m.name.c_str(), r.files[i].c_str(), r.entry.c_str());
  }
  return 0;
}

// Writes both files beside their final places, then puts them in place, so a
// reader sees either the old files or the new ones, never a half-written one.
int write_outputs(const image_request& r, const std::vector<uint8_t>& decl,
                  const std::string& forms) {
  try {
    // Both files are written in full before the first commit, so a failed write of either one
    // replaces neither. Errors are caught here, and not in main, to give status 73 instead of 71.
    files::output declarations(r.declarations_out);
    files::output startup(r.startup_out);
    declarations.write(decl.data(), decl.size());
    startup.write(forms);
    declarations.commit();
    startup.commit();
  } catch (const files::error& e) {
    return fail(status_cannot_write, "%s", e.what());
  }
  return 0;
}

int main_checked(int argc, char** argv) {
  image_request r;
  bool help = false;
  int status = parse(argc, argv, r, help);
  if (status != 0) return status;
  if (help) {
    std::fputs(usage, stdout);
    // The help text may still sit in the stdio buffer, so a full disk or closed pipe may only show
    // when the output is finished. Without this check the program could report success for a lost
    // text.
    const std::string problem = files::finish_standard_output();
    if (!problem.empty())
      return fail(status_cannot_write, "cannot write standard output: %s", problem.c_str());
    return 0;
  }
  if ((status = read_modules(r)) != 0) return status;

  // Names are taken in the same order as the declarations, which is the load order the command
  // line promises.
  std::vector<std::string> order;
  for (const velmok::module_input& m : r.modules) order.push_back(m.name);
  std::vector<uint8_t> decl = velmok::build_declarations(r.modules);
  std::string forms = velmok::build_startup_forms(order, r.main_module, r.entry);

  // What velmok would refuse is refused here, with velmok's own words.
  velmok::program_image image;
  velmok::image_error err;
  // The decoded image is not used further; only the verdict counts. This check has to stay ahead
  // of write_outputs, so that a refused result leaves the output files untouched.
  if (!velmok::read_program_image(decl.data(), decl.size(),
                                  reinterpret_cast<const uint8_t*>(forms.data()), forms.size(),
                                  image, err))
    return fail(status_bad_module, "%s", err.text);
  return write_outputs(r, decl, forms);
}

}  // namespace

int main(int argc, char** argv) {
  files::report_broken_pipes();
  try {
    return main_checked(argc, argv);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come first to be reached.
    return fail(status_system, "out of memory");
  } catch (const std::exception& e) {
    return fail(status_system, "%s", e.what());
  }
}
