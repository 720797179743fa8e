// velmok's command line, parsed without running anything.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/command_line.hpp"
#include "starter/x11_options.hpp"

using namespace velmok;

namespace {

// The outcome of one parse, kept whole so that a test can read the options after the call that
// made them has returned.
struct Parsed {
  bool ok;
  std::string why;
  command_options options;  // points into `args`
  std::vector<std::string> program_args;
  // Shared rather than held by value: a copied Parsed then refers to the same strings, so the char
  // pointers in `options` stay valid for as long as one copy lives.
  std::shared_ptr<std::vector<std::string>> args;
};

// Lays out an argv as main would get it, with a null after the last argument that the count leaves
// out. The program's arguments are collected only on success; a failed parse leaves `program_args`
// empty.
Parsed parse(std::vector<std::string> given) {
  Parsed p;
  p.args = std::make_shared<std::vector<std::string>>(std::move(given));
  std::vector<std::string>& args = *p.args;
  std::vector<char*> argv;
  // The pointers are taken once the strings are in their final place. Adding a string after this
  // could move them and leave argv dangling.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  image_error err;
  p.ok = parse_command_line(int(args.size()), argv.data(), p.options, err);
  p.why = err.text;
  // When nothing follows, first_program_arg equals the argument count, as with 5 for "game -k 1 2
  // 3", and the loop adds nothing.
  if (p.ok)
    for (int i = p.options.first_program_arg; i < int(args.size()); ++i)
      p.program_args.push_back(args[size_t(i)]);
  return p;
}

}  // namespace

TEST(CommandLine, TakesWhatTheStarterPasses) {
  Parsed p = parse({"/opt/g/game", "-X", "", "-G", "/opt/g/etc", "-k", "14648", "37387487",
                    "37390009", "-U", "--", "a", "b"});
  ASSERT_TRUE(p.ok) << p.why;
  EXPECT_STREQ(p.options.image_file, "/opt/g/game");
  EXPECT_TRUE(p.options.module_dirs.empty());  // the empty collects directory is skipped
  EXPECT_STREQ(p.options.config_dir, "/opt/g/etc");
  EXPECT_EQ(p.options.image_offset, 14648u);
  EXPECT_EQ(p.options.startup_offset, 37387487u);
  EXPECT_EQ(p.options.tail_offset, 37390009u);
  EXPECT_TRUE(p.options.no_user_modules);
  EXPECT_EQ(p.options.display, nullptr);
  EXPECT_EQ(p.program_args, (std::vector<std::string>{"a", "b"}));
}

TEST(CommandLine, LeadingX11OptionsAndDirectoriesInOrder) {
  // The first "-k" is the value of -title, so it must not be read as the offsets; those come later
  // as three zeros. After the first "--" even "-display", a second "--" and "--help" belong to the
  // program.
  Parsed p = parse({"game", "-display", ":7", "-iconic", "-title",   "-k", "-xrm",  "*x: y", "+rv",
                    "-X",   "/m1",      "-S", "/m2",     "-S",       "",   "-S",    "/m3",   "-k",
                    "0",    "0",        "0",  "--",      "-display", "--", "--help"});
  ASSERT_TRUE(p.ok) << p.why;
  EXPECT_STREQ(p.options.display, ":7");
  ASSERT_EQ(p.options.module_dirs.size(), 3u);
  EXPECT_STREQ(p.options.module_dirs[0], "/m1");
  EXPECT_STREQ(p.options.module_dirs[1], "/m2");
  EXPECT_STREQ(p.options.module_dirs[2], "/m3");
  EXPECT_FALSE(p.options.no_user_modules);
  EXPECT_FALSE(p.options.help);
  EXPECT_EQ(p.program_args, (std::vector<std::string>{"-display", "--", "--help"}));
}

