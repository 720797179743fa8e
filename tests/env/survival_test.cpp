// The programme over the bird's states: its scene and lattice are the game's
// own (every tick of real games agrees), it finds a way through exactly
// where a schedule exists, its chances are what the game gives under sticky
// actions, its bands bound the exact values, and the planner that plays by
// it never reads the sticky draws.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "env/env.hpp"
#include "env/par.hpp"
#include "env/pilot.hpp"
#include "env/survival.hpp"
#include "game/reader.hpp"

using namespace gapbird;
using env::Env;

namespace {

env::survival_rules exact_rules(int skip, double p, bool bonus = false) {
  env::survival_rules r;
  r.frame_skip = skip;
  r.repeat_action_probability = p;
  r.bonus = bonus;
  r.exact_edges = true;
  r.resolution = 1;
  return r;
}

env::config game_of(int skip, double p, bool bonus = false) {
  env::config c;
  c.ceiling = true;
  c.frame_skip = skip;
  c.repeat_action_probability = p;
  c.bonus = bonus;
  return c;
}

// A crude player who flaps now and then: games that go up and down.
int wobbly(const Env& e, std::uint64_t& draws) {
  draws = draws * 6364136223846793005ULL + 1442695040888963407ULL;
  const int pilot = env::pilot(e.observe());
  return (draws >> 60) == 0 ? 1 - pilot : pilot;
}

}  // namespace

TEST(Survival, ItsSceneAndLatticeAreTheGamesOwnTickByTick) {
  // Games without pick-ups, played one tick a step by the pilot with slips:
  // after every tick the bird is on the lattice (a speed of -13.7 + 1.3 m
  // after a flap, 1.3 j before the first), and alive exactly where the
  // programme's scene says.
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    env::config c = game_of(1, 0);
    c.max_episode_ticks = 800;
    Env e(c);
    e.reset(seed);
    const Env::snapshot start = e.save();
    const env::survival_programme p(exact_rules(1, 0), start.world, start.draws, 0, 800, 1);
    std::uint64_t draws = seed;
    while (!e.terminated() && !e.truncated()) {
      e.step(wobbly(e, draws));
      const env::lattice_bird b = env::lattice_of(e.state().bird);
      ASSERT_NEAR(e.state().bird.y.to_double() * 10, b.y10, 1e-6);
      ASSERT_NEAR(e.state().bird.v_y.to_double() * 10, b.v10, 1e-6);
      ASSERT_TRUE(b.v10 % 13 == 0 || (b.v10 + 137) % 13 == 0) << b.v10;
      ASSERT_EQ(p.alive_after(e.ticks(), b.y10), !e.terminated()) << "tick " << e.ticks();
    }
  }
}

TEST(Survival, WithoutStickyActionsItFindsAWayExactlyWhereASchedulesExists) {
  // Starts where a search of every schedule says whether any survives the
  // limit: the programme's chance is 1 or 0 accordingly.
  struct start_case {
    const char* state;
    std::int64_t limit;
  };
  const start_case cases[] = {
      {"(struct-state (struct-bird 180 0) (list (struct-pipe 120 200.0) (struct-pipe 300 420.0) "
       "(struct-pipe 20 480.0)) 9.0 (struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))",
       32},
      {"(struct-state (struct-bird 150 0) (list (struct-pipe 420 350.0)) 0 "
       "(struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))",
       20},
      {"(struct-state (struct-bird 400 0) (list (struct-pipe 150 330.0) (struct-pipe 600 390.0)) "
       "5.0 (struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))",
       24},
      {"(struct-state (struct-bird 300 -5.2) (list (struct-pipe 250 600.0)) 0 "
       "(struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))",
       40},
  };
  int survivable = 0;
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.state);
    const main::struct_state start = main::read_state(c.state);
    // Every schedule tried (a beam wide enough to lose none): exact.
    env::par_options wide;
    wide.beam_width = wide.max_beam_width = std::size_t{1} << 20;
    const env::par_result best = env::par(game_of(1, 0), 3, start, c.limit, wide);
    ASSERT_TRUE(best.exact);
    const env::survival_programme p(exact_rules(1, 0), start, random::sources(3).save(), 0, c.limit,
                                    64);
    EXPECT_EQ(p.loss(0, env::lattice_of(start.bird)), best.reached_limit ? 0.0 : 1.0);
    survivable += best.reached_limit;
  }
  EXPECT_GT(survivable, 0);
  EXPECT_LT(survivable, int(std::size(cases)));
}

