#pragma once
// The records of one world: immutable values, compared field by field.
// Every rule of the game takes records and returns new ones.
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "game/number.hpp"
#include "game/point.hpp"
#include "platform/imagekit/image.hpp"

namespace gapbird::main {

struct struct_bird {
  Number y;    // top edge, scene pixels, growing downwards
  Number v_y;  // pixels per tick, positive is falling
  friend bool operator==(const struct_bird&, const struct_bird&) = default;
};

struct struct_pipe {
  Number gap_y;  // top of the opening (bottom edge of the upper pipe)
  Number x;      // left edge of both pipes
  friend bool operator==(const struct_pipe&, const struct_pipe&) = default;
};

struct struct_variables {
  Number gravity;
  Number momentum;
  Number scroll_speed;
  friend bool operator==(const struct_variables&, const struct_variables&) = default;
};

}  // namespace gapbird::main

namespace gapbird::abilities {

// A named pure effect on the speed variables. Effects are defined once, with
// static lifetime; an ability refers to one by address, so copying an
// ability never copies or counts anything, and two abilities have the same
// effect exactly when they point at the same definition.
struct effect_definition {
  std::string_view name;
  main::struct_variables (*apply)(const main::struct_variables&);
};

class effect {
 public:
  constexpr explicit effect(const effect_definition& d) noexcept : def_(&d) {}
  main::struct_variables operator()(const main::struct_variables& v) const {
    return def_->apply(v);
  }
  std::string_view name() const noexcept { return def_->name; }
  friend bool operator==(const effect&, const effect&) = default;

 private:
  const effect_definition* def_;
};

// A pick-up: its icon (whose size is its size for culling and collisions),
// the seconds of effect left, its position (none until placed; the top-left
// corner for the rules, the icon's centre when drawn) and its effect.
struct struct_ability {
  imagekit::image image;
  Number time;
  std::optional<Point> pos;
  effect next;
  friend bool operator==(const struct_ability&, const struct_ability&) = default;
};

template <class T>
constexpr bool struct_ability_p(const T&) noexcept {
  return std::is_same_v<T, struct_ability>;
}

inline const imagekit::image& struct_ability_image(const struct_ability& a) noexcept {
  return a.image;
}
inline const Number& struct_ability_time(const struct_ability& a) noexcept { return a.time; }
inline const std::optional<Point>& struct_ability_pos(const struct_ability& a) noexcept {
  return a.pos;
}
inline const effect& struct_ability_next(const struct_ability& a) noexcept { return a.next; }

// The same four readers under their exported names.
inline constexpr auto& get_ability_image = struct_ability_image;
inline constexpr auto& get_ability_time = struct_ability_time;
inline constexpr auto& get_ability_pos = struct_ability_pos;
inline constexpr auto& get_ability_next = struct_ability_next;

}  // namespace gapbird::abilities

namespace gapbird::main {

using abilities::struct_ability;

struct struct_abilities {
  std::vector<struct_ability> visible;  // on screen, in the order they were added
  std::vector<struct_ability> active;   // picked up and running, oldest first
  friend bool operator==(const struct_abilities&, const struct_abilities&) = default;
};

struct struct_state {
  struct_bird bird;
  std::vector<struct_pipe> pipes;  // leftmost first
  Number score;
  struct_variables variables;
  struct_abilities abilities;
  friend bool operator==(const struct_state&, const struct_state&) = default;
};

// Type tests in the static world of C++: true exactly for the record type.
template <class T>
constexpr bool struct_state_p(const T&) noexcept {
  return std::is_same_v<T, struct_state>;
}
template <class T>
constexpr bool struct_bird_p(const T&) noexcept {
  return std::is_same_v<T, struct_bird>;
}
template <class T>
constexpr bool struct_pipe_p(const T&) noexcept {
  return std::is_same_v<T, struct_pipe>;
}
template <class T>
constexpr bool struct_variables_p(const T&) noexcept {
  return std::is_same_v<T, struct_variables>;
}
template <class T>
constexpr bool struct_abilities_p(const T&) noexcept {
  return std::is_same_v<T, struct_abilities>;
}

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

}  // namespace gapbird::main
