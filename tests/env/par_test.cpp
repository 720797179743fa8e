// The ceiling rule (Env and gapbird-sim --ceiling agree on where the game
// ends) and par: on short horizons it finds the longest game an exhaustive
// search finds, and every schedule it prints replays to its tick count.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "env/env.hpp"
#include "env/par.hpp"
#include "game/reader.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using namespace gapbird;
using env::Env;

namespace {

const fs::path sim = GAPBIRD_SIM;

struct game_end {
  std::int64_t ticks = -1;
  bool over = true;
  friend bool operator==(const game_end&, const game_end&) = default;
};

// The first line of --summary: "ticks=N over=yes|no".
game_end summary_of(const std::string& err) {
  game_end g;
  const std::size_t at = err.find("ticks=");
  if (at == std::string::npos) return g;
  g.ticks = std::stoll(err.substr(at + 6));
  g.over = err.find("over=yes", at) != std::string::npos;
  return g;
}

std::string keys_of(const std::vector<std::uint8_t>& actions) {
  std::string out;
  for (std::size_t t = 0; t < actions.size(); ++t) {
    if (actions[t] == 0) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(t) + ":space";
  }
  return out;
}

// gapbird-sim playing `keys` with the ceiling rule: how the game ends.
game_end sim_replay(std::vector<std::string> start, const std::string& keys, std::int64_t limit) {
  start.insert(start.end(), {"--ceiling", "--keys", keys, "--max-episode-ticks",
                             std::to_string(limit), "--summary"});
  const auto r = gapbird::testing::run(sim, start);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return summary_of(r.err);
}

}  // namespace

TEST(Ceiling, EndsTheGameOnceTheBirdIsWhollyAboveTheScene) {
  // Flapping before every tick, the bird climbs 15 pixels a tick; without
  // the ceiling rule it flies on over the pipes.
  env::config on;
  on.ceiling = true;
  for (std::uint64_t seed : {1u, 2u, 77u}) {
    SCOPED_TRACE(seed);
    Env with(on), without;
    with.reset(seed);
    without.reset(seed);
    bool above_before = false;
    while (!with.terminated() && with.ticks() < 1000) {
      above_before = env::above_scene(with.state());
      with.step(1);
    }
    ASSERT_TRUE(with.terminated());
    EXPECT_TRUE(env::above_scene(with.state()));
    EXPECT_FALSE(above_before);
    const std::int64_t end = with.ticks();
    for (std::int64_t t = 0; t < end + 200; ++t) without.step(1);
    EXPECT_FALSE(without.terminated());

    const std::string keys = keys_of(std::vector<std::uint8_t>(std::size_t(end + 200), 1));
    const std::vector<std::string> start = {"--seed", std::to_string(seed)};
    EXPECT_EQ(sim_replay(start, keys, end + 200), (game_end{end, true}));
    auto args = start;
    args.insert(args.end(),
                {"--keys", keys, "--max-episode-ticks", std::to_string(end + 200), "--summary"});
    EXPECT_EQ(summary_of(gapbird::testing::run(sim, args).err), (game_end{end + 200, false}));
  }

  // The bird's bottom edge exactly on the scene's top line is above it.
  struct edge_case {
    const char* bird_y;
    bool above;
  };
  const edge_case edges[] = {
      {"-57", true}, {"-57.0", true}, {"-56.999", false}, {"-400.5", true}, {"0", false}};
  for (const edge_case& c : edges) {
    SCOPED_TRACE(c.bird_y);
    const main::struct_state s =
        main::read_state(std::string("(struct-state (struct-bird ") + c.bird_y +
                         " 0) (list (struct-pipe 300 640)) 0 (struct-variables 1.3 15.0 7.0) "
                         "(struct-abilities '() '()))");
    EXPECT_EQ(env::above_scene(s), c.above);
    Env with(on), without;
    with.set_state(s);
    without.set_state(s);
    EXPECT_EQ(with.terminated(), c.above);
    EXPECT_FALSE(without.terminated());
  }
}

