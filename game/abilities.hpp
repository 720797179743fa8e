#pragma once
// The abilities module: the pick-up record (records.hpp), its icon, random
// placement, the refill of the visible list and the composition of effects.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "game/random.hpp"
#include "game/records.hpp"

namespace gapbird::abilities {

// A half-open range low <= v < high for one coordinate of a placement.
struct range {
  Number low;
  Number high;
};

// x from 300 to 1999 (so many pick-ups start right of the 640-wide scene and
// scroll in later), y from 30 to 549.
inline constexpr std::array<range, 2> POSITION_RANGE{
    {{Number(300), Number(2000)}, {Number(30), Number(550)}}};

// The 40 x 40 icon: a solid square of the colour under an hourglass outline
// (two 25-long bars joined by crossing diagonals) drawn with a dark slate
// gray pen 5 wide with round caps and joins. Its label is "hourglass:<colour>".
imagekit::image hourglass(std::string_view colour_name);

// The position of a placed ability; for an unplaced one (a catalogue entry)
// an error that names the operation `who`.
[[noreturn]] void unplaced(const char* who);
inline const Point& placed_position(const struct_ability& a, const char* who) {
  if (!a.pos) [[unlikely]]
    unplaced(who);
  return *a.pos;
}

// One draw of `random` per range, in order: the first is x, the second y.
// The first form draws from the process's sources, the second from a game's.
Point random_position(std::span<const range> ranges);
Point random_position(std::span<const range> ranges, random::sources& from);

// Each ability of the list given a random position, in place, drawn in list
// order (x then y of the first, then the second's, ...).
void place_abilities(std::span<struct_ability> list, random::sources& from);

// The visible list followed by new placed abilities, target - size of them
// asked of the sampling source. A negative count with the platform's sampler
// (more visible than the target, after disable_bonus) adds nothing; any
// other sampler (the scripted one) gets the count as it is. All kinds are
// sampled before any position is drawn.
std::vector<struct_ability> fill_abilities(const std::vector<struct_ability>& visible,
                                           std::int64_t target,
                                           const std::vector<struct_ability>& catalogue);
// `count` kinds asked of the sampling source of `from` (a negative count
// given to it as it is), appended to the visible list and placed: the refill
// below once it has to ask.
void sample_abilities_in_place(std::vector<struct_ability>& visible, std::int64_t count,
                               const std::vector<struct_ability>& catalogue, random::sources& from);
// The same as fill_abilities, appending to the visible list in place and
// drawing from `from`. (Inline: the world step refills on every tick, and on
// nearly every tick the platform's sampler would be asked for none.)
inline void fill_abilities_in_place(std::vector<struct_ability>& visible, std::int64_t target,
                                    const std::vector<struct_ability>& catalogue,
                                    random::sources& from) {
  const std::int64_t k = target - static_cast<std::int64_t>(visible.size());
  // The platform's sampler asked for none draws nothing and adds nothing; a
  // refill that wants none (every tick but a few) need not ask it. (An empty
  // catalogue is an error whatever the count.)
  if (k <= 0 && !catalogue.empty() && from.platform_sampling()) return;
  sample_abilities_in_place(visible, k, catalogue, from);
}

// The effects applied last ability first: for (a1, ..., an) the result is
// a1.next(a2.next(... an.next(v))). The empty list leaves v as it is.
// (Inline: the world step applies them on every tick. Each effect changes
// the same copy in turn, last ability first: no record is made and copied
// from one effect to the next.)
inline main::struct_variables apply_effects(const std::vector<struct_ability>& list,
                                            const main::struct_variables& v) {
  main::struct_variables out = v;
  for (auto it = list.rbegin(); it != list.rend(); ++it) it->next.update(out);
  return out;
}

// The same composition as a function.
std::function<main::struct_variables(const main::struct_variables&)> compose_abilities(
    const std::vector<struct_ability>& list);

}  // namespace gapbird::abilities
