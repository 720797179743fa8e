// A player who sees only an observation: the worlds it pictures show what
// the real one shows (the same state vector, the same frame) and are worlds
// the game could make, the hidden part differs from picture to picture, and
// the planner playing as that player plays one reproducible game, par's own
// when it sees everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "env/env.hpp"
#include "env/par.hpp"
#include "env/sight.hpp"
#include "view/view.hpp"

using namespace gapbird;
using env::sight;
using main::struct_ability;
using main::struct_state;

namespace {

// Worlds of long games with pick-ups: the rules stepped on their own (a bird
// that meets a pipe flies on), flapping whenever the bird is below 450, so
// that it sweeps through pick-ups and keeps abilities running. One world
// every 23 ticks, with its tick.
struct dated_world {
  struct_state world;
  std::int64_t tick;
};

std::vector<dated_world> worlds_of(std::uint64_t seed, std::int64_t ticks) {
  random::sources from(seed);
  const main::game_context game{from, constants::bonus_abilities};
  struct_state w = main::get_initial_state(from);
  std::vector<dated_world> out;
  for (std::int64_t t = 1; t <= ticks; ++t) {
    if (w.bird.y > Number(450)) main::change_in_place(w, " ", from);
    main::next_state_in_place(w, game);
    if (t % 23 == 0 || t < 4) out.push_back({w, t});
  }
  return out;
}

std::vector<std::uint8_t> frame_of(const struct_state& w) {
  std::vector<std::uint8_t> f(env::frame_bytes);
  env::render_rgb(w, f);
  return f;
}

bool is_kind(const struct_ability& a, const struct_ability& kind) { return a.next == kind.next; }

// The times a running ability of this kind can have: counted down by the
// game's rule from the catalogue's.
std::set<double> running_times(const struct_ability& kind) {
  std::set<double> out;
  std::vector<struct_ability> one{kind};
  while (!one.empty()) {
    out.insert(one.front().time.to_double());
    main::time_counter_in_place(one);
  }
  return out;
}

// Everything a game's world can hold, whatever was drawn: the pipes, pick-ups
// and running abilities of `real` in number, place and kind, new openings and
// placements within the game's ranges, times the count-down gives.
void expect_a_games_world(const struct_state& pictured, const struct_state& real,
                          std::int64_t tick) {
  EXPECT_EQ(pictured.bird, real.bird);
  EXPECT_EQ(pictured.variables, real.variables);
  EXPECT_EQ(pictured.score, real.score);
  ASSERT_EQ(pictured.pipes.size(), real.pipes.size());
  for (std::size_t i = 0; i < real.pipes.size(); ++i) {
    EXPECT_EQ(pictured.pipes[i].x, real.pipes[i].x);
    const Number& gap = pictured.pipes[i].gap_y;
    EXPECT_TRUE(gap.is_integer() && gap >= Number(120) && gap < Number(560)) << to_text(gap);
  }
  ASSERT_EQ(pictured.abilities.visible.size(), real.abilities.visible.size());
  for (const struct_ability& a : pictured.abilities.visible) {
    ASSERT_TRUE(a.pos);
    EXPECT_TRUE(is_kind(a, main::slow_ability) || is_kind(a, main::fast_ability));
    EXPECT_TRUE(a.pos->y.is_integer() && a.pos->y >= Number(30) && a.pos->y < Number(550));
    EXPECT_GT(a.pos->x.to_double() + 40, 0);
    EXPECT_LT(a.pos->x.to_double(), 2000);
    // Placed this tick (an integer x), or moved since.
    EXPECT_TRUE(a.pos->x.is_integer() ? a.pos->x >= Number(300) : tick > 0);
  }
  const std::vector<struct_ability>& active = pictured.abilities.active;
  ASSERT_EQ(active.size(), real.abilities.active.size());
  for (std::size_t i = 0; i < active.size(); ++i) {
    EXPECT_EQ(active[i].next, real.abilities.active[i].next);
    EXPECT_EQ(running_times(active[i]).count(active[i].time.to_double()), 1u);
    // Oldest first: a later touch of the same kind has at least as long left.
    for (std::size_t j = i + 1; j < active.size(); ++j) {
      if (active[j].next == active[i].next) {
        EXPECT_GE(active[j].time, active[i].time);
      }
    }
  }
}

env::config v2_rules() {
  env::config c;
  c.ceiling = true;
  c.frame_skip = 4;
  c.repeat_action_probability = 0.15;
  return c;
}

}  // namespace

TEST(Sight, APicturedWorldShowsWhatTheRealOneShowsAndIsAGamesWorld) {
  // What the observation shows is kept exactly: the state vector, bit for
  // bit, or the whole frame, pixel for pixel.
  struct sight_case {
    sight what;
    std::uint64_t seed;
  };
  for (const sight_case& k : {sight_case{sight::state, 3}, sight_case{sight::state, 8},
                              sight_case{sight::screen, 3}, sight_case{sight::screen, 8}}) {
    SCOPED_TRACE(std::string(env::name_of(k.what)) + " seed " + std::to_string(k.seed));
    random::sources draws(k.seed + 100);
    int running = 0;
    for (const dated_world& d : worlds_of(k.seed, 2500)) {
      SCOPED_TRACE(d.tick);
      const struct_state p = env::pictured_world(d.world, k.what, d.tick, true, draws);
      if (k.what == sight::state) {
        ASSERT_EQ(env::observe(p), env::observe(d.world));
      } else {
        ASSERT_EQ(frame_of(p), frame_of(d.world));
      }
      expect_a_games_world(p, d.world, d.tick);
      running += d.world.abilities.active.size() >= 2;
    }
    // The games met what makes a picture hard: several abilities running.
    EXPECT_GT(running, 10);
  }
}

