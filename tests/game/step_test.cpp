/*
 * Checks next_state, which advances a whole world by one tick, by comparison with worked-out
 * states and by playing seeded games to their end. A step moves pipes and abilities at the scroll
 * speed it was given, tests pick-ups against the bird as it was, and hands new variables to the
 * following step. Scripts or seeds fix the draws where a test depends on them, and several tests
 * turn the bonus off so that new abilities do not interfere.
 */
#include "fixtures.hpp"

using namespace gapbird;
using namespace gapbird::main;
using gapbird::testing::GameTest;
using gapbird::testing::placed;

using Step = GameTest;

TEST_F(Step, ScriptedScenarioOfTwoSteps) {
  // Draws go first to a pipe's gap, offset by 120, then to x and y of each new ability: 10 gives
  // gap 130 and 20 gives 140, followed by the pairs from 1000, 100 on. The ten values last exactly
  // through the first step.
  random::make_predictive(script({10, 20, 1000, 100, 1100, 110, 1200, 120, 1300, 130}));
  const struct_state s0 = get_initial_state();
  EXPECT_EQ(s0.pipes.front().gap_y, Number(130));
  const struct_state s1 = next_state(s0);
  EXPECT_EQ(
      to_text(s1),
      "(struct-state (struct-bird 480 1.3) "
      "(list (struct-pipe 130 633.0) (struct-pipe 140 969.75)) 0.1 "
      "(struct-variables 1.3 15.0 7.0) (struct-abilities (list "
      "(struct-ability #<image:hourglass:tomato> 30 (point 1000 100) #<procedure:slow>) "
      "(struct-ability #<image:hourglass:mediumseagreen> 10 (point 1100 110) #<procedure:fast>) "
      "(struct-ability #<image:hourglass:tomato> 30 (point 1200 120) #<procedure:slow>) "
      "(struct-ability #<image:hourglass:tomato> 30 (point 1300 130) #<procedure:slow>)) '()))");
  const struct_state s2 = next_state(s1);
  ASSERT_EQ(s2.pipes.size(), 3u);
  // The script is used up, so its last value 130 repeats: the gap is 120 + 130 = 250, and x is
  // 969.75 - 7 + 336.75 = 1299.5.
  EXPECT_EQ(s2.pipes[2], (struct_pipe{Number(250), Number(1299.5)}));
  // The scripted sampler returns the whole catalogue even with four visible.
  ASSERT_EQ(s2.abilities.visible.size(), 6u);
  EXPECT_EQ(s2.abilities.visible[0].pos, (Point{Number(993.0), Number(100)}));
  EXPECT_EQ(s2.abilities.visible[4].pos, (Point{Number(130), Number(130)}));
  EXPECT_EQ(s2.abilities.visible[5].next, fast_ability.next);
}

TEST_F(Step, ScoreIsARepeatedSumOfOneTenth) {
  random::make_predictive(script({100}));
  constants::disable_bonus();
  struct_state s = get_initial_state();
  std::vector<std::string> scores;
  for (int i = 0; i < 30; ++i) {
    s = next_state(s);
    scores.push_back(to_text(s.score));
  }
  EXPECT_EQ(scores[0], "0.1");
  EXPECT_EQ(scores[1], "0.2");
  EXPECT_EQ(scores[2], "0.30000000000000004");
  EXPECT_EQ(scores[3], "0.4");
  EXPECT_EQ(scores[4], "0.5");
  // Multiplying 10 by 0.1 would give 1.0 here, so the score has to be accumulated tick by tick.
  EXPECT_EQ(scores[9], "0.9999999999999999");
  EXPECT_EQ(scores[11], "1.2");
  EXPECT_EQ(scores[29], "3.0000000000000013");
}

TEST_F(Step, FirstStepWithPlatformSources) {
  const struct_state s1 = next_state(get_initial_state());
  EXPECT_EQ(s1.bird, (struct_bird{Number(480), Number(1.3)}));
  ASSERT_EQ(s1.pipes.size(), 2u);
  EXPECT_EQ(s1.pipes[0].x, Number(633.0));
  EXPECT_EQ(s1.pipes[1].x, Number(969.75));
  EXPECT_EQ(s1.variables, initial_variables);
  EXPECT_EQ(s1.abilities.visible.size(), 4u);
  EXPECT_TRUE(s1.abilities.active.empty() ||
              s1.abilities.visible.size() + s1.abilities.active.size() == 4u);
}