namespace {

// The longest game within the limit, by trying every key sequence: plain
// recursion over the two actions with save and restore, cut at the end of
// the game, and cut short once a game lasts to the limit. Also notes every
// scroll speed met.
class exhaustive {
 public:
  explicit exhaustive(std::int64_t limit) : limit_(limit) {}
  game_end best(Env& e) {
    const Env::snapshot here = e.save();
    game_end best;
    for (int action : {0, 1}) {
      e.restore(here);
      e.step(action);
      ++games_stepped;
      speeds.insert(e.state().variables.scroll_speed.to_double());
      const game_end got =
          e.terminated() || e.truncated() ? game_end{e.ticks(), e.terminated()} : this->best(e);
      if (got.ticks > best.ticks || (got.ticks == best.ticks && best.over && !got.over)) {
        best = got;
      }
      if (!best.over && best.ticks == limit_) break;  // nothing is longer
    }
    return best;
  }
  std::int64_t games_stepped = 0;
  std::set<double> speeds;

 private:
  std::int64_t limit_;
};

}  // namespace

TEST(Par, FindsTheLongestGameOnShortHorizons) {
  enum class kind { choice, hopeless, pick_up };
  struct par_case {
    const char* name;
    kind what;
    const char* state;
    std::uint64_t seed;
    bool bonus;
    std::int64_t limit;
  };
  const par_case cases[] = {
      {"climb into a high opening, then a pipe closes the way", kind::choice,
       "(struct-state (struct-bird 400 0) (list (struct-pipe 150 330.0) (struct-pipe 600 390.0)) "
       "5.0 (struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))",
       3, true, 24},
      {"fall from one opening into a lower one", kind::choice,
       "(struct-state (struct-bird 180 0) (list (struct-pipe 120 200.0) (struct-pipe 300 420.0) "
       "(struct-pipe 20 480.0)) 9.0 (struct-variables 1.3 15.0 7.0) "
       "(struct-abilities '() '()))",
       8, false, 32},
      {"an opening out of reach", kind::hopeless,
       "(struct-state (struct-bird 150 0) (list (struct-pipe 420 350.0)) 0 "
       "(struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))",
       5, true, 20},
      {"a tomato brings the closing pipe sooner", kind::pick_up,
       "(struct-state (struct-bird 300 0) (list (struct-pipe 150 330.0) (struct-pipe 650 420.0)) "
       "2.0 (struct-variables 1.3 15.0 7.0) (struct-abilities (list (struct-ability "
       "#<image:hourglass:tomato> 30 (point 320 320) #<procedure:slow>)) '()))",
       11, true, 24},
  };
  for (const par_case& c : cases) {
    SCOPED_TRACE(c.name);
    const main::struct_state start = main::read_state(c.state);
    env::config game;
    game.bonus = c.bonus;
    game.ceiling = true;
    game.max_episode_ticks = c.limit;
    Env e(game);
    Env::snapshot from;
    from.world = start;
    from.draws = random::sources(c.seed).save();
    e.restore(from);
    exhaustive all(c.limit);
    const game_end best = all.best(e);

    switch (c.what) {
      case kind::choice: {  // without a key the game ends sooner
        Env idle(game);
        idle.restore(from);
        while (!idle.terminated() && !idle.truncated()) idle.step(0);
        EXPECT_TRUE(idle.terminated());
        EXPECT_TRUE(idle.ticks() < best.ticks || !best.over);
        break;
      }
      case kind::hopeless:
        EXPECT_TRUE(best.over);
        EXPECT_LT(best.ticks, c.limit);
        break;
      case kind::pick_up:  // some games take the tomato
        EXPECT_GT(all.speeds.size(), 1u);
        break;
    }

    const env::par_result r = env::par(game, c.seed, start, c.limit);
    EXPECT_EQ((game_end{r.ticks, r.over}), best) << all.games_stepped << " games stepped";
    EXPECT_EQ(r.actions.size(), static_cast<std::size_t>(r.ticks));
    EXPECT_EQ(r.reached_limit, !best.over && best.ticks == c.limit);
    // Without pruning the search is exhaustive, and says so.
    env::par_options wide;
    wide.beam_width = wide.max_beam_width = std::size_t{1} << 20;
    const env::par_result w = env::par(game, c.seed, start, c.limit, wide);
    EXPECT_TRUE(w.exact);
    EXPECT_EQ((game_end{w.ticks, w.over}), best);

    // gapbird-sim --par prints the same schedule, and it replays.
    std::vector<std::string> args = {"--seed", std::to_string(c.seed), "--state", c.state};
    if (!c.bonus) args.insert(args.end(), {"--bonus", "off"});
    auto planned = args;
    planned.insert(planned.end(),
                   {"--par", "--max-episode-ticks", std::to_string(c.limit), "--summary"});
    const auto p = gapbird::testing::run(sim, planned);
    ASSERT_EQ(p.exit_status, 0) << p.err;
    EXPECT_EQ(p.out, keys_of(r.actions) + "\n");
    EXPECT_EQ(summary_of(p.err), best);
    EXPECT_NE(p.err.find(r.exact ? "par=exact" : "par=lower-bound"), std::string::npos) << p.err;
    EXPECT_EQ(sim_replay(args, keys_of(r.actions), c.limit), best);
  }
}

