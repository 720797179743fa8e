#include <gtest/gtest.h>

#include "../imagekit/probe.hpp"
#include "game/constants.hpp"
#include "game/main.hpp"
#include "game/random.hpp"
#include "view/view.hpp"

using namespace gapbird;
using namespace gapbird::main;
using imagekit::testing::raster;
using imagekit::testing::rgb;

namespace {

const rgb white{255, 255, 255}, black{0, 0, 0}, green{0, 255, 0}, yellow{255, 255, 0},
    brown{132, 60, 36}, tomato{255, 99, 71}, seagreen{60, 179, 113}, slate{47, 79, 79};

struct_state world(Number bird_y, std::vector<struct_pipe> pipes, Number score = Number(0)) {
  return struct_state{
      struct_bird{bird_y, Number(0)}, std::move(pipes), score, initial_variables, {}};
}

struct_ability at(const struct_ability& a, double x, double y) {
  struct_ability out = a;
  out.pos = Point{Number(x), Number(y)};
  return out;
}

// The text pixels of the score: indigo-ish (more blue than red, little green)
// inside a box around (590, 50).
int score_pixels(const raster& r) {
  int n = 0;
  for (int y = 30; y < 70; ++y) {
    for (int x = 540; x < 640; ++x) {
      const rgb c = r.at(x, y);
      n += c.g < 100 && c.b > c.g + 60 && c.r < c.b;
    }
  }
  return n;
}

}  // namespace

TEST(Frame, LayersAtTheirPlacesAndColours) {
  // A pipe pair at x 300 with gap_y 200: the upper pipe covers y < 200 and the
  // lower one y >= 480, both x 300..403.
  const raster r(draw_frame(world(Number(400), {{Number(200), Number(300)}})));
  ASSERT_EQ(r.width(), 640);
  ASSERT_EQ(r.height(), 960);
  struct Probe {
    int x, y;
    rgb colour;
    const char* what;
  };
  const Probe probes[] = {
      {100, 100, white, "blank scene"},
      {0, 300, black, "scene border"},
      {300, 0, green, "upper pipe top-left"},
      {403, 199, green, "upper pipe bottom-right"},
      {350, 200, white, "opening top"},
      {350, 479, white, "opening bottom"},
      {300, 480, green, "lower pipe"},
      {403, 799, green, "lower pipe above the ground"},
      {404, 100, white, "right of the pipe"},
      {299, 600, white, "left of the pipe"},
      {0, 800, brown, "ground top-left"},
      {639, 959, brown, "ground bottom-right"},
      {500, 799, white, "above the ground"},
      // The bird's centre (253, y + 28) with its corner rounded to (213, y).
      {213, 400, yellow, "bird top-left"},
      {293, 456, yellow, "bird bottom-right"},
      {212, 420, white, "left of the bird"},
      {253, 457, white, "below the bird"},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(r.at(p.x, p.y), p.colour) << p.what << " at (" << p.x << ", " << p.y << ")";
  }
}

TEST(Frame, ScoreTextReadsRoundedHalfToEven) {
  // Reference images of the expected texts, drawn alone, compared by width.
  struct Case {
    Number score;
    const char* text;
  };
  Number fifteen(0), forty_five(0), five(0);
  for (int i = 0; i < 15; ++i) fifteen = fifteen + Number(0.1);
  for (int i = 0; i < 45; ++i) forty_five = forty_five + Number(0.1);
  for (int i = 0; i < 5; ++i) five = five + Number(0.1);
  const Case cases[] = {{Number(0), "0"},    {five, "0.0"},          {fifteen, "2.0"},
                        {forty_five, "4.0"}, {Number(12.5), "12.0"}, {Number(13.5), "14.0"}};
  for (const Case& c : cases) {
    EXPECT_EQ(score_to_image(c.score), imagekit::text(c.text, 24, "indigo", text_family)) << c.text;
  }
  const raster r(draw_frame(world(Number(400), {})));
  EXPECT_GT(score_pixels(r), 20);
}