TEST(Survival, WithStickyActionsItsChanceIsWhatTheGameGives) {
  // The programme's policy played in real games, each with sticky draws of
  // its own: the share lost is the chance it predicted, within the spread
  // of so many games. (A harsh protocol, so that many games are lost.)
  constexpr std::int64_t limit = 400;
  constexpr int games = 600;
  env::config c = game_of(4, 0.6);
  c.max_episode_ticks = limit;
  Env e(c);
  e.reset(21);
  const Env::snapshot start = e.save();
  const env::survival_programme p(exact_rules(4, 0.6), start.world, start.draws, 0, limit);
  const double predicted = p.loss(0, env::lattice_of(start.world.bird));
  ASSERT_GT(predicted, 0.1) << "a protocol this harsh loses some games";
  ASSERT_LT(predicted, 0.9);
  int lost = 0;
  for (int g = 0; g < games; ++g) {
    Env::snapshot s = start;
    s.sticky.state = 0x9e3779b97f4a7c15ULL * std::uint64_t(g + 1);
    e.restore(s);
    while (!e.terminated() && !e.truncated()) {
      const std::size_t i = *p.step_at(e.ticks());
      e.step(p.choose(i, env::lattice_of(e.state().bird)).action);
    }
    lost += e.terminated();
  }
  const double share = double(lost) / games;
  const double spread = std::sqrt(predicted * (1 - predicted) / games);
  EXPECT_NEAR(share, predicted, 4 * spread) << lost << " of " << games << " lost";
}

TEST(Survival, BandsBoundTheExactChances) {
  // The planner values heights in bands of several tenths: its chance of
  // losing is never below the exact one, and not far above it. Each width
  // the band arithmetic is compiled for, and one it divides by at run time.
  env::config c = game_of(4, 0.1);
  Env e0(c);
  e0.reset(8);
  const Env::snapshot start = e0.save();
  const env::survival_programme exact(exact_rules(4, 0.1), start.world, start.draws, 0, 600);
  for (const int resolution : {2, 3, 5, 10}) {
    SCOPED_TRACE(testing::Message() << "resolution " << resolution);
    env::survival_rules banded = exact_rules(4, 0.1);
    banded.resolution = resolution;
    const env::survival_programme bands(banded, start.world, start.draws, 0, 600);
    Env e(c);
    e.restore(start);
    int compared = 0;
    double excess = 0;
    while (!e.terminated() && e.ticks() < 400) {
      const std::size_t i = *exact.step_at(e.ticks());
      const env::lattice_bird b = env::lattice_of(e.state().bird);
      const double x = exact.loss(i, b), y = bands.loss(i, b);
      EXPECT_GE(y, x - 1e-6) << "tick " << e.ticks();
      excess += y - x;
      ++compared;
      e.step(exact.choose(i, b).action);
    }
    ASSERT_GT(compared, 40);
    EXPECT_LT(excess / compared, 0.02);
  }
}