TEST(CommandLine, WithoutDoubleDashThereAreNoProgramArguments) {
  Parsed p = parse({"game", "-k", "1", "2", "3"});
  ASSERT_TRUE(p.ok) << p.why;
  EXPECT_EQ(p.options.first_program_arg, 5);
  EXPECT_TRUE(p.program_args.empty());
  // Only `help` is looked at here, since neither line gives the -k offsets. In the second, --help
  // comes before the unknown -Z and must still be seen.
  EXPECT_TRUE(parse({"game", "--help"}).options.help);
  EXPECT_TRUE(parse({"game", "-X", "d", "--help", "-Z"}).options.help);
}

// The largest offset accepted is 2^63 - 1. The case one above it is refused, and so is 2^64, which
// would wrap to 0 in a uint64_t.
TEST(CommandLine, OffsetsAreDecimalAndBounded) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"9223372036854775807", true, 9223372036854775807u},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"12x", false, 0},
  };
  for (const Case& c : cases) {
    // No case expects 99, so a call that reports success without storing a value is caught.
    uint64_t v = 99;
    EXPECT_EQ(parse_offset(c.text, v), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(CommandLine, FaultsAreExplained) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is a part of the full text, found by substring search. In the first row there are
  // no arguments at all, so argv holds nothing but its null.
  const Case cases[] = {
      {{}, "no argument zero"},
      {{"game"}, "missing -k IMAGE STARTUP TAIL"},
      {{"game", "-X", "d", "--", "-k", "1", "2", "3"}, "missing -k IMAGE STARTUP TAIL"},
      {{"game", "-k", "1", "2"}, "-k needs three offsets"},
      {{"game", "-k", "1", "x", "3"}, "offset STARTUP 'x' is not a decimal number"},
      {{"game", "-k", "1", "2", "99999999999999999999"}, "offset TAIL '99999999999999999999'"},
      {{"game", "-k", "1", "2", "-3"}, "offset TAIL '-3'"},
      {{"game", "-k", "1", "2", "3", "-k", "1", "2", "3"}, "-k is given twice"},
      {{"game", "-G", "a", "-G", "b", "-k", "1", "2", "3"}, "-G is given twice"},
      {{"game", "-k", "1", "2", "3", "-X"}, "missing a directory after -X"},
      {{"game", "-k", "1", "2", "3", "-S"}, "missing a directory after -S"},
      {{"game", "-k", "1", "2", "3", "-G"}, "missing a directory after -G"},
      {{"game", "-k", "1", "2", "3", "-Z"}, "unknown option '-Z'"},
      {{"game", "-k", "1", "2", "3", "-iconic"},
       "unknown option '-iconic'"},  // X11 options only lead
      {{"game", "-k", "1", "2", "3", "file"}, "unexpected argument 'file' before '--'"},
      {{"game", "-iconic", "-title"}, "missing an argument for -title"},
      {{"game", "-display"}, "missing an argument for -display"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += " '" + a + "'";
    EXPECT_FALSE(p.ok) << shown;
    EXPECT_NE(p.why.find(c.message), std::string::npos) << shown << " gave: " << p.why;
  }
}

TEST(CommandLine, KnowsTheNineteenX11Options) {
  int count = 0;
  for (const starter::x11_option* o = starter::x11_option_table; o->text != nullptr; ++o) {
    ++count;
    std::vector<std::string> args = {"game", o->text};
    for (int i = 0; i < o->following; ++i) args.push_back("v");
    args.insert(args.end(), {"-k", "1", "2", "3"});
    Parsed p = parse(args);
    EXPECT_TRUE(p.ok) << o->text << ": " << p.why;
    // Taking too few arguments would leave a "v" where an option is due, and taking too many would
    // swallow "-k"; either way the offset would not come out as 1.
    EXPECT_EQ(p.options.image_offset, 1u) << o->text;  // its arguments were taken, no more
  }
  // Pins the table's length, so adding or dropping an option has to be matched here.
  EXPECT_EQ(count, 19);
}
