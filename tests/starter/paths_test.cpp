// Path joining and resolving, and the decimal text of offsets.
#include <string>

#include <gtest/gtest.h>

#include "starter/decimal.hpp"
#include "starter/paths.hpp"

namespace starter {
namespace {

// Checks the helpers that build paths and decimal arguments, by comparing their results with
// expected texts. EXPECT_STREQ compares the characters, while EXPECT_EQ on two char pointers
// demands the very pointer that was passed in, which is how the tests tell an unchanged path from
// an equal copy. The tests share no state and can run in any order.
TEST(JoinPath, UsesTheFirstNBytesAndOneSlash) {
  struct join_case {
    const char* prefix;
    std::size_t n;
    const char* name;
    const char* joined;
  };
  // The prefix need not end after n bytes: 14 takes "/usr/local/bin" out of the longer text and
  // stops before the colon. With 7 of "/opt/g/game" the part taken is "/opt/g/", which already
  // ends in a slash, so none is added.
  const join_case cases[] = {
      {"/home/u", 7, "bin/game", "/home/u/bin/game"},
      {"/", 1, "bin/game", "/bin/game"},                             // no doubled slash
      {"/opt/bin/", 9, "game", "/opt/bin/game"},                     // entry with its own slash
      {"/usr/local/bin:/opt/g", 14, "game", "/usr/local/bin/game"},  // a PATH entry
      {"bin", 3, "game", "bin/game"},
      {"/opt/g/game", 7, "etc", "/opt/g/etc"},
      {"/usr/bin", 8, "", "/usr/bin/"},
  };
  for (const join_case& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_STREQ(join_path(c.prefix, c.n, c.name), c.joined);
  }
}

TEST(Concat, JoinsTwoTexts) {
  EXPECT_STREQ(concat("LD_LIBRARY_PATH=", "/x:/y"), "LD_LIBRARY_PATH=/x:/y");
  EXPECT_STREQ(concat("", ""), "");
}

TEST(ResolveInDirOf, TakesThePathAgainstTheBasesFolder) {
  EXPECT_STREQ(resolve_in_dir_of("etc", "/opt/g/game"), "/opt/g/etc");
  // The ".." stays in the result: the path is joined as text, not normalised.
  EXPECT_STREQ(resolve_in_dir_of("../lib/g/game", "/usr/local/bin/game"),
               "/usr/local/bin/../lib/g/game");
  EXPECT_STREQ(resolve_in_dir_of("etc", "/game"), "/etc");
  EXPECT_STREQ(resolve_in_dir_of("etc", "bin/game"), "bin/etc");
  EXPECT_STREQ(resolve_in_dir_of("etc", "/opt/g/"), "/opt/g/etc");

  // Without a folder part the path itself comes back, not a copy.
  const char* path = "etc";
  EXPECT_EQ(resolve_in_dir_of(path, "game"), path);
  EXPECT_EQ(resolve_in_dir_of(path, ""), path);
}

TEST(ResolveConfigured, ResolvesOnlyRelativePaths) {
  const char* empty = "";
  const char* absolute = "/usr/bin/velmok";
  // Empty and absolute paths must come back as the same pointer.
  EXPECT_EQ(resolve_configured(empty, "/opt/g/game"), empty);
  EXPECT_EQ(resolve_configured(absolute, "/opt/g/game"), absolute);
  EXPECT_STREQ(resolve_configured("velmok", "/opt/g/game"), "/opt/g/velmok");
  EXPECT_STREQ(resolve_configured("./lib", "/opt/g/game"), "/opt/g/./lib");
  const char* relative = "etc";
  EXPECT_EQ(resolve_configured(relative, "game"), relative);
}

TEST(ToDecimal, GivesPlainDigits) {
  struct decimal_case {
    std::uint32_t value;
    const char* text;
  };
  const decimal_case cases[] = {
      {1, "1"},
      {9, "9"},
      {10, "10"},
      {14648, "14648"},
      {37390009, "37390009"},
      {2147483647, "2147483647"},
      {4294967295u, "4294967295"},
      {0, ""},  // no significant digit
  };
  for (const decimal_case& c : cases) {
    EXPECT_STREQ(to_decimal(c.value), c.text) << c.value;
  }
}

TEST(OffsetArgument, WritesZeroAsZero) {
  // Zero is where the two functions differ: to_decimal(0) is empty, while offset_argument(0) must
  // still give a digit.
  EXPECT_STREQ(offset_argument(0), "0");
  EXPECT_STREQ(offset_argument(100), "100");
  EXPECT_STREQ(offset_argument(37387487), "37387487");
}

}  // namespace
}  // namespace starter
