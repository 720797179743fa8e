// The X11 option table and scan, and the argument vector for the runtime.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "starter/field_layout.hpp"
#include "starter/fields.hpp"
#include "starter/launch_args.hpp"
#include "starter/x11_options.hpp"

namespace starter {
namespace {

using namespace std::string_literals;

// The number is how many arguments follow the option, and -1 means that the text is no X11 option.
// Zero is therefore a match, and callers must not take it for a failure.
TEST(X11OptionTable, MatchesWholeOptionsExactly) {
  const std::vector<std::pair<std::string, int>> rows = {{"-display", 1},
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
                                                         {"-singleInstance", 0}};
  for (const auto& [option, following] : rows) {
    EXPECT_EQ(x11_following_count(option.c_str()), following) << option;
  }
  // The table ends at a null text. Comparing the lengths makes an option added to the table fail
  // here until it gets a row above.
  std::size_t table_rows = 0;
  while (x11_option_table[table_rows].text != nullptr) {
    ++table_rows;
  }
  EXPECT_EQ(table_rows, rows.size());
  // Neither abbreviations nor another case match, and "+" is no general alternative to "-": "+rv"
  // is in the table, "+bg" is not.
  for (const char* other : {"-Display", "display", "-displayx", "-disp", "--display", "", "+bg"}) {
    EXPECT_EQ(x11_following_count(other), -1) << other;
  }
}

// Provides an argument vector in the form main receives: writable strings and a closing null that
// argc does not count. The pointers lead into texts, so texts must not change after construction,
// and a copy of the holder would still point into the original.
struct args_holder {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  explicit args_holder(std::vector<std::string> list) : texts(std::move(list)) {
    // Iterates by reference, because pointers into a loop copy would dangle.
    for (std::string& text : texts) {
      pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char* const* argv() { return pointers.data(); }
};

// end is the index of the first argument that is not taken, and missing is the index of an option
// that lacks its argument. Zero can mean that none is missing, since index 0 is the program's
// name.
TEST(ScanX11Options, TakesOnlyTheLeadingRun) {
  struct scan_case {
    std::vector<std::string> argv;
    int end;
    int missing;
  };
  // In the first case "-display" takes ":0" and moves the scan from 1 to 3, "-iconic" moves it to
  // 4, and "file" stops it. In the last, "-rv" is taken, then "-name" at index 2 has nothing
  // behind it, so end and missing are both 2.
  const std::vector<scan_case> cases = {
      {{"g", "-display", ":0", "-iconic", "file"}, 4, 0},
      {{"g", "file", "-display", ":0"}, 1, 0},
      {{"g", "-xrm", "-display", "x"}, 3, 0},  // an option's argument, whatever it looks like
      {{"g"}, 1, 0},
      {{"g", "-iconic"}, 2, 0},
      {{"g", "-title"}, 1, 1},
      {{"g", "-rv", "-name"}, 2, 2},
  };
  for (const scan_case& c : cases) {
    args_holder args(c.argv);
    x11_scan scan = scan_x11_options(args.argc(), args.argv());
    EXPECT_EQ(scan.end, c.end) << c.argv.size();
    EXPECT_EQ(scan.missing, c.missing) << c.argv.size();
  }
}

// Puts the area straight behind the marker text, which relies on that text being
// collects_marker_size bytes long.
std::vector<char> collects_with(const std::string& area) {
  std::vector<char> block(collects_block_size, '\0');
  std::string content = VELM_COLLECTS_MARKER + area;
  std::copy(content.begin(), content.end(), block.begin());
  return block;
}

// Six strings, starting at the first stored argument, as first_stored_arg points into a command
// tail; the two paths are not part of it.
const std::string stored_block =
    "-k\0"
    "14648\0"
    "37387487\0"
    "37390009\0-U\0--\0"s;

struct plan_case {
  std::string name;
  std::vector<std::string> argv;
  bool x11;
  std::string collects_area;
  std::string config_dir;
  effective_offsets offsets;
  std::vector<std::string> expected;
};

TEST(BuildLaunchArgs, PutsEachPartInItsPlace) {
  // These equal the texts in stored_block, so the expected arguments are the same as the stored
  // ones.
  const effective_offsets unchanged{14648, 37387487, 37390009, 37390059, false};
  // The image, startup and tail end are each 352 higher than above, for example 14648 + 352 =
  // 15000. The tail offset is 0 instead, and the flag is true, so the three texts behind "-k" must
  // come from these numbers.
  const effective_offsets moved{15000, 37387839, 0, 37390411, true};
  // The expected order is argument zero, any X11 options taken, "-X" with the first collects
  // directory, "-S" with each further one, "-G" with the configuration directory, the stored
  // arguments, and then the user's remaining ones. Relative directories are joined to the folder
  // of argument zero, so "c" becomes "/opt/g/c". Absolute ones stay as they are, and an empty
  // first collects directory stays an empty argument.
  const std::vector<plan_case> cases = {
      {"the game's",
       {"/opt/g/game", "a", "b"},
       false,
       "\0\0"s,
       "etc",
       unchanged,
       {"/opt/g/game", "-X", "", "-G", "/opt/g/etc", "-k", "14648", "37387487", "37390009", "-U",
        "--", "a", "b"}},
      {"X11 options first",
       {"/opt/g/game", "-display", ":0", "-iconic", "file"},
       true,
       "\0\0"s,
       "etc",
       unchanged,
       {"/opt/g/game", "-display", ":0", "-iconic", "-X", "", "-G", "/opt/g/etc", "-k", "14648",
        "37387487", "37390009", "-U", "--", "file"}},
      {"X11 options not passed through",
       {"/opt/g/game", "-display", ":0"},
       false,
       "\0\0"s,
       "etc",
       unchanged,
       {"/opt/g/game", "-X", "", "-G", "/opt/g/etc", "-k", "14648", "37387487", "37390009", "-U",
        "--", "-display", ":0"}},
      {"collects directories, absolute configuration directory",
       {"/opt/g/game"},
       false,
       "c\0/abs\0d\0\0"s,
       "/etc/g",
       unchanged,
       {"/opt/g/game", "-X", "/opt/g/c", "-S", "/abs", "-S", "/opt/g/d", "-G", "/etc/g", "-k",
        "14648", "37387487", "37390009", "-U", "--"}},
      {"rewritten offsets, zero as \"0\"",
       {"game"},
       false,
       "\0\0"s,
       "",
       moved,
       {"game", "-X", "", "-G", "", "-k", "15000", "37387839", "0", "-U", "--"}},
  };
  for (const plan_case& c : cases) {
    SCOPED_TRACE(c.name);
    args_holder args(c.argv);
    std::vector<char> collects = collects_with(c.collects_area);
    // The plan is filled with raw pointers into c, args and collects, so all three must outlive
    // its use. The 6 must match the number of strings in stored_block.
    launch_plan plan{c.argv[0].c_str(), args.argc(),          args.argv(),         c.x11,
                     collects.data(),   c.config_dir.c_str(), stored_block.data(), 6,
                     c.offsets};
    launch_args built = build_launch_args(plan);
    ASSERT_NE(built.args, nullptr);
    std::vector<std::string> got;
    // Only a null pointer ends the vector; the empty text behind "-X" is an ordinary argument.
    for (std::size_t i = 0; built.args[i] != nullptr; ++i) {
      got.emplace_back(built.args[i]);
    }
    EXPECT_EQ(got, c.expected);
    // argc + stored + 2 per collects directory + 3, the terminator included.
    std::size_t dirs = count_collects_dirs(collects.data());
    EXPECT_EQ(built.count, got.size() + 1);
    // For the first case this is 3 + 6 + 2 * 1 + 3 = 14: thirteen arguments and the null. The last
    // 3 stands for "-G", its directory and the terminator. Passing X11 options through only moves
    // them, so the sum is the same.
    EXPECT_EQ(built.count, c.argv.size() + 6 + 2 * dirs + 3);
  }
}

TEST(BuildLaunchArgs, ReportsTheOptionThatLacksItsArgument) {
  // "-iconic" takes no argument, so the scan goes on to "-title" at index 2, which has nothing
  // behind it.
  args_holder args({"g", "-iconic", "-title"});
  std::vector<char> collects = collects_with("\0\0"s);
  launch_plan plan{"g",
                   args.argc(),
                   args.argv(),
                   true,
                   collects.data(),
                   "",
                   stored_block.data(),
                   6,
                   effective_offsets{1, 2, 3, 4, false}};
  launch_args built = build_launch_args(plan);
  // A null vector is the sign of failure, so a caller must test args before it reads any of them;
  // missing_option then gives the index in the user's argv.
  EXPECT_EQ(built.args, nullptr);
  EXPECT_EQ(built.missing_option, 2);
}

}  // namespace
}  // namespace starter
