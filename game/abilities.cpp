/*
 * Makes the pick-up icon, draws positions for pick-ups and appends new ones to a visible list. The
 * refill path samples kinds from a catalogue, then gives each new entry a position within
 * POSITION_RANGE. Overloads without a sources argument draw from the process's shared sources, so
 * calling them advances that state.
 */
#include "game/abilities.hpp"

#include <string>

#include "game/error.hpp"
#include "game/random.hpp"

namespace gapbird::abilities {

imagekit::image hourglass(std::string_view colour_name) {
  using namespace imagekit;
  const image square = rectangle(40, 40, mode::solid, colour_name);
  // The corner order makes the hourglass: (25, 0) to (0, 25) crosses the square, whereas going
  // round its corners would outline a plain square.
  const image outline =
      polygon({{0, 0}, {25, 0}, {0, 25}, {25, 25}},
              make_pen("darkslategray", 5, pen_style::solid, pen_cap::round, pen_join::round));
  return labelled(overlay(outline, square), "hourglass:" + std::string(colour_name));
}

void unplaced(const char* who) {
  throw error(std::string(who) +
              ": expected a placed struct-ability (its pos a Point), given an unplaced one");
}

Point random_position(std::span<const range> ranges, random::sources& from) {
  if (ranges.size() != 2) {
    throw error("random_position: expected two ranges, for x and y; given " +
                std::to_string(ranges.size()));
  }
  // x must be drawn before y; swapping these statements would hand each coordinate the other's
  // draw.
  const Number x = from.random(ranges[0].low, ranges[0].high);
  const Number y = from.random(ranges[1].low, ranges[1].high);
  return Point{x, y};
}

Point random_position(std::span<const range> ranges) {
  return random_position(ranges, random::process_sources());
}

void place_abilities(std::span<struct_ability> list, random::sources& from) {
  for (struct_ability& a : list) a.pos = random_position(POSITION_RANGE, from);
}

void sample_abilities_in_place(std::vector<struct_ability>& visible, std::int64_t count,
                               const std::vector<struct_ability>& catalogue,
                               random::sources& from) {
  if (catalogue.empty()) throw error("choice_distribution: expected a non-empty list of values");
  // The chosen kinds are appended behind the visible ones, then placed: all
  // kinds are sampled before any position is drawn.
  const std::size_t first_new = visible.size();
  // Sampling may reallocate the list, so the start of the new entries is kept as an index and the
  // span made afterwards. With 3 visible, placing starts at index 3 and the earlier positions
  // stay.
  random::sample_into(from, std::span<const struct_ability>(catalogue), count, visible);
  place_abilities(std::span<struct_ability>(visible).subspan(first_new), from);
}

std::vector<struct_ability> fill_abilities(const std::vector<struct_ability>& visible,
                                           std::int64_t target,
                                           const std::vector<struct_ability>& catalogue) {
  std::vector<struct_ability> out = visible;
  fill_abilities_in_place(out, target, catalogue, random::process_sources());
  return out;
}

std::function<main::struct_variables(const main::struct_variables&)> compose_abilities(
    const std::vector<struct_ability>& list) {
  // Captures a copy of the list, so the returned function outlives the caller's list and ignores
  // later changes to it.
  return [list](const main::struct_variables& v) { return apply_effects(list, v); };
}

}  // namespace gapbird::abilities
