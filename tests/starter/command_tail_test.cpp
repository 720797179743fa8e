// Reading and splitting the command tail.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "starter/command_tail.hpp"
#include "tests/starter/blackbox.hpp"

namespace starter {
namespace {

using namespace std::string_literals;

// The runtime path, an empty library path and six stored arguments: 16 + 1 + 3 + 6 + 9 + 9 + 3 + 3
// = 50 bytes. The literal is split after a NUL that a digit follows, since "\014" would be read as
// one octal escape. The s suffix keeps the embedded NULs.
const std::string game_tail =
    "/usr/bin/velmok\0\0-k\0"
    "14648\0"
    "37387487\0"
    "37390009\0-U\0--\0"s;

// The strings carry no count of their own, so count must be one that split_command_tail accepted
// for this block; a larger one would walk out of it.
std::vector<std::string> stored(const command_tail& parts, std::uint32_t count) {
  std::vector<std::string> args;
  const char* arg = parts.first_stored_arg;
  for (std::uint32_t i = 0; i < count; ++i, arg = next_stored_arg(arg)) {
    args.emplace_back(arg);
  }
  return args;
}

TEST(SplitCommandTail, GivesRuntimeLibraryAndStoredArguments) {
  ASSERT_EQ(game_tail.size(), 50u);
  command_tail parts;
  ASSERT_TRUE(split_command_tail(game_tail.data(), game_tail.size(), 6, &parts));
  EXPECT_STREQ(parts.runtime_path, "/usr/bin/velmok");
  EXPECT_STREQ(parts.library_path, "");
  EXPECT_EQ(stored(parts, 6),
            (std::vector<std::string>{"-k", "14648", "37387487", "37390009", "-U", "--"}));

  // Behind "lib" and its NUL, the lone NUL is the first stored argument, an empty one, and "x" is
  // the second.
  std::string with_lib = "rt\0lib\0\0x\0"s;
  ASSERT_TRUE(split_command_tail(with_lib.data(), with_lib.size(), 2, &parts));
  EXPECT_STREQ(parts.runtime_path, "rt");
  EXPECT_STREQ(parts.library_path, "lib");
  EXPECT_EQ(stored(parts, 2), (std::vector<std::string>{"", "x"}));
}

TEST(SplitCommandTail, RefusesATailThatDoesNotHoldItsStrings) {
  struct short_case {
    std::string name;
    std::string block;
    std::uint32_t count;
    bool holds;
  };
  // Both paths and all counted arguments need their NUL inside the block. With count 0, "rt\0"
  // still fails for want of a second path, while "rt\0\0" passes with an empty one. Surplus bytes
  // are accepted here.
  const std::vector<short_case> cases = {
      {"exactly enough", game_tail, 6, true},
      {"fewer stored arguments than counted", game_tail, 7, false},
      {"count far beyond the block", game_tail, 0xffffffff, false},
      {"last string without its NUL", game_tail.substr(0, 49), 6, false},
      {"bytes behind the last string are not read", game_tail + "junk", 6, true},
      {"no library path", "rt\0"s, 0, false},
      {"two paths, nothing stored", "rt\0\0"s, 0, true},
      {"empty block", "", 0, false},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the block's bytes on the heap, so an over-read shows in an
    // address-sanitized build.
    std::vector<char> block(c.block.begin(), c.block.end());
    command_tail parts;
    // In the empty case data() may be null, with a size of 0.
    EXPECT_EQ(split_command_tail(block.data(), block.size(), c.count, &parts), c.holds);
  }
}

TEST(ReadCommandTail, ReadsExactlyTheBytesOrNothing) {
  velm_test::temp_dir dir;
  velm_test::write_text(dir / "file", "0123456789");
  const std::string file = (dir / "file").string();

  char* block = read_command_tail(file.c_str(), 3, 4);
  ASSERT_NE(block, nullptr);
  // Compared by explicit length, so the test does not rely on a NUL behind the four bytes.
  EXPECT_EQ(std::string(block, 4), "3456");
  EXPECT_NE(read_command_tail(file.c_str(), 0, 10), nullptr);
  // Offset 10 is the end of the file. Reading nothing there succeeds, so a null result is kept for
  // failures.
  EXPECT_NE(read_command_tail(file.c_str(), 10, 0), nullptr);

  // Only two bytes, "89", remain from offset 8.
  EXPECT_EQ(read_command_tail(file.c_str(), 8, 3), nullptr) << "short read";
  EXPECT_EQ(read_command_tail(file.c_str(), -1, 3), nullptr) << "negative offset";
  EXPECT_EQ(read_command_tail(file.c_str(), 0, -1), nullptr) << "negative size";
  EXPECT_EQ(read_command_tail((dir / "missing").c_str(), 0, 1), nullptr);
  // Linux lets a folder be opened for reading, so a successful open alone does not prove there are
  // bytes to read.
  EXPECT_EQ(read_command_tail(dir.path().c_str(), 0, 1), nullptr) << "a folder";
}

}  // namespace
}  // namespace starter
