// The ability catalogue and the per-tick update of the pick-ups.
#include <cmath>
#include <iterator>

#include "game/error.hpp"
#include "game/main.hpp"

namespace gapbird::main {

namespace {

// One tick, in seconds: the double nearest 1 / fps.
constexpr double tick_seconds = 1.0 / constants::fps.to_double();

// Scroll speed + 1.
void slow_effect(struct_variables& v) { v.scroll_speed = v.scroll_speed + Number(1); }

// Scroll speed - 1, but not below 5.
void fast_effect(struct_variables& v) {
  v.scroll_speed = max(Number(5), v.scroll_speed - Number(1));
}

constexpr abilities::effect_definition slow_definition{"slow", &slow_effect};
constexpr abilities::effect_definition fast_definition{"fast", &fast_effect};

// An image's size as a game number: whole sizes stay exact integers.
Number size_number(double v) {
  if (v > -9.0e15 && v < 9.0e15) {
    const auto whole = static_cast<long long>(v);
    if (static_cast<double>(whole) == v) return Number(whole);
  }
  return Number(v);
}

}  // namespace

const struct_ability slow_ability{imagekit::make_permanent(abilities::hourglass("tomato")),
                                  Number(30), std::nullopt, abilities::effect(slow_definition)};
const struct_ability fast_ability{imagekit::make_permanent(abilities::hourglass("mediumseagreen")),
                                  Number(10), std::nullopt, abilities::effect(fast_definition)};
const std::vector<struct_ability> ABILITIES{slow_ability, fast_ability};

namespace {

struct plain_point {
  double x;
  double y;
};

// Sizes below 2^52, whose sums with the numbers doubles hold stay exact.
constexpr double plain_limit = 4.0e15;

// The bird's rectangle, made once per refill rather than once per ability,
// in plain doubles when its y is one that doubles hold exactly; the numbers
// themselves are made again only for the rare pick-up that needs them (kept
// as plain values, this avoids copying freshly made numbers about).
struct bird_box {
  const struct_bird* bird;
  bool plain;
  plain_point plain_top_left;
  plain_point plain_bottom_right;
  Point top_left() const { return Point{constants::bird_x, bird->y}; }
  Point bottom_right() const {
    return Point{constants::bird_x + constants::bird_width, bird->y + constants::bird_height};
  }
};

bird_box box_of(const struct_bird& bird) {
  // The bottom edge as a number first: an integer overflow is an error here,
  // whatever the pick-ups.
  const Number bottom = bird.y + constants::bird_height;
  constexpr double left = constants::bird_x.to_double();
  constexpr double right = constants::bird_x.to_double() + constants::bird_width.to_double();
  return bird_box{&bird, bird.y.plain_double(), plain_point{left, bird.y.to_double()},
                  plain_point{right, bottom.to_double()}};
}

// The test in the numbers themselves, for a bird or a pick-up whose
// numbers doubles might not hold exactly. Out of line: such numbers are rare,
// and the usual answer below stays small enough to be made inside the loops
// that ask it.
[[gnu::noinline]] bool touches_exactly(const bird_box& bird, const struct_ability& ability,
                                       const Point& p) {
  const Point ability_br{p.x + size_number(ability.image.width()),
                         p.y + size_number(ability.image.height())};
  return check_collision_rectangles(bird.top_left(), bird.bottom_right(), p, ability_br);
}

bool touches(const bird_box& bird, const struct_ability& ability) {
  const Point& p = abilities::placed_position(ability, "check_ability_collision");
  if (bird.plain && p.x.plain_double()) {
    // Most pick-ups are still right of the bird: its right edge is not past
    // their left one, so the second comparison fails whatever the rest.
    // (Only for numbers doubles hold exactly, where the comparison is the
    // same.)
    const double x = p.x.to_double();
    if (!(bird.plain_bottom_right.x > x)) return false;
    const double w = ability.image.width();
    const double h = ability.image.height();
    if (p.y.plain_double() && w < plain_limit && h < plain_limit) {
      // The usual case, in doubles: every sum and comparison is exactly the
      // one the numbers would make.
      const double y = p.y.to_double();
      return check_collision_rectangles(bird.plain_top_left, bird.plain_bottom_right,
                                        plain_point{x, y}, plain_point{x + w, y + h});
    }
  }
  return touches_exactly(bird, ability, p);
}

// Whether a pick-up at x has left the scene, its right edge (x + icon width)
// not past 0, may be asked of doubles: they then give the numbers' sum and
// test exactly.
inline bool cull_in_doubles(const Number& x, double w) {
  return x.plain_double() && w < plain_limit;
}
inline bool right_edge_past_zero(const Number& x, double w) { return x.to_double() + w > 0; }

// move_abilities_in_place, answering whether clean_abilities_in_place has
// anything to do after it: on most ticks no pick-up leaves the scene, and
// the list need not be walked again. (Every pick-up is moved before any is
// culled, as in the two rules one after the other, so an error, an unplaced
// pick-up or an integer overflow, leaves the list as they would.)
[[gnu::always_inline]] inline bool move_reporting_culls(std::vector<struct_ability>& list,
                                                        const Number& speed) {
  // The speed read once (callers pass a scroll speed, never a pick-up's own
  // x): otherwise every store to a pick-up would make the compiler read it
  // again.
  const Number by = speed;
  bool clean = false;
  for (struct_ability& a : list) {
    const Point& p = abilities::placed_position(a, "move_abilities");
    a.pos->x = p.x - by;
    const double w = a.image.width();
    clean |= !(cull_in_doubles(a.pos->x, w) & right_edge_past_zero(a.pos->x, w));
  }
  return clean;
}

// time_counter_in_place, made inside the step (which calls it on every tick).
[[gnu::always_inline]] inline void count_down(std::vector<struct_ability>& list) {
  auto keep = list.begin();
  for (auto it = list.begin(); it != list.end(); ++it) {
    const Number left = it->time - Number(tick_seconds);
    if (Number(0) <= left) {
      if (keep != it) *keep = std::move(*it);
      keep->time = left;
      ++keep;
    }
  }
  list.erase(keep, list.end());
}

}  // namespace

void move_abilities_in_place(std::vector<struct_ability>& list, const Number& speed) {
  move_reporting_culls(list, speed);
}

// Out of line: the step calls it only on the few ticks a pick-up leaves the
// scene, and made inside the step it would cost the step's every tick the
// registers it saves.
[[gnu::noinline]] void clean_abilities_in_place(std::vector<struct_ability>& list) {
  std::erase_if(list, [](const struct_ability& a) {
    const Number& x = abilities::placed_position(a, "clean_abilities").x;
    const double w = a.image.width();
    if (cull_in_doubles(x, w)) return !right_edge_past_zero(x, w);
    return !(x + size_number(w) > Number(0));
  });
}

void time_counter_in_place(std::vector<struct_ability>& list) { count_down(list); }

void next_abilities_visible_in_place(std::vector<struct_ability>& visible, const Number& speed,
                                     const game_context& game) {
  if (move_reporting_culls(visible, speed)) clean_abilities_in_place(visible);
  abilities::fill_abilities_in_place(visible, game.displayed_abilities, ABILITIES, game.sources);
}

void next_abilities_in_place(struct_abilities& abilities, const struct_bird& bird,
                             const Number& speed, const game_context& game) {
  next_abilities_visible_in_place(abilities.visible, speed, game);
  count_down(abilities.active);
  // Split in place: the touched ones move to the end of the active list, the
  // rest close up in their order.
  const bird_box box = box_of(bird);
  std::vector<struct_ability>& refilled = abilities.visible;
  auto keep = refilled.begin();
  for (auto it = refilled.begin(); it != refilled.end(); ++it) {
    if (touches(box, *it)) {
      abilities.active.push_back(std::move(*it));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  refilled.erase(keep, refilled.end());
}

namespace {
// A copy of the list with room for what a step adds to it.
std::vector<struct_ability> roomy_copy(const std::vector<struct_ability>& list) {
  std::vector<struct_ability> out;
  out.reserve(list.size() + 4);
  out.assign(list.begin(), list.end());
  return out;
}
}  // namespace

std::vector<struct_ability> move_abilities(const std::vector<struct_ability>& list,
                                           const Number& speed) {
  std::vector<struct_ability> out = roomy_copy(list);
  move_abilities_in_place(out, speed);
  return out;
}

std::vector<struct_ability> clean_abilities(const std::vector<struct_ability>& list) {
  std::vector<struct_ability> out = roomy_copy(list);
  clean_abilities_in_place(out);
  return out;
}

std::vector<struct_ability> time_counter(const std::vector<struct_ability>& list) {
  std::vector<struct_ability> out = roomy_copy(list);
  time_counter_in_place(out);
  return out;
}

std::vector<struct_ability> next_abilities_visible(const std::vector<struct_ability>& visible,
                                                   const Number& speed) {
  std::vector<struct_ability> out = roomy_copy(visible);
  next_abilities_visible_in_place(out, speed, default_context());
  return out;
}

struct_abilities next_abilities(const struct_abilities& abilities, const struct_bird& bird,
                                const Number& speed) {
  struct_abilities out{roomy_copy(abilities.visible), roomy_copy(abilities.active)};
  next_abilities_in_place(out, bird, speed, default_context());
  return out;
}

struct_variables next_variables(const struct_variables& variables,
                                const struct_abilities& abilities) {
  return abilities::apply_effects(abilities.active, variables);
}

bool check_ability_collision(const struct_bird& bird, const struct_ability& ability) {
  return touches(box_of(bird), ability);
}

}  // namespace gapbird::main