TEST(Survival, BranchesInBandsBoundTheBranchesInTenths) {
  // With pick-ups, a programme of tenths whose branches are valued in bands
  // of half a pixel lies between the programme of tenths throughout and the
  // one of bands throughout, at every bird of a game.
  env::config c = game_of(4, 0.15, true);
  Env e(c);
  e.reset(10);  // a game whose touches matter in its first 200 ticks
  const Env::snapshot start = e.save();
  env::survival_rules tenths = exact_rules(4, 0.15, true);
  tenths.exact_edges = false;
  tenths.branch_within = 120;
  tenths.branch_ticks = 120;
  tenths.speed_weight = 3;
  env::survival_rules mixed = tenths, bands = tenths;
  mixed.branch_resolution = 5;
  bands.resolution = 5;
  const env::survival_programme a(tenths, start.world, start.draws, 0, 240);
  const env::survival_programme b(mixed, start.world, start.draws, 0, 240);
  const env::survival_programme z(bands, start.world, start.draws, 0, 240);
  ASSERT_GT(b.branches(), 0u);
  double below = 0, above = 0;
  while (!e.terminated() && e.ticks() < 200) {
    const std::size_t i = *b.step_at(e.ticks());
    const env::lattice_bird bird = env::lattice_of(e.state().bird);
    const env::survival_programme::choice x = a.choose(i, bird), y = b.choose(i, bird),
                                          w = z.choose(i, bird);
    for (int act = 0; act < 2; ++act) {
      ASSERT_GE(y.loss[act], x.loss[act] - 1e-6) << "tick " << e.ticks();
      ASSERT_LE(y.loss[act], w.loss[act] + 1e-6) << "tick " << e.ticks();
      below += y.loss[act] - x.loss[act];
      above += w.loss[act] - y.loss[act];
    }
    e.step(y.action);
  }
  EXPECT_GT(e.ticks(), 100);
  // The branches' bands and the programme's own both make a difference.
  EXPECT_GT(below, 1e-3);
  EXPECT_GT(above, 1e-3);
}

TEST(Survival, AnEndValuedByTheProgrammeAfterItIsTheProgrammeToTheLaterEnd) {
  // Without pick-ups the scene goes on the same, so a programme to tick 240
  // whose end is valued by a leg (played on, or a leaf) to 600 has the
  // losses of the programme to 600 at every step, and a played leg plays
  // the steps after 240 as that programme does. Bands of several tenths in
  // the leg bound the exact values from above.
  env::config c = game_of(4, 0.15);
  c.max_episode_ticks = 600;
  Env e(c);
  e.reset(14);
  const Env::snapshot start = e.save();
  const env::survival_rules exact = exact_rules(4, 0.15);
  const env::survival_programme whole(exact, start.world, start.draws, 0, 600);
  env::survival_rules with_leaf = exact;
  with_leaf.leaf_ticks = 360;
  env::survival_rules banded = exact;
  banded.resolution = 5;
  struct split_case {
    const char* what;
    env::survival_programme programme;
    std::int64_t horizon;  // the last tick it plays to
    bool same;             // the same losses as the whole's, or bounds of them
  };
  using leg = env::survival_programme::leg;
  constexpr std::size_t all = env::survival_programme::keep_all;
  split_case cases[] = {
      {"a leg played on",
       {exact, start.world, start.draws, 0, 240, all, leg{exact, 600, true}},
       600,
       true},
      {"a leaf", {with_leaf, start.world, start.draws, 0, 240}, 240, true},
      {"a leg in bands",
       {exact, start.world, start.draws, 0, 240, all, leg{banded, 600, true}},
       600,
       false},
  };
  for (const split_case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.programme.end_tick(), 240);
    EXPECT_EQ(k.programme.horizon(), k.horizon);
    Env game(c);
    game.restore(start);
    int compared = 0;
    double excess = 0;
    while (!game.terminated() && !game.truncated()) {
      const env::survival_programme* p = k.programme.playing(game.ticks());
      if (p == nullptr) break;
      const env::lattice_bird b = env::lattice_of(game.state().bird);
      const env::survival_programme::choice mine = p->choose(*p->step_at(game.ticks()), b);
      const env::survival_programme::choice best = whole.choose(*whole.step_at(game.ticks()), b);
      for (int a = 0; a < 2; ++a) {
        if (k.same) {
          ASSERT_NEAR(mine.loss[a], best.loss[a], 1e-6) << "tick " << game.ticks();
        } else {
          ASSERT_GE(mine.loss[a], best.loss[a] - 1e-6) << "tick " << game.ticks();
        }
        excess += mine.loss[a] - best.loss[a];
      }
      ++compared;
      game.step(best.action);
    }
    EXPECT_EQ(compared, k.horizon / 4);
    if (!k.same) {
      EXPECT_GT(excess, 0) << "bands of half a pixel add to the loss";
    }
  }
}

