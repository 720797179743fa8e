/*
 * Checks the world's start and its step functions for the bird and the pipes. A new world takes
 * one random draw for its first pipe; after that a pipe step moves the pipes, culls those that
 * have left on the left, and adds at most one, placed from the last pipe. The tests script the
 * random source, so gap heights are known and the number of draws can be counted. GameTest puts
 * the normal source back after each test.
 */
#include "fixtures.hpp"

using namespace gapbird;
using namespace gapbird::main;
using gapbird::testing::GameTest;

using World = GameTest;

TEST_F(World, NewWorldPrintsExactly) {
  random::make_predictive({Number(225)});
  const struct_state s = get_initial_state();
  EXPECT_EQ(to_text(s),
            "(struct-state (struct-bird 480 0) (list (struct-pipe 345 640)) 0 "
            "(struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))");
}

TEST_F(World, NewWorldDrawsOnceAndKeepsIntegers) {
  random::make_predictive(script({5, 9}));
  const struct_state a = get_initial_state();
  // A gap height is 120 plus the draw: 5 gives 125, and the next draw, 9, gives 129.
  EXPECT_EQ(a.pipes, (std::vector<struct_pipe>{{Number(125), Number(640)}}));
  EXPECT_EQ(a.score, Number(0));
  EXPECT_EQ(a.bird, (struct_bird{Number(480), Number(0)}));
  const struct_state b = get_initial_state();  // the next draw, 9
  EXPECT_EQ(b.pipes.front().gap_y, Number(129));
  random::make_predictive(script({9}));
  EXPECT_EQ(get_initial_state(), b);  // equal draws, equal worlds
}

TEST_F(World, FirstPipeSpansTheWholeDrawRange) {
  // 0 and 439 are the ends of the draw range, so gaps run from 120 to 559, both included.
  random::make_predictive(script({0, 439}));
  EXPECT_EQ(first_pipe(Number(640)).gap_y, Number(120));
  EXPECT_EQ(first_pipe(Number(640)).gap_y, Number(559));
  random::remove_predictive();
  for (int i = 0; i < 2000; ++i) {
    const Number g = first_pipe(Number(0)).gap_y;
    ASSERT_GE(g.integer(), 120);
    ASSERT_LE(g.integer(), 559);
  }
}

TEST_F(World, ReadersReturnTheFieldsThemselves) {
  const struct_state s = get_initial_state();
  // Comparing addresses shows that the readers hand out references into the state, not copies.
  // Such a reference is valid only as long as the state is.
  EXPECT_EQ(&get_bird(s), &s.bird);
  EXPECT_EQ(&get_pipes(s), &s.pipes);
  EXPECT_EQ(&get_abilities_visible(get_abilities(s)), &s.abilities.visible);
  EXPECT_EQ(get_variables_momentum(get_variables(s)), Number(15.0));
  EXPECT_EQ(&convert_to_pipe_list(s.pipes), &s.pipes);
  EXPECT_TRUE(convert_to_pipe_list(std::vector<struct_pipe>{}).empty());
}

TEST_F(World, BirdFallsThenFlapReplacesTheVelocity) {
  struct_bird b{Number(480), Number(0)};
  std::vector<struct_bird> path;
  for (int i = 0; i < 21; ++i) {
    b = next_state_bird(b, initial_variables.gravity);
    path.push_back(b);
  }
  // The bird moves by its old velocity before gravity is added, so the first step leaves y at 480.
  // After n steps y is 480 + 1.3 * n(n - 1) / 2, which for n = 20 is 480 + 247 = 727.
  EXPECT_EQ(path[0], (struct_bird{Number(480), Number(1.3)}));
  EXPECT_EQ(to_text(path[1]), "(struct-bird 481.3 2.6)");
  EXPECT_EQ(path[19].y, Number(727.0));
  EXPECT_EQ(path[20].y, Number(753.0));

  struct_bird up = next_state_bird_onspace(struct_bird{Number(480), Number(20.5)}, Number(15.0));
  // A flap sets the velocity to minus the momentum whatever it was, and leaves y alone; flapping
  // twice is therefore the same as flapping once.
  EXPECT_EQ(up, (struct_bird{Number(480), Number(-15.0)}));
  EXPECT_EQ(next_state_bird_onspace(up, Number(15.0)), up);
  std::vector<Number> ys;
  for (int i = 0; i < 13; ++i) {
    up = next_state_bird(up, Number(1.3));
    ys.push_back(up.y);
  }
  EXPECT_EQ(ys[0], Number(465.0));
  EXPECT_EQ(to_text(ys[1]), "451.3");
  EXPECT_NEAR(ys[11].to_double(), 385.8, 1e-9);
  // The velocity used in step 13 is -15 + 12 * 1.3 = 0.6, the first that is positive.
  EXPECT_GT(ys[12], ys[11]);  // sinking again from the thirteenth step
  EXPECT_NEAR(ys[12].to_double(), 386.4, 1e-9);
}