TEST(Frame, VisibleIconsCentredActiveRowScaledAndEverythingClipped) {
  struct_state s = world(Number(600), {});
  s.abilities.visible = {at(slow_ability, 250, 300), at(fast_ability, 262, 300)};
  for (int i = 0; i < 14; ++i)
    s.abilities.active.push_back(at(i % 2 ? fast_ability : slow_ability, 0, 0));
  const raster r(draw_frame(s));
  ASSERT_EQ(r.width(), 640);
  ASSERT_EQ(r.height(), 960);
  // Visible: 40 x 40 centred on pos; the first of the list on top.
  EXPECT_EQ(r.at(231, 282), tomato);    // the tomato icon's own corner area
  EXPECT_EQ(r.at(278, 282), seagreen);  // only the second icon reaches x 278
  EXPECT_EQ(r.at(262, 282), tomato);    // where both overlap the first lies on top
  EXPECT_EQ(r.at(250, 287), slate);     // the top bar of the tomato icon
  // Active: 30 x 30 icons centred at (590 - 50 i, 80).
  EXPECT_EQ(r.at(577, 67), tomato);
  EXPECT_EQ(r.at(527, 67), seagreen);
  EXPECT_EQ(r.at(590, 80), slate);  // where the diagonals cross
  EXPECT_EQ(r.at(574, 67), white);  // between the icons
  EXPECT_EQ(r.at(2, 67), tomato);   // the thirteenth, centred at -10: its right 5 pixels
  EXPECT_EQ(r.at(5, 67), white);
}

TEST(Frame, HiddenAndOffSceneThings) {
  // gap_y 540: the lower pipe begins at 820, behind the ground.
  const raster r(draw_frame(world(Number(-100), {{Number(540), Number(100)}})));
  EXPECT_EQ(r.at(150, 539), green);
  EXPECT_EQ(r.at(150, 700), white);
  EXPECT_EQ(r.at(150, 830), brown);
  for (int x = 213; x < 294; x += 10) {
    for (int y = 0; y < 10; ++y)
      EXPECT_NE(r.at(x, y), yellow);  // the bird at y -100 is out of sight
  }
  // A new world's pipe lies right of the scene; the score reads "0".
  random::make_predictive({Number(100)});
  const struct_state fresh = get_initial_state();
  random::remove_predictive();
  const raster n(draw_frame(fresh));
  for (int x = 1; x < 639; x += 7) EXPECT_NE(n.at(x, 100), green);
  EXPECT_EQ(score_to_image(fresh.score), imagekit::text("0", 24, "indigo", text_family));
  // A bird that went through the ground is drawn over it.
  const raster low(draw_frame(world(Number(780), {})));
  EXPECT_EQ(low.at(250, 820), yellow);
}

TEST(Frame, UnplacedVisibleAbilityIsAnError) {
  struct_state s = world(Number(400), {});
  s.abilities.visible = {slow_ability};
  EXPECT_THROW(draw_frame(s), gapbird::error);
}

TEST(Keys, SpaceFlapsSRestartsOthersChangeNothing) {
  random::make_predictive({Number(5)});
  const struct_state s0 = get_initial_state();
  const struct_state flapped = change(s0, " ");
  EXPECT_EQ(flapped.bird, (struct_bird{Number(480), Number(-15.0)}));
  EXPECT_EQ(flapped.pipes, s0.pipes);
  EXPECT_EQ(flapped.score, Number(0));
  EXPECT_EQ(change(flapped, " "), flapped);
  EXPECT_EQ(change(struct_state{struct_bird{Number(300), Number(20.5)}, s0.pipes, s0.score,
                                s0.variables, s0.abilities},
                   " ")
                .bird.v_y,
            Number(-15.0));
  for (const char* key : {"S", "a", "up", "", "space", "  "})
    EXPECT_EQ(change(flapped, key), flapped) << key;

  struct_state mid = next_state(next_state(flapped));
  random::make_predictive({Number(5)});
  const struct_state restarted = change(mid, "s");
  EXPECT_EQ(restarted, s0);
  EXPECT_EQ(restarted.pipes, (std::vector<struct_pipe>{{Number(125), Number(640)}}));
  random::make_predictive({Number(5), Number(77)});
  change(mid, "s");
  EXPECT_EQ(random::random(Number(440)), Number(77));  // exactly one draw
  random::remove_predictive();
}