TEST(Survival, TheReferenceIsForGamesWithoutPickUps) {
  env::config c = game_of(4, 0.1, true);
  EXPECT_THROW(env::survival_probability(c, 1, 100), error);
  c.bonus = false;
  const double chance = env::survival_probability(c, 1, 600);
  EXPECT_GT(chance, 0.9);
  EXPECT_LE(chance, 1.0);
  // Without sticky actions, a game par survives is survived for sure.
  c.repeat_action_probability = 0;
  EXPECT_EQ(env::survival_probability(c, 1, 600), 1.0);
}

TEST(ClosedLoopPar, WithoutPickUpsPlaysTheReferencesBestActionAtEveryStep) {
  // The planner's losses and choices are the reference programme's (made
  // once from the start to the limit), step by step, also where its own
  // plans are made again (every few steps here); and its first chance is
  // survival_probability's.
  constexpr std::int64_t limit = 1600;
  env::config c = game_of(4, 0.15);
  c.max_episode_ticks = limit;
  for (const std::uint64_t seed : {6001u, 6002u}) {
    SCOPED_TRACE(seed);
    Env e(c);
    e.reset(seed);
    const Env::snapshot start = e.save();
    const env::survival_programme reference(env::reference_rules(4, 0.15, false), start.world,
                                            start.draws, 0, limit);
    env::closed_loop_options o;
    o.exact_kept_steps = 30;
    env::closed_loop_planner planner(c, limit, o);
    int steps = 0;
    while (!e.terminated() && !e.truncated()) {
      const Env::snapshot now = e.save();
      const env::lattice_bird b = env::lattice_of(now.world.bird);
      const env::survival_programme::choice mine = planner.choose(now.world, now.draws, now.ticks);
      const env::survival_programme::choice best =
          reference.choose(*reference.step_at(now.ticks), b);
      ASSERT_EQ(mine.loss[0], best.loss[0]) << "tick " << now.ticks;
      ASSERT_EQ(mine.loss[1], best.loss[1]) << "tick " << now.ticks;
      ASSERT_EQ(mine.action, best.action) << "tick " << now.ticks;
      if (steps == 0) {
        EXPECT_NEAR(1 - std::min(mine.loss[0], mine.loss[1]),
                    env::survival_probability(c, seed, limit), 1e-12);
      }
      e.step(mine.action);
      ++steps;
    }
    EXPECT_GT(steps, 60);
    EXPECT_EQ(planner.plans_made(), (steps + 29) / 30);
  }
}

TEST(ClosedLoopPar, NeverReadsTheStickyDraws) {
  // Saved games whose sticky generators are changed get the same choices:
  // the planner sees the world, its tick and its own draws, nothing else.
  env::config c = game_of(4, 0.1, true);
  c.max_episode_ticks = 10000;
  Env e(c);
  e.reset(33);
  std::vector<Env::snapshot> worlds;
  for (int step = 0; step < 200 && !e.terminated(); ++step) {
    if (step % 20 == 0) worlds.push_back(e.save());
    e.step(env::pilot(e.observe()));
  }
  std::vector<Env::snapshot> changed = worlds;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    changed[i].sticky.state ^= 0xdeadbeefcafef00dULL * (i + 1);
    changed[i].last_key = !changed[i].last_key;
  }
  std::vector<std::uint8_t> a(worlds.size()), b(worlds.size());
  std::vector<float> la(2 * worlds.size()), lb(2 * worlds.size());
  env::par_actions(c, worlds, a, {}, 2, la);
  env::par_actions(c, changed, b, {}, 2, lb);
  EXPECT_EQ(a, b);
  EXPECT_EQ(la, lb);
}

TEST(ClosedLoopPar, PlaysTheGameOfItsSeedToItsEndAndReplays) {
  env::config c = game_of(4, 0.1, true);
  c.max_episode_ticks = 1200;
  for (const std::uint64_t seed : {5u, 6u}) {
    SCOPED_TRACE(seed);
    const env::par_result r = env::closed_loop_par(c, seed, 1200);
    EXPECT_FALSE(r.exact);
    EXPECT_GE(r.restarts, 1);
    Env replay(c);
    replay.reset(seed);
    for (const std::uint8_t a : r.actions) replay.step(a);
    EXPECT_EQ(replay.ticks(), r.ticks);
    EXPECT_EQ(replay.terminated(), r.over);
    EXPECT_EQ(replay.state().score.to_double(), r.score);
  }
}