TEST_F(Step, AnAbilityActsTwoStepsAfterItIsCollected) {
  constants::disable_bonus();  // no other pick-ups
  random::seed(1);
  struct_state s = get_initial_state();
  // Placed so that the step's move of 7 brings it onto the bird.
  s.abilities.visible = {placed(slow_ability, Number(257), Number(480))};
  s.variables = struct_variables{Number(1.3), Number(99.0), Number(7.0)};  // momentum unused
  const struct_state s1 = next_state(s);
  ASSERT_EQ(s1.abilities.active.size(), 1u);
  // Variables are rebuilt from the initial ones and the abilities that were active before the
  // step, so the 99.0 vanishes and the new pick-up has no effect yet.
  EXPECT_EQ(s1.variables, initial_variables);  // old variables never enter
  const struct_state s2 = next_state(s1);
  EXPECT_EQ(s2.variables.scroll_speed, Number(8.0));
  EXPECT_EQ(s2.pipes.front().x, s1.pipes.front().x - Number(7.0));  // step 2 still moves at 7
  const struct_state s3 = next_state(s2);
  EXPECT_EQ(s3.pipes.front().x, s2.pipes.front().x - Number(8.0));
}

TEST_F(Step, StepUsesTheOldBirdForPickUps) {
  constants::disable_bonus();  // no other pick-ups
  random::seed(1);
  struct_state s = get_initial_state();
  s.bird = struct_bird{Number(300), Number(60)};  // moves to 360 in this step
  // After its move of 7 the ability is at (250, 380): clear of the old bird
  // (300..357) but overlapping the new one.
  s.abilities.visible = {placed(fast_ability, Number(257), Number(380))};
  const struct_state s1 = next_state(s);
  EXPECT_EQ(s1.abilities.visible.size(), 1u);
  EXPECT_TRUE(s1.abilities.active.empty());
  // The counterpart: 340 lies within the old bird's 300..357, so this ability is collected.
  s.bird = struct_bird{Number(300), Number(0)};
  s.abilities.visible = {placed(fast_ability, Number(257), Number(340))};
  EXPECT_EQ(next_state(s).abilities.active.size(), 1u);
}

TEST_F(Step, SameScriptSameStep) {
  random::make_predictive(script({7, 8, 900, 40, 950, 45}));
  const struct_state s = next_state(get_initial_state());
  random::make_predictive(script({3, 4, 5}));
  const struct_state a = next_state(s);
  // The first call used up draws, so the script is installed afresh to give the second the same
  // ones.
  random::make_predictive(script({3, 4, 5}));
  const struct_state b = next_state(s);
  EXPECT_EQ(a, b);
}

TEST_F(Step, GameRunsHeadlessToGameOverThroughExportedFunctions) {
  for (int game = 0; game < 20; ++game) {
    random::seed(static_cast<std::uint64_t>(game));
    struct_state s = get_initial_state();
    int ticks = 0;
    do {
      s = next_state(s);
      ++ticks;
      // A simple pilot: flap whenever the bird sinks below 450.
      if (s.bird.y > Number(450) && s.bird.v_y > Number(0))
        s = struct_state{next_state_bird_onspace(s.bird, s.variables.momentum), s.pipes, s.score,
                         s.variables, s.abilities};
    } while (!invalid_state_p(s) && ticks < 100000);
    EXPECT_LT(ticks, 100000);
    ASSERT_LE(s.pipes.size(), 6u);
    for (std::size_t i = 1; i < s.pipes.size(); ++i) {
      // Pipes shift together, so the spacing holds at any scroll speed; the comparison leaves room
      // for rounding in the repeated subtractions.
      EXPECT_DOUBLE_EQ((s.pipes[i].x - s.pipes[i - 1].x).to_double(), 336.75);
    }
  }
}