TEST(Sight, WhatIsHiddenDiffersFromPictureToPicture) {
  // Two pictures of the same world: the openings not shown, the pick-ups not
  // shown and the times left differ (each somewhere, over the games), and
  // what was drawn spreads over the game's ranges. Seeing everything, the
  // picture is the world itself.
  for (const sight what : {sight::state, sight::screen}) {
    SCOPED_TRACE(std::string(env::name_of(what)));
    random::sources draws(5);
    int openings = 0, pickups = 0, times = 0, worlds = 0;
    double lowest = 1e9, highest = -1e9, nearest = 1e9, farthest = -1e9;
    for (const dated_world& d : worlds_of(21, 2000)) {
      if (d.tick < 10) continue;
      ++worlds;
      const struct_state a = env::pictured_world(d.world, what, d.tick, true, draws);
      const struct_state b = env::pictured_world(d.world, what, d.tick, true, draws);
      openings += a.pipes != b.pipes;
      pickups += a.abilities.visible != b.abilities.visible;
      times += a.abilities.active != b.abilities.active;
      for (std::size_t i = 0; i < a.pipes.size(); ++i) {
        if (a.pipes[i] == d.world.pipes[i]) continue;
        lowest = std::min(lowest, a.pipes[i].gap_y.to_double());
        highest = std::max(highest, a.pipes[i].gap_y.to_double());
      }
      for (const struct_ability& p : a.abilities.visible) {
        nearest = std::min(nearest, p.pos->x.to_double());
        farthest = std::max(farthest, p.pos->x.to_double());
      }
      EXPECT_EQ(env::pictured_world(d.world, sight::all, d.tick, true, draws), d.world);
    }
    // Every picture has openings of its own (four or more pipes hidden).
    EXPECT_EQ(openings, worlds);
    EXPECT_GT(pickups, worlds / 2);
    EXPECT_GT(times, 0);
    EXPECT_LT(lowest, 160);
    EXPECT_GT(highest, 520);
    EXPECT_GT(farthest, 1500);
    if (what == sight::state) {
      EXPECT_LT(nearest, 100);  // behind the bird, as in the game
    }
  }
}

TEST(Sight, SeeingEverythingThePlayerIsThePlannersOwnGame) {
  // The closed-loop planner's game, step for step, also with two samples
  // (identical worlds give identical chances, and their mean the same choice).
  env::config c = v2_rules();
  c.max_episode_ticks = 400;
  const env::par_result par = env::closed_loop_par(c, 5, 400);
  env::sighted_options o;
  o.samples = 2;
  const env::par_result r = env::sighted_par(c, 5, 400, o);
  EXPECT_EQ(r.actions, par.actions);
  EXPECT_EQ(r.ticks, par.ticks);
  EXPECT_EQ(r.score, par.score);
  EXPECT_EQ(r.restarts, 2 * par.restarts);
}

TEST(Sight, ThePlayerPlaysOneGameForASeedAndItReplays) {
  // The pictures' draws come from the seed: the same seed, the same game,
  // which an Env reset with it replays.
  struct play_case {
    sight what;
    bool bonus;
    std::int64_t limit;
    int samples;
  };
  for (const play_case& k :
       {play_case{sight::state, false, 400, 2}, play_case{sight::screen, false, 400, 1},
        play_case{sight::state, true, 120, 1}, play_case{sight::screen, true, 120, 2}}) {
    SCOPED_TRACE(std::string(env::name_of(k.what)) + (k.bonus ? " with pick-ups" : ""));
    env::config c = v2_rules();
    c.bonus = k.bonus;
    c.max_episode_ticks = k.limit;
    env::sighted_options o;
    o.sees = k.what;
    o.samples = k.samples;
    const env::par_result r = env::sighted_par(c, 7, k.limit, o);
    EXPECT_EQ(env::sighted_par(c, 7, k.limit, o).actions, r.actions);
    EXPECT_EQ(r.restarts, std::int64_t(r.actions.size()) * k.samples);  // a plan a picture
    env::Env replay(c);
    replay.reset(7);
    for (const std::uint8_t a : r.actions) replay.step(a);
    EXPECT_EQ(replay.ticks(), r.ticks);
    EXPECT_EQ(replay.terminated(), r.over);
    EXPECT_EQ(replay.state().score.to_double(), r.score);
  }
}

TEST(Sight, RefusesWhatItCannotPlay) {
  EXPECT_THROW(env::sight_of("pixels"), env::setting_error);
  env::sighted_options o;
  o.sees = sight::state;
  o.samples = 0;
  EXPECT_THROW(env::sighted_par(v2_rules(), 1, 100, o), env::setting_error);
  o.samples = 1;
  EXPECT_THROW(env::sighted_par(v2_rules(), 1, 0, o), error);
}
