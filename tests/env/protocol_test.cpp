// Frame skip and sticky actions: a step of k ticks is k ticks of the game, a
// sticky game is the plain game of the keys it really pressed (the world's
// draws untouched), and closed-loop par is par without sticky actions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "env/env.hpp"
#include "env/par.hpp"
#include "env/pilot.hpp"

using namespace gapbird;
using env::Env;

namespace {

env::config with(int skip, double p) {
  env::config c;
  c.ceiling = true;
  c.frame_skip = skip;
  c.repeat_action_probability = p;
  return c;
}

// A fixed pattern of flaps that keeps a bird alive for a while.
int pattern(std::int64_t step) { return step % 7 == 0 || step % 11 == 3 ? 1 : 0; }

}  // namespace

TEST(Protocol, AStepOfKTicksIsKTicksWithTheFlapBeforeTheFirst) {
  for (const int k : {2, 3, 4}) {
    SCOPED_TRACE(k);
    Env skipping(with(k, 0));
    Env ticking(with(1, 0));
    skipping.reset(42);
    ticking.reset(42);
    for (std::int64_t step = 0; step < 60 && !skipping.terminated(); ++step) {
      const env::step_result r = skipping.step(pattern(step));
      double reward = 0;
      for (int i = 0; i < k && !ticking.terminated(); ++i) {
        reward += ticking.step(i == 0 ? pattern(step) : 0).reward;
      }
      ASSERT_EQ(skipping.state(), ticking.state()) << "step " << step;
      EXPECT_EQ(skipping.ticks(), ticking.ticks());
      EXPECT_EQ(skipping.steps(), step + 1);
      EXPECT_DOUBLE_EQ(r.reward, reward);
      EXPECT_EQ(r.terminated, ticking.terminated());
    }
  }
}

TEST(Protocol, TheTickLimitHoldsWhateverTheSkip) {
  env::config c = with(4, 0);
  c.ceiling = false;
  c.max_episode_ticks = 10;
  Env e(c);
  e.reset(3);
  EXPECT_FALSE(e.step(0).truncated);        // 4 ticks
  EXPECT_FALSE(e.step(0).truncated);        // 8
  const env::step_result last = e.step(0);  // 2 more, cut at the limit
  EXPECT_TRUE(last.truncated);
  EXPECT_EQ(e.ticks(), 10);
  EXPECT_DOUBLE_EQ(last.reward, 2 * 0.1);
}

TEST(Protocol, AStickyGameIsThePlainGameOfTheKeysReallyPressed) {
  Env sticky(with(1, 0.3));
  Env again(with(1, 0.3));
  Env plain(with(1, 0));
  sticky.reset(7);
  again.reset(7);
  plain.reset(7);
  int held_or_dropped = 0;
  for (std::int64_t step = 0; step < 300 && !sticky.terminated(); ++step) {
    sticky.step(pattern(step));
    again.step(pattern(step));
    ASSERT_EQ(sticky.save(), again.save()) << "the same seed and actions replay exactly";
    // The key the sticky tick really used, pressed in a game without sticky
    // actions: the same world, so the sticky draws left the world's alone.
    const bool key = sticky.save().last_key;
    held_or_dropped += key != (pattern(step) == 1);
    plain.step(key ? 1 : 0);
    ASSERT_EQ(plain.state(), sticky.state()) << "step " << step;
  }
  EXPECT_GT(held_or_dropped, 0) << "at p = 0.3 some key was held or dropped";
}

TEST(Protocol, ASnapshotCarriesTheStickyDrawsThroughItsText) {
  Env e(with(2, 0.25));
  e.reset(11);
  for (int step = 0; step < 20; ++step) e.step(pattern(step));
  const std::string text = e.save_text();
  Env copy(with(2, 0.25));
  copy.restore_text(text);
  for (int step = 20; step < 60 && !e.terminated(); ++step) {
    e.step(pattern(step));
    copy.step(pattern(step));
    ASSERT_EQ(e.save(), copy.save());
  }
}

TEST(Protocol, ClosedLoopParIsParWithoutStickyActionsAndBeatsThePilotWithThem) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const env::config plain = with(2, 0);
    const env::par_result open = env::par(plain, seed, 400);
    const env::par_result closed = env::closed_loop_par(plain, seed, 400);
    EXPECT_EQ(closed.ticks, open.ticks);
    EXPECT_EQ(closed.score, open.score);

    // With sticky actions: at least the pilot's game (the same sticky draws).
    env::config c = with(2, 0.25);
    c.max_episode_ticks = 400;
    const env::par_result par = env::closed_loop_par(c, seed, 400);
    Env pilot(c);
    pilot.reset(seed);
    while (!pilot.terminated() && !pilot.truncated()) pilot.step(env::pilot(pilot.observe()));
    EXPECT_GE(par.ticks, pilot.ticks());
    // Its actions replay to its game: the sticky draws are the env's own.
    Env replay(c);
    replay.reset(seed);
    for (const std::uint8_t a : par.actions) replay.step(a);
    EXPECT_EQ(replay.ticks(), par.ticks);
  }
}

TEST(Protocol, ResetsWithoutASeedPlayTheLevelsOfTheSet) {
  env::config levels;
  levels.num_levels = 3;
  levels.start_level = 100;
  Env e(levels);
  std::vector<env::observation> firsts;
  for (const std::uint64_t seed : {100u, 101u, 102u}) firsts.push_back(Env().reset(seed));
  e.reset(5);
  for (int i = 0; i < 20; ++i) {
    const env::observation o = e.reset();
    EXPECT_NE(std::find(firsts.begin(), firsts.end(), o), firsts.end());
  }
}
