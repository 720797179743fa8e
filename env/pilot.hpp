#pragma once
// The hand-written pilot: flap when the bird's middle is below the middle of
// the next opening and it is not already rising fast. Games it flies last a
// few hundred ticks and meet pick-ups; it is the yardstick beside par, and the
// one copy the tests, benchmarks and examples fly (Python's is gapbird.pilot).
#include <span>

#include "env/env.hpp"

namespace gapbird::env {

inline int pilot(std::span<const float> o) {
  constexpr float half_bird = 28.0f / 960.0f;  // half the bird's height, on the vector's scale
  const float bird_middle = o[bird_y] + half_bird;
  const float opening_middle = (o[pipe1_top] + o[pipe1_bottom]) / 2;
  return bird_middle > opening_middle + 0.02f && o[bird_speed] > -0.2f ? 1 : 0;
}

}  // namespace gapbird::env
