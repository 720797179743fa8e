/*
 * Turns argv into command_options in one pass from left to right. The leading X11 options go
 * first, then velmok's own options up to "--"; each helper moves the shared index past what it
 * consumed. The first fault ends the parse with a message in err. The strings are not copied: the
 * options hold pointers into argv, which must outlive them.
 */
#include "runtime/command_line.hpp"

#include <cstring>

#include "starter/x11_options.hpp"

namespace velmok {

namespace {

bool is(const char* arg, const char* option) { return std::strcmp(arg, option) == 0; }

// Takes the leading run of X11 options; returns the index after it.
bool take_x11_options(int argc, char** argv, int& i, command_options& options, image_error& err) {
  while (i < argc) {
    // Only -display means anything to velmok (it sets DISPLAY); the others
    // are taken with their arguments and left alone.
    const int following = starter::x11_following_count(argv[i]);
    if (following < 0) break;
    // The option itself sits at i, so argc - i - 1 arguments are left for it; -display as the last
    // argument has none and is refused.
    if (following >= argc - i) return reject(err, "missing an argument for %s", argv[i]);
    if (is(argv[i], "-display")) options.display = argv[i + 1];
    i += 1 + following;
  }
  return true;
}

bool take_offsets(int argc, char** argv, int& i, command_options& options, image_error& err) {
  static const char* const names[3] = {"IMAGE", "STARTUP", "TAIL"};
  uint64_t* const targets[3] = {&options.image_offset, &options.startup_offset,
                                &options.tail_offset};
  for (int k = 0; k < 3; ++k) {
    if (i + 1 + k >= argc) return reject(err, "-k needs three offsets: IMAGE STARTUP TAIL");
    const char* text = argv[i + 1 + k];
    if (!parse_offset(text, *targets[k]))
      return reject(err, "offset %s '%.64s' is not a decimal number up to %lld", names[k], text,
                    static_cast<long long>(INT64_MAX));
  }
  i += 4;
  return true;
}

bool take_directory(int argc, char** argv, int& i, const char*& dir, image_error& err) {
  if (i + 1 >= argc) return reject(err, "missing a directory after %s", argv[i]);
  dir = argv[i + 1];
  i += 2;
  return true;
}

}  // namespace

bool parse_offset(const char* text, uint64_t& value) {
  size_t length = std::strlen(text);
  // Nineteen digits also keep the sum below from wrapping: 9999999999999999999 still fits in 64
  // bits, so the later comparison sees the true value. Leading zeros count towards the length.
  if (length == 0 || length > 19) return false;  // INT64_MAX has 19 digits
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + uint64_t(text[i] - '0');
  }
  if (v > uint64_t(INT64_MAX)) return false;
  value = v;
  return true;
}

bool parse_command_line(int argc, char** argv, command_options& options, image_error& err) {
  options = command_options{};
  if (argc < 1 || argv[0] == nullptr)
    return reject(err, "no argument zero: the image file is unknown");
  options.image_file = argv[0];
  int i = 1;
  if (!take_x11_options(argc, argv, i, options, err)) return false;
  bool have_offsets = false;
  bool have_config = false;
  while (i < argc && !is(argv[i], "--")) {
    const char* arg = argv[i];
    const char* dir = nullptr;
    // Returns before the check for -k, so --help works without offsets.
    if (is(arg, "--help")) {
      options.help = true;
      return true;
    } else if (is(arg, "-X") || is(arg, "-S")) {
      if (!take_directory(argc, argv, i, dir, err)) return false;
      // An empty directory is dropped, but its argument has already been consumed.
      if (dir[0] != '\0') options.module_dirs.push_back(dir);
    } else if (is(arg, "-G")) {
      if (have_config) return reject(err, "-G is given twice");
      if (!take_directory(argc, argv, i, options.config_dir, err)) return false;
      have_config = true;
    } else if (is(arg, "-k")) {
      if (have_offsets) return reject(err, "-k is given twice");
      if (!take_offsets(argc, argv, i, options, err)) return false;
      have_offsets = true;
    } else if (is(arg, "-U")) {
      options.no_user_modules = true;
      ++i;
    } else if (arg[0] == '-') {
      return reject(err, "unknown option '%.64s' (see velmok --help)", arg);
    } else {
      return reject(err, "unexpected argument '%.64s' before '--'", arg);
    }
  }
  if (!have_offsets) return reject(err, "missing -k IMAGE STARTUP TAIL");
  // For "velmok -k 10 20 30 -- a", argc is 7 and "--" is at 5, giving 6. A trailing "--" gives
  // argc, the same as none.
  options.first_program_arg = i < argc ? i + 1 : argc;
  return true;
}

}  // namespace velmok
