#pragma once
// The names under which other program code (bots, test rigs, renderers,
// the tools) reads a world: the record readers and their exported second
// names, gathered here so that the records (records.hpp) stay plain values.
//
// Each get_* reader IS the field reader beside it (a reference to the same
// function), never a copy or a conversion. The field readers are the targets
// of those aliases and are kept for that reason only; the records' other
// type tests and constructors are the language's own (C++ types and
// aggregate initialisation), so none is written out.
//
// The rest of the exported interface lives with its module:
//   constants.hpp  the 25 tunables, DISPLAYED_ABILITIES, enable_bonus, disable_bonus
//   random.hpp     random, sample, make_predictive, remove_predictive, choice_distribution
//   abilities.hpp  hourglass, fill_abilities, compose_abilities
//   main.hpp       get_initial_state, the motion and collision rules, next_state
//   view/view.hpp  draw_frame, change
#include <optional>
#include <type_traits>
#include <vector>

#include "game/records.hpp"

namespace gapbird::abilities {

// The ability record's type test, in the static world of C++: true exactly
// for a struct_ability.
template <class T>
constexpr bool struct_ability_p(const T&) noexcept {
  return std::is_same_v<T, struct_ability>;
}

// Its field readers, and the same four under their exported names.
inline const imagekit::image& struct_ability_image(const struct_ability& a) noexcept {
  return a.image;
}
inline const Number& struct_ability_time(const struct_ability& a) noexcept { return a.time; }
inline const std::optional<Point>& struct_ability_pos(const struct_ability& a) noexcept {
  return a.pos;
}
inline const effect& struct_ability_next(const struct_ability& a) noexcept { return a.next; }

inline constexpr auto& get_ability_image = struct_ability_image;
inline constexpr auto& get_ability_time = struct_ability_time;
inline constexpr auto& get_ability_pos = struct_ability_pos;
inline constexpr auto& get_ability_next = struct_ability_next;

}  // namespace gapbird::abilities

namespace gapbird::main {

// Field readers.
inline const struct_bird& struct_state_bird(const struct_state& s) noexcept { return s.bird; }
inline const std::vector<struct_pipe>& struct_state_pipes(const struct_state& s) noexcept {
  return s.pipes;
}
inline const Number& struct_state_score(const struct_state& s) noexcept { return s.score; }
inline const struct_variables& struct_state_variables(const struct_state& s) noexcept {
  return s.variables;
}
inline const struct_abilities& struct_state_abilities(const struct_state& s) noexcept {
  return s.abilities;
}
inline const Number& struct_bird_y(const struct_bird& b) noexcept { return b.y; }
inline const Number& struct_bird_v_y(const struct_bird& b) noexcept { return b.v_y; }
inline const Number& struct_pipe_gap_y(const struct_pipe& p) noexcept { return p.gap_y; }
inline const Number& struct_pipe_x(const struct_pipe& p) noexcept { return p.x; }
inline const Number& struct_variables_gravity(const struct_variables& v) noexcept {
  return v.gravity;
}
inline const Number& struct_variables_momentum(const struct_variables& v) noexcept {
  return v.momentum;
}
inline const Number& struct_variables_scroll_speed(const struct_variables& v) noexcept {
  return v.scroll_speed;
}
inline const std::vector<struct_ability>& struct_abilities_visible(
    const struct_abilities& a) noexcept {
  return a.visible;
}
inline const std::vector<struct_ability>& struct_abilities_active(
    const struct_abilities& a) noexcept {
  return a.active;
}

// The exported readers are the field readers themselves, under a second name.
inline constexpr auto& get_bird = struct_state_bird;
inline constexpr auto& get_bird_y = struct_bird_y;
inline constexpr auto& get_bird_v_y = struct_bird_v_y;
inline constexpr auto& get_pipes = struct_state_pipes;
inline constexpr auto& get_pipe_gap_y = struct_pipe_gap_y;
inline constexpr auto& get_pipe_x = struct_pipe_x;
inline constexpr auto& get_score = struct_state_score;
inline constexpr auto& get_variables = struct_state_variables;
inline constexpr auto& get_variables_gravity = struct_variables_gravity;
inline constexpr auto& get_variables_momentum = struct_variables_momentum;
inline constexpr auto& get_variables_scroll_speed = struct_variables_scroll_speed;
inline constexpr auto& get_abilities = struct_state_abilities;
inline constexpr auto& get_abilities_visible = struct_abilities_visible;
inline constexpr auto& get_abilities_active = struct_abilities_active;

// The pipes field already is a plain list of pipes: this returns its argument.
template <class T>
const T& convert_to_pipe_list(const T& value) noexcept {
  return value;
}

}  // namespace gapbird::main
