/*
 * Turns colour names into RGB values by a binary search in a fixed table. find_colour brings a
 * name to the table's spelling and returns empty for an unknown one; colour_named wraps it and
 * throws instead. The search depends on the table's order, which is checked while compiling.
 */
#include "platform/imagekit/colour.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "platform/imagekit/error.hpp"

namespace imagekit {

namespace {

struct entry {
  std::string_view name;
  colour value;
};

// Sorted by name. Values follow the classic X11 table ("green" is 0 255 0)
// except "brown", which is this table's own 132 60 36.
constexpr std::array<entry, 52> table{{
    {"aqua", {0, 255, 255}},
    {"beige", {245, 245, 220}},
    {"black", {0, 0, 0}},
    {"blue", {0, 0, 255}},
    {"brown", {132, 60, 36}},
    {"chocolate", {210, 105, 30}},
    {"coral", {255, 127, 80}},
    {"cornflowerblue", {100, 149, 237}},
    {"crimson", {220, 20, 60}},
    {"cyan", {0, 255, 255}},
    {"darkblue", {0, 0, 139}},
    {"darkgray", {169, 169, 169}},
    {"darkgreen", {0, 100, 0}},
    {"darkorange", {255, 140, 0}},
    {"darkred", {139, 0, 0}},
    {"darkslateblue", {72, 61, 139}},
    {"darkslategray", {47, 79, 79}},
    {"darkslategrey", {47, 79, 79}},
    {"deepskyblue", {0, 191, 255}},
    {"dimgray", {105, 105, 105}},
    {"firebrick", {178, 34, 34}},
    {"forestgreen", {34, 139, 34}},
    {"gold", {255, 215, 0}},
    {"goldenrod", {218, 165, 32}},
    {"gray", {190, 190, 190}},
    {"green", {0, 255, 0}},
    {"grey", {190, 190, 190}},
    {"hotpink", {255, 105, 180}},
    {"indigo", {75, 0, 130}},
    {"khaki", {240, 230, 140}},
    {"lightblue", {173, 216, 230}},
    {"lightgray", {211, 211, 211}},
    {"lightgreen", {144, 238, 144}},
    {"lime", {0, 255, 0}},
    {"magenta", {255, 0, 255}},
    {"maroon", {176, 48, 96}},
    {"mediumseagreen", {60, 179, 113}},
    {"navy", {0, 0, 128}},
    {"olive", {128, 128, 0}},
    {"orange", {255, 165, 0}},
    {"orchid", {218, 112, 214}},
    {"pink", {255, 192, 203}},
    {"purple", {160, 32, 240}},
    {"red", {255, 0, 0}},
    {"royalblue", {65, 105, 225}},
    {"seagreen", {46, 139, 87}},
    {"skyblue", {135, 206, 235}},
    {"steelblue", {70, 130, 180}},
    {"teal", {0, 128, 128}},
    {"tomato", {255, 99, 71}},
    {"white", {255, 255, 255}},
    {"yellow", {255, 255, 0}},
}};

// Requires each name to be strictly smaller than the next, so a duplicate fails as well as a
// misplaced entry.
constexpr bool sorted() {
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (!(table[i - 1].name < table[i].name)) return false;
  }
  return true;
}
static_assert(sorted(), "the colour table must stay sorted by name");

}  // namespace

// The key is built on the stack, so nothing here allocates or throws. Only the space character is
// dropped and only A to Z are lowered; a tab or an underscore stays and makes the name unknown.
std::optional<colour> find_colour(std::string_view name) noexcept {
  char key[32];
  std::size_t n = 0;
  for (char c : name) {
    if (c == ' ') continue;
    // Tested before the write, so a 33rd character that is not a space ends the search instead of
    // overrunning key. The longest names in the table have 14.
    if (n == sizeof key) return std::nullopt;
    key[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view k(key, n);
  auto it = std::lower_bound(table.begin(), table.end(), k,
                             [](const entry& e, std::string_view v) { return e.name < v; });
  // lower_bound gives the first name not less than k, which may be a different one: "blu" lands on
  // "blue", and an empty k on "aqua".
  if (it == table.end() || it->name != k) return std::nullopt;
  return it->value;
}

colour colour_named(std::string_view name) {
  if (auto c = find_colour(name)) return *c;
  throw error("unknown colour name \"" + std::string(name) + "\"");
}

}  // namespace imagekit
