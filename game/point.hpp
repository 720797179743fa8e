#pragma once
#include "game/number.hpp"

namespace gapbird {

// A position in scene pixels: origin at the scene's top-left corner, x to the
// right, y downwards.
struct Point {
  Number x;
  Number y;
  friend bool operator==(const Point&, const Point&) = default;
};

}  // namespace gapbird
