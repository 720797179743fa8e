#pragma once
// The records of one world: immutable values, compared field by field.
// Every rule of the game takes records and returns new ones.
#include <optional>
#include <string_view>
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
// effect exactly when they point at the same definition. An effect is
// written as the change it makes to a copy of the variables (`update`); the
// pure function is that copy, changed.
struct effect_definition {
  std::string_view name;
  void (*update)(main::struct_variables&);
};

class effect {
 public:
  constexpr explicit effect(const effect_definition& d) noexcept : def_(&d) {}
  main::struct_variables operator()(const main::struct_variables& v) const {
    main::struct_variables out = v;
    def_->update(out);
    return out;
  }
  // The same effect made on `v` itself.
  void update(main::struct_variables& v) const { def_->update(v); }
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

}  // namespace gapbird::main