TEST_F(World, PipesScrollAndAreToppedUpSpacedFromTheLast) {
  random::make_predictive(script({100, 101, 102, 103, 104, 105, 106}));
  std::vector<struct_pipe> pipes = get_initial_state().pipes;
  std::vector<std::vector<struct_pipe>> after;
  for (int k = 1; k <= 7; ++k) {
    pipes = next_state_pipes(pipes, Number(7.0));
    after.push_back(pipes);
  }
  // The new pipe is spaced from the last one after the move: 633 + 336.75 = 969.75. The real speed
  // turns the integer 640 into a real.
  EXPECT_EQ(to_text(after[0]), "(list (struct-pipe 220 633.0) (struct-pipe 221 969.75))");
  for (int k = 1; k <= 5; ++k) {
    ASSERT_EQ(after[k - 1].size(), static_cast<std::size_t>(k + 1));
    for (int j = 0; j <= k; ++j) {
      EXPECT_DOUBLE_EQ(after[k - 1][j].x.to_double(), 640 - 7 * k + 336.75 * j);
      EXPECT_TRUE(after[k - 1][j].x.is_real());
    }
  }
  ASSERT_EQ(after[5].size(), 6u);
  EXPECT_EQ(after[5][0].x, Number(598.0));
  EXPECT_EQ(after[5][1].x, Number(934.75));
  EXPECT_EQ(after[6].size(), 6u);  // full: nothing drawn
  // The world took 100 and the five added pipes 101 to 105. Finding 106 next proves that steps 6
  // and 7 drew nothing.
  EXPECT_EQ(random::random(Number(440)), Number(106));
}

TEST_F(World, FirstPipeLeavesInStep107AndIsReplacedTheSameStep) {
  random::make_predictive(script({100}));
  std::vector<struct_pipe> pipes = get_initial_state().pipes;
  for (int k = 1; k <= 106; ++k) pipes = next_state_pipes(pipes, Number(7.0));
  // A pipe is 104 wide. After 106 steps x is 640 - 742 = -102 and 2 of it still show; step 107
  // brings it to -109, wholly off the scene.
  EXPECT_EQ(pipes.front().x, Number(-102.0));
  const Number second = pipes[1].x;
  pipes = next_state_pipes(pipes, Number(7.0));
  EXPECT_EQ(pipes.size(), 6u);
  EXPECT_EQ(pipes.front().x, second - Number(7.0));
}

TEST_F(World, CleanAndAddMorePipesAtTheirEdges) {
  const std::vector<struct_pipe> edge{{Number(200), Number(-103.9)}, {Number(200), Number(-104.0)}};
  // The right edge decides: -103.9 + 104 is just above 0 and stays, -104 + 104 = 0 goes.
  EXPECT_EQ(clean_pipes(edge), (std::vector<struct_pipe>{edge[0]}));
  EXPECT_TRUE(clean_pipes(std::vector<struct_pipe>{}).empty());
  EXPECT_EQ(move_pipes(edge, Number(0)), edge);
  EXPECT_TRUE(move_pipes({}, Number(7.0)).empty());

  random::make_predictive(script({1}));
  std::vector<struct_pipe> seven(7, struct_pipe{Number(200), Number(10)});
  // A list already longer than six is returned as it is, never cut down.
  EXPECT_EQ(add_more_pipes(seven), seven);
  std::vector<struct_pipe> five(5, struct_pipe{Number(200), Number(10)});
  const auto six = add_more_pipes(five);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six.back(), (struct_pipe{Number(121), Number(346.75)}));
  EXPECT_THROW(add_more_pipes(std::vector<struct_pipe>{}), gapbird::error);
  // Every pipe culled in the same step: no last pipe to space from.
  EXPECT_THROW(next_state_pipes(edge, Number(7.0)), gapbird::error);
}

// A pipe whose x doubles do not hold exactly (an integer from 2^52 on) is
// culled by the numbers' own test, whose sum can overflow.
TEST_F(World, PipesBeyondDoublesAreCulledByTheNumbers) {
  // The right edge x + 104 passes the largest integer, so culling throws.
  EXPECT_THROW(clean_pipes({struct_pipe{Number(200), Number(9223372036854775807LL - 50)}}),
               gapbird::error);
  const std::vector<struct_pipe> wide{{Number(200), Number(-(1LL << 60))},
                                      {Number(200), Number(1LL << 60)}};
  random::make_predictive(script({100}));
  const std::vector<struct_pipe> next = next_state_pipes(wide, Number(1));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].x, Number((1LL << 60) - 1));
  // 232.75 + 104 is the usual spacing of 336.75. The expected x is built from Numbers because a
  // double of this size cannot hold the fraction.
  EXPECT_EQ(next[1].x, (Number(232.75) + Number((1LL << 60) - 1)) + Number(104));
}
