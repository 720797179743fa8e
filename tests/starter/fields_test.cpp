// Reading the field blocks: the StarterConfig fields and the collects list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "starter/field_layout.hpp"
#include "starter/fields.hpp"

namespace starter {
namespace {

// Field i occupies four bytes from 8 + 4 * i, so the startup offset, field 1, lies in bytes 12 to
// 15. Fields left out read as zero. The state byte is written after the marker, so the argument
// decides it.
std::vector<unsigned char> config_block(char state, const std::vector<std::uint32_t>& fields) {
  std::vector<unsigned char> block(config_block_size, 0);
  std::string head = VELM_CONFIG_MARKER;
  std::copy(head.begin(), head.end(), block.begin());
  block[config_state_at] = static_cast<unsigned char>(state);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      block[8 + 4 * i + b] = static_cast<unsigned char>(fields[i] >> (8 * b));
    }
  }
  return block;
}

TEST(StarterConfig, StateByteDecidesWhetherConfigured) {
  // The temporary block lives until the end of the full expression, so its data() stays valid
  // during the call. A NUL state counts as configured, as '!' does.
  EXPECT_FALSE(is_configured(config_block('[', {}).data()));
  EXPECT_TRUE(is_configured(config_block('!', {}).data()));
  EXPECT_TRUE(is_configured(config_block('\0', {}).data()));
}

TEST(StarterConfig, FieldsAreLittleEndian32Bit) {
  // The game's values, then values that only a signed or unsigned reading
  // of the right width gets right.
  starter_config game =
      read_starter_config(config_block('!', {14648, 37387487, 37390009, 37390059, 6, 0}).data());
  EXPECT_EQ(game.image_offset, 14648);
  EXPECT_EQ(game.startup_offset, 37387487);
  EXPECT_EQ(game.tail_offset, 37390009);
  // The two tail offsets are 37390059 - 37390009 = 50 bytes apart.
  EXPECT_EQ(game.tail_end, 37390059);
  EXPECT_EQ(game.stored_arg_count, 6u);
  EXPECT_EQ(game.x11_passthrough, 0);

  // The four different bytes of 0x01020304 expose a wrong byte order. The offsets are signed, so
  // 0xffffffff reads as -1, while the argument count stays unsigned. The passthrough value 2 is
  // kept, not reduced to 1.
  starter_config edge = read_starter_config(
      config_block('!', {0xffffffff, 0x80000000, 0x01020304, 0x7fffffff, 0xfffffffe, 2}).data());
  EXPECT_EQ(edge.image_offset, -1);
  EXPECT_EQ(edge.startup_offset, INT32_MIN);
  EXPECT_EQ(edge.tail_offset, 0x01020304);
  EXPECT_EQ(edge.tail_end, INT32_MAX);
  EXPECT_EQ(edge.stored_arg_count, 0xfffffffeu);
  EXPECT_EQ(edge.x11_passthrough, 2);
}

// The area may be up to collects_area_size long; the byte behind it then stays NUL and closes the
// block.
std::vector<char> collects_block_with(const std::string& area) {
  std::vector<char> block(collects_block_size, '\0');
  std::string marker = VELM_COLLECTS_MARKER;
  std::copy(marker.begin(), marker.end(), block.begin());
  std::copy(area.begin(), area.end(), block.begin() + static_cast<long>(collects_marker_size));
  return block;
}

// Follows the list the way a caller would, and checks count_collects_dirs against the number of
// steps. It copies each directory as a C string, so it needs a block that is closed by a NUL.
std::vector<std::string> walk(const std::vector<char>& block) {
  std::vector<std::string> dirs;
  for (const char* dir = first_collects_dir(block.data()); dir != nullptr;
       dir = next_collects_dir(block.data(), dir)) {
    dirs.emplace_back(dir);
  }
  EXPECT_EQ(count_collects_dirs(block.data()), dirs.size());
  return dirs;
}

TEST(CollectsDirs, FirstIsAlwaysTakenTheListEndsAtAnEmptyOne) {
  using namespace std::string_literals;
  struct walk_case {
    std::string name;
    std::string area;
    std::vector<std::string> dirs;
  };
  // An empty string ends the list only from the second place on: "\0b\0\0" gives "" and "b", but
  // "a\0\0b\0\0" gives just "a". In the last case the strings take (size - 3) + 3 bytes, which
  // leaves no room in the area for an ending empty one, so the area's end must stop the walk.
  const std::vector<walk_case> cases = {
      {"the game's: one empty directory", "\0\0"s, {""}},
      {"one", "lib\0\0"s, {"lib"}},
      {"three", "a\0/b\0c\0\0"s, {"a", "/b", "c"}},
      {"empty first, then more", "\0b\0\0"s, {"", "b"}},
      {"nothing read behind the ending empty one", "a\0\0b\0\0"s, {"a"}},
      {"first fills the area",
       std::string(collects_area_size, 'x'),
       {std::string(collects_area_size, 'x')}},
      {"last one ends at the area's end",
       std::string(collects_area_size - 3, 'x') + "\0y\0"s,
       {std::string(collects_area_size - 3, 'x'), "y"}},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(collects_block_with(c.area)), c.dirs);
  }
}

// The launch refuses a block whose closing NUL is gone; the walk itself
// still never reads past the block (an address-sanitized build checks that,
// the block being a heap buffer of exactly its size).
TEST(CollectsDirs, WalkNeverLeavesTheBlock) {
  std::vector<char> block = collects_block_with(std::string(collects_area_size, 'x'));
  block.back() = 'y';
  EXPECT_FALSE(field_block_closed(block.data(), block.size()));
  // Counted rather than collected with walk, whose string copies would read on past a block that
  // has no closing NUL.
  EXPECT_EQ(count_collects_dirs(block.data()), 1u);

  // The second directory starts at 'w' and has no NUL. It still counts, and the search for its end
  // must stop with the block.
  block = collects_block_with(std::string(collects_area_size - 2, 'x') + '\0' + 'w');
  block.back() = 'y';
  EXPECT_EQ(count_collects_dirs(block.data()), 2u);
}

TEST(ConfigDir, IsTheFirstStringOfTheValueArea) {
  std::vector<char> block(config_dir_block_size, '\0');
  std::string content = std::string(VELM_CONFIG_DIR_MARKER) + "etc" + '\0' + "leftover***";
  std::copy(content.begin(), content.end(), block.begin());
  // Bytes behind the first NUL belong to no value, and they do not keep the block from counting as
  // closed.
  EXPECT_STREQ(config_dir(block.data()), "etc");
  EXPECT_TRUE(field_block_closed(block.data(), block.size()));
}

}  // namespace
}  // namespace starter
