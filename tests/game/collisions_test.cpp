#include "fixtures.hpp"

using namespace gapbird;
using namespace gapbird::main;

namespace {
struct_bird bird_at(double y) { return struct_bird{Number(y), Number(0)}; }
struct_pipe pipe_at(double x, long long gap_y) { return struct_pipe{Number(gap_y), Number(x)}; }
}  // namespace

TEST(Collisions, GroundLineIsInclusive) {
  EXPECT_TRUE(check_ground_collision(bird_at(743)));
  EXPECT_FALSE(check_ground_collision(bird_at(742.9)));
  EXPECT_TRUE(check_ground_collision(bird_at(2000)));
}

TEST(Collisions, PipeEdgesTouchingDoNotCount) {
  struct Case {
    double bird_y;
    double pipe_x;
    bool hit;
  };
  const Case cases[] = {
      // horizontally, bird at y 200 against the upper pipe of gap_y 300
      {200, 109, false},
      {200, 109.5, true},
      {200, 293.5, true},
      {200, 294, false},
      // vertically, pipe at x 200
      {300, 200, false},
      {299.5, 200, true},
      {523, 200, false},
      {523.5, 200, true},
      // above the scene there is no ceiling
      {-57, 200, false},
      {-56.5, 200, true},
      {-500, 200, false},
      // below the scene the lower pipe's rectangle has ended
      {960, 200, false},
  };
  for (const Case& c : cases) {
    const std::vector<struct_pipe> pipes{pipe_at(c.pipe_x, 300)};
    EXPECT_EQ(check_pipe_collisions(bird_at(c.bird_y), pipes), c.hit)
        << "bird y " << c.bird_y << ", pipe x " << c.pipe_x;
  }
}

TEST(Collisions, CombinedTestsAndTheGameOverTest) {
  EXPECT_FALSE(check_pipe_collisions(bird_at(200), {}));
  EXPECT_TRUE(check_collisions(bird_at(743), {}));
  EXPECT_FALSE(check_collisions(bird_at(700), {}));
  EXPECT_TRUE(check_collisions(bird_at(960), {pipe_at(200, 300)}));  // ground, not pipe
  // The first pipe that hits answers; later pipes do not matter.
  EXPECT_TRUE(check_pipe_collisions(bird_at(200), {pipe_at(1000, 300), pipe_at(200, 300)}));

  // Bird 400..457 inside the opening 380..660; then under the upper pipe's edge 450.
  struct_state s{bird_at(400), {pipe_at(200, 380)}, Number(0), initial_variables, {}};
  EXPECT_FALSE(invalid_state_p(s));
  s.pipes = {pipe_at(200, 450)};
  EXPECT_TRUE(invalid_state_p(s));

  const one_collision hits =
      check_one_collision(Number(213), Number(294), Number(200), Number(257));
  EXPECT_TRUE(hits(pipe_at(200, 300)));
  EXPECT_FALSE(hits(pipe_at(200, 150)));
  EXPECT_TRUE(check_collision_rectangles({Number(0), Number(0)}, {Number(2), Number(2)},
                                         {Number(1), Number(1)}, {Number(3), Number(3)}));
  EXPECT_FALSE(check_collision_rectangles({Number(0), Number(0)}, {Number(2), Number(2)},
                                          {Number(2), Number(2)}, {Number(3), Number(3)}));
}

// Numbers that doubles do not hold exactly (integers from 2^52 on) are
// tested in the numbers themselves, whose sums can overflow: the quick tests
// in doubles must not answer for them.
TEST(Collisions, NumbersBeyondDoublesAreTestedInTheNumbers) {
  constexpr long long near_max = 9223372036854775807LL - 100;
  // Far right of the bird, the lower pipe's top (gap-y + 280) is still made.
  EXPECT_THROW(
      check_pipe_collisions(bird_at(400.5), {struct_pipe{Number(near_max), Number(900.5)}}),
      gapbird::error);
  EXPECT_FALSE(
      check_pipe_collisions(bird_at(400.5), {struct_pipe{Number(1LL << 60), Number(900.5)}}));
  // A pipe that cannot be tested in doubles, after one that can: both count.
  EXPECT_TRUE(check_pipe_collisions(
      bird_at(400.5), {pipe_at(900.5, 300), struct_pipe{Number(1LL << 60), Number(250.0)}}));
  // The bird's bottom edge overflows before any pipe is looked at.
  EXPECT_THROW(check_collisions(struct_bird{Number(near_max + 90), Number(0)}, {}), gapbird::error);
}
