// The state vector of worlds made by hand, entry by entry, against the
// table of docs/env.md: which pipes and pick-ups count as ahead and in what
// order, the entries where there are none, and the clipping to the bounds.
#include <gtest/gtest.h>

#include <optional>

#include "env/env.hpp"

using namespace gapbird;
using namespace gapbird::main;
namespace env = gapbird::env;

namespace {

struct_ability at(const struct_ability& kind, Number x, Number y) {
  struct_ability a = kind;
  a.pos = Point{x, y};
  return a;
}

struct_ability running(const struct_ability& kind, double seconds) {
  struct_ability a = at(kind, Number(0), Number(0));
  a.time = Number(seconds);
  return a;
}

struct_state world_with(struct_bird bird, std::vector<struct_pipe> pipes, Number scroll_speed,
                        std::vector<struct_ability> visible, std::vector<struct_ability> active) {
  struct_variables v = initial_variables;
  v.scroll_speed = scroll_speed;
  return struct_state{bird, std::move(pipes), Number(0.5), v,
                      struct_abilities{std::move(visible), std::move(active)}};
}

}  // namespace

TEST(Observation, PipesAndPickUpsAheadInTheirOrderAndTheEarlierOfEqualOnes) {
  struct_ability unplaced = fast_ability;
  unplaced.pos = std::nullopt;
  const struct_state w = world_with(
      struct_bird{Number(480), Number(-7.5)},
      // Right edge 204: wholly left of the bird's left edge (213), passed.
      // The next two in the list's order are the pipes ahead; the fourth
      // is not looked at.
      {struct_pipe{Number(100), Number(100.0)}, struct_pipe{Number(300), Number(250.0)},
       struct_pipe{Number(200), Number(586.75)}, struct_pipe{Number(400), Number(923.5)}},
      Number(8.0),
      // Not by the list's order but by x: the green at 180 (its right edge
      // 220 is still past 213) and the tomato at the same x after it; the
      // tomato at 700 is third; the green at 150 (right edge 190) has
      // passed, and an unplaced one is no pick-up ahead.
      {unplaced, at(slow_ability, Number(700.0), Number(100)),
       at(fast_ability, Number(180.0), Number(300)), at(slow_ability, Number(180.0), Number(50)),
       at(fast_ability, Number(150.0), Number(500))},
      {running(slow_ability, 12.5), running(fast_ability, 3.0), running(fast_ability, 20.0)});
  const env::observation o = env::observe(w);
  EXPECT_FLOAT_EQ(o[env::bird_y], 0.5f);
  EXPECT_FLOAT_EQ(o[env::bird_speed], -0.5f);
  EXPECT_FLOAT_EQ(o[env::pipe1_x], 37.0f / 640);
  EXPECT_FLOAT_EQ(o[env::pipe1_top], 300.0f / 960);
  EXPECT_FLOAT_EQ(o[env::pipe1_bottom], 580.0f / 960);
  EXPECT_FLOAT_EQ(o[env::pipe2_x], 373.75f / 640);
  EXPECT_FLOAT_EQ(o[env::pipe2_top], 200.0f / 960);
  EXPECT_FLOAT_EQ(o[env::pipe2_bottom], 0.5f);
  EXPECT_FLOAT_EQ(o[env::scroll_speed], 8.0f / 7);
  EXPECT_FLOAT_EQ(o[env::pickup1_x], -33.0f / 640);
  EXPECT_FLOAT_EQ(o[env::pickup1_y], 300.0f / 960);
  EXPECT_EQ(o[env::pickup1_kind], -1.0f);
  EXPECT_FLOAT_EQ(o[env::pickup2_x], -33.0f / 640);
  EXPECT_FLOAT_EQ(o[env::pickup2_y], 50.0f / 960);
  EXPECT_EQ(o[env::pickup2_kind], 1.0f);
  EXPECT_EQ(o[env::tomatoes_running], 0.25f);
  EXPECT_EQ(o[env::greens_running], 0.5f);
  EXPECT_FLOAT_EQ(o[env::longest_effect], 20.0f / 30);

  // The earlier of two equal ones comes first whichever kind it is.
  struct_state swapped = w;
  std::swap(swapped.abilities.visible[2], swapped.abilities.visible[3]);
  const env::observation s = env::observe(swapped);
  EXPECT_FLOAT_EQ(s[env::pickup1_y], 50.0f / 960);
  EXPECT_EQ(s[env::pickup1_kind], 1.0f);
  EXPECT_FLOAT_EQ(s[env::pickup2_y], 300.0f / 960);
  EXPECT_EQ(s[env::pickup2_kind], -1.0f);

  // The span form writes the same entries into the caller's floats.
  std::vector<float> out(env::observation_size + 2, 9.0f);
  env::observe(w, std::span<float>(out).subspan(1, env::observation_size));
  EXPECT_EQ(out.front(), 9.0f);
  EXPECT_EQ(out.back(), 9.0f);
  EXPECT_TRUE(std::equal(o.begin(), o.end(), out.begin() + 1));
}

TEST(Observation, WhatIsMissingAndWhatIsBeyondTheBounds) {
  // Nothing ahead, no ability running.
  const env::observation none = env::observe(
      world_with(struct_bird{Number(480), Number(0)}, {struct_pipe{Number(300), Number(0)}},
                 Number(7.0), {at(slow_ability, Number(100.0), Number(100))}, {}));
  const env::observation no_pipes_nor_pickups = {0.5f, 0,    2, 0, 1,    2, 0, 1, 1,
                                                 2,    0.5f, 0, 2, 0.5f, 0, 0, 0, 0};
  EXPECT_EQ(none, no_pipes_nor_pickups);

  // One pipe and one pick-up ahead; every other entry far past its bound.
  std::vector<struct_ability> many(20, running(slow_ability, 45.0));
  const env::observation far = env::observe(world_with(
      struct_bird{Number(-2000), Number(100)}, {struct_pipe{Number(1500), Number(2000.0)}},
      Number(30.0), {at(fast_ability, Number(1500.0), Number(-1000))}, many));
  EXPECT_EQ(far[env::bird_y], -1.0f);
  EXPECT_EQ(far[env::bird_speed], 4.0f);
  EXPECT_EQ(far[env::pipe1_x], 2.0f);
  EXPECT_EQ(far[env::pipe1_top], 1.5f);
  EXPECT_EQ(far[env::pipe1_bottom], 1.5f);
  EXPECT_EQ(far[env::pipe2_x], 2.0f);  // none: far away, the whole height open
  EXPECT_EQ(far[env::pipe2_top], 0.0f);
  EXPECT_EQ(far[env::pipe2_bottom], 1.0f);
  EXPECT_EQ(far[env::scroll_speed], 3.0f);
  EXPECT_EQ(far[env::pickup1_x], 2.0f);
  EXPECT_EQ(far[env::pickup1_y], -0.5f);
  EXPECT_EQ(far[env::pickup1_kind], -1.0f);
  EXPECT_EQ(far[env::pickup2_x], 2.0f);
  EXPECT_EQ(far[env::pickup2_y], 0.5f);
  EXPECT_EQ(far[env::pickup2_kind], 0.0f);
  EXPECT_EQ(far[env::tomatoes_running], 4.0f);
  EXPECT_EQ(far[env::greens_running], 0.0f);
  EXPECT_EQ(far[env::longest_effect], 1.0f);
  for (std::size_t i = 0; i < env::observation_size; ++i) {
    EXPECT_GE(far[i], env::observation_low[i]) << env::observation_names[i];
    EXPECT_LE(far[i], env::observation_high[i]) << env::observation_names[i];
  }
}