TEST(Par, ALongGameReplaysThroughTheSim) {
  constexpr std::int64_t limit = 2000;
  const auto p = gapbird::testing::run(
      sim, {"--seed", "1", "--par", "--max-episode-ticks", std::to_string(limit), "--summary"});
  ASSERT_EQ(p.exit_status, 0) << p.err;
  ASSERT_FALSE(p.out.empty());
  const std::string keys = p.out.substr(0, p.out.size() - 1);
  const game_end planned = summary_of(p.err);
  EXPECT_EQ(planned, (game_end{limit, false}));  // a seed the planner sees through
  EXPECT_EQ(sim_replay({"--seed", "1"}, keys, limit), planned);

  // The same schedule from the API, whose score is the replayed game's.
  const env::par_result r = env::par(env::config{}, 1, limit);
  EXPECT_EQ(keys_of(r.actions), keys);
  env::config game;
  game.ceiling = true;
  Env e(game);
  e.reset(1);
  for (std::uint8_t a : r.actions) e.step(a);
  EXPECT_EQ(e.state().score.to_double(), r.score);
  EXPECT_EQ(e.ticks(), r.ticks);
}

// Par as a teacher: on the worlds of par's own game it mostly picks par's
// action (a flap a tick earlier or later is often as good), any thread count
// gives the same labels, and a game played by its labels alone survives as
// long as par's.
TEST(Par, TheTeachersLabelsFollowParAndPlayItsGame) {
  constexpr std::int64_t limit = 300;
  for (const int skip : {1, 4}) {
    SCOPED_TRACE("frame skip " + std::to_string(skip));
    env::config game;
    game.ceiling = true;
    game.frame_skip = skip;
    game.max_episode_ticks = limit;
    const env::par_result best = env::closed_loop_par(game, 3, limit);
    ASSERT_TRUE(best.reached_limit);

    Env e(game);
    e.reset(3);
    std::vector<Env::snapshot> worlds;
    for (std::uint8_t a : best.actions) {
      worlds.push_back(e.save());
      e.step(a);
    }
    worlds.push_back(e.save());  // over (truncated): labelled 0
    std::vector<std::uint8_t> one(worlds.size(), 9), two(worlds.size(), 9);
    env::par_actions(game, worlds, one, {}, 1);
    env::par_actions(game, worlds, two, {}, 2);
    EXPECT_EQ(one, two);
    EXPECT_EQ(one.back(), 0);
    std::size_t same = 0;
    for (std::size_t i = 0; i < best.actions.size(); ++i) same += one[i] == best.actions[i];
    EXPECT_GE(double(same) / double(best.actions.size()), 0.75);

    Env student(game);
    student.reset(3);
    while (!student.terminated() && !student.truncated()) {
      std::uint8_t label = 9;
      const Env::snapshot now = student.save();
      env::par_actions(game, std::span(&now, 1), std::span(&label, 1));
      student.step(label);
    }
    EXPECT_FALSE(student.terminated());
    EXPECT_EQ(student.ticks(), limit);
  }
}
