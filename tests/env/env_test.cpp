// Games as objects: an Env plays exactly the game gapbird-sim plays, a Batch
// gives the same results on any number of threads, and a saved env replays
// exactly what followed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "env/batch.hpp"
#include "env/env.hpp"
#include "env/pilot.hpp"
#include "game/printer.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using namespace gapbird;
using env::Env;

namespace {

const fs::path sim = GAPBIRD_SIM;

// Line breaks are dropped, a last line without one still counts, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct played {
  std::vector<std::string> tick_states;  // the world after every tick, printed
  std::string keys;                      // the flaps, as gapbird-sim's --keys
  bool over = false;
};

// Plays on from wherever the env stands, without a reset, until the game terminates or max_ticks
// have passed. The times in keys count from this call, so they fit a run of the sim only when the
// env has just been reset.
played play(Env& e, std::int64_t max_ticks) {
  played p;
  env::observation o = e.observe();
  for (std::int64_t t = 0; t < max_ticks && !e.terminated(); ++t) {
    const int action = env::pilot(o);
    // The flap is noted under the tick about to be played, before the step: flaps at ticks 5 and
    // 12 give "5:space,12:space".
    if (action == 1) p.keys += (p.keys.empty() ? "" : ",") + std::to_string(t) + ":space";
    const env::step_result r = e.step(action);
    o = r.obs;
    p.tick_states.push_back(e.state_text());
    if (r.terminated) {
      p.over = true;
      break;
    }
  }
  return p;
}

// gapbird-sim's trace with the same keys, the lines after key presses left
// out: the world after every tick.
std::vector<std::string> sim_ticks(std::vector<std::string> args, const played& p,
                                   std::int64_t max_ticks) {
  // The sim's episode is cut at the number of ticks the caller wants to compare.
  args.insert(args.end(), {"--trace", "--max-episode-ticks", std::to_string(max_ticks)});
  if (!p.keys.empty()) args.insert(args.end(), {"--keys", p.keys});
  const auto r = gapbird::testing::run(sim, args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  std::vector<std::string> ticks;
  std::size_t at = 1;  // past the start state
  std::size_t key = 0;
  // Turns the commas into line breaks so that lines_of can split the list; no keys give an empty
  // list.
  const std::vector<std::string> keys = lines_of([&] {
    std::string k = p.keys;
    for (char& c : k) c = c == ',' ? '\n' : c;
    return k;
  }());
  for (std::int64_t t = 0; at < lines.size(); ++t) {
    while (key < keys.size() && std::stoll(keys[key]) == t) {
      ++key;
      ++at;  // the state after the key press
    }
    // Skipping key lines may have moved past the end, so the bound is checked again.
    if (at < lines.size()) ticks.push_back(lines[at++]);
  }
  return ticks;
}

}  // namespace

TEST(Env, PlaysExactlyWhatTheSimPlays) {
  // Each case describes one game twice, as settings and seed for the Env and as arguments for the
  // sim; the two must be changed together.
  struct differential_case {
    const char* name;
    env::config settings;
    std::uint64_t seed;
    std::vector<std::string> sim_args;
  };
  env::config scripted;
  scripted.script = std::vector<Number>{Number(10),   Number(20),  Number(1000), Number(100),
                                        Number(1100), Number(110), Number(300),  Number(250)};
  env::config no_bonus;
  no_bonus.bonus = false;
  const differential_case cases[] = {
      {"seed 1", {}, 1, {"--seed", "1"}},
      {"seed 424242", {}, 424242, {"--seed", "424242"}},
      {"seed 9, bonus off", no_bonus, 9, {"--seed", "9", "--bonus", "off"}},
      {"scripted", scripted, 0, {"--script", "10,20,1000,100,1100,110,300,250"}},
  };
  constexpr std::int64_t max_ticks = 3000;
  for (const differential_case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e(c.settings);
    e.reset(c.seed);
    const played p = play(e, max_ticks);
    // Without this, a game that ended almost at once would pass the comparison while showing very
    // little.
    ASSERT_GT(p.tick_states.size(), 30u) << "the pilot should keep the bird up a while";
    // The sim gets as many ticks as the env really played, not max_ticks, so both lists end at the
    // same tick even when the game terminated early.
    EXPECT_EQ(sim_ticks(c.sim_args, p, std::int64_t(p.tick_states.size())), p.tick_states);
  }
}

TEST(Env, RewardsAddUpToTheScoreAndEpisodesEndOrAreCut) {
  env::config short_episodes;
  // Fewer than the 21 ticks a bird without flaps needs to land, so the cut comes before a landing.
  short_episodes.max_episode_ticks = 15;
  Env e(short_episodes);
  e.reset(3);
  double total = 0;
  env::step_result r;
  do {
    r = e.step(e.observe()[0] > 0.45f ? 1 : 0);
    total += r.reward;
  } while (!r.terminated && !r.truncated);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(e.ticks(), 15);
  EXPECT_EQ(Number(total), e.state().score);  // the same repeated sum, exactly
  EXPECT_THROW(e.step(0), gapbird::error);    // over: reset first
  // The reset makes the next refusal one of the action 2 itself, not of stepping an episode that
  // is over.
  e.reset();
  EXPECT_THROW(e.step(2), gapbird::error);

  // Without flaps the bird lands after 21 ticks: terminated, not truncated.
  Env falling;
  falling.reset(5);
  int steps = 0;
  do {
    r = falling.step(0);
    ++steps;
  } while (!r.terminated);
  EXPECT_EQ(steps, 21);
  EXPECT_FALSE(r.truncated);
}

TEST(Env, SavedGamesReplayExactlyAsRecordsAndAsText) {
  Env e;
  e.reset(11);
  for (int t = 0; t < 120; ++t) e.step(env::pilot(e.observe()));
  ASSERT_FALSE(e.terminated()) << "the pilot should keep the bird up a while";
  // The record and the text are taken at the same tick, before play moves the env on, so both have
  // to lead to the same continuation.
  const Env::snapshot saved = e.save();
  const std::string text = e.save_text();
  const played first = play(e, 400);
  ASSERT_GT(first.tick_states.size(), 50u);

  // The env has played on for up to 400 ticks, so this has to take it back, random draws included,
  // for the same pipes to follow.
  e.restore(saved);
  EXPECT_EQ(play(e, 400).tick_states, first.tick_states);

  Env other;  // another game, forked from the text
  other.restore_text(text);
  // Comparing the saves checks more than the printed world: it would also show a difference that
  // only matters later in the game.
  EXPECT_EQ(other.save(), saved);
  EXPECT_EQ(play(other, 400).tick_states, first.tick_states);

  // A scripted game saves where its script stands.
  env::config scripted;
  scripted.script = std::vector<Number>{Number(5), Number(400), Number(60), Number(700)};
  Env s(scripted);
  s.reset(0);
  s.step(0);
  const std::string at_tick_one = s.save_text();
  // Playing on from the tick just saved gives the reference for the env restored below.
  const played rest = play(s, 50);
  Env t(scripted);
  t.restore_text(at_tick_one);
  EXPECT_EQ(play(t, 50).tick_states, rest.tick_states);

  // A damaged text changes nothing.
  const Env::snapshot before = t.save();
  std::string damaged = at_tick_one;
  // Skips the ten characters of "generator " and overwrites the first five of what follows,
  // leaving the rest of the text intact.
  damaged.replace(damaged.find("generator ") + 10, 5, "x y z");
  EXPECT_THROW(t.restore_text(damaged), gapbird::error);
  // This text breaks off inside the world, so the reader runs out of input instead of meeting a
  // wrong value.
  EXPECT_THROW(t.restore_text("gapbird-env 1\n(struct-state"), gapbird::error);
  EXPECT_EQ(t.save(), before);

  // Setting only the world starts an episode from it.
  t.set_state(first.tick_states.front());
  EXPECT_EQ(t.state_text(), first.tick_states.front());
  // The world comes from tick 121 of the first game, yet the count starts at 0, because set_state
  // takes over the world and not the episode's progress.
  EXPECT_EQ(t.ticks(), 0);
}

TEST(Env, ScriptsWithValuesThatAreNotNumbersAreRefusedAsTheSimRefusesThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Values are counted from 1 and the first bad one is named, which the case with two bad values
  // pins down. Huge, negative and negative zero values are numbers and stay accepted.
  const struct {
    std::vector<Number> script;
    std::string says;  // empty: accepted
  } cases[] = {
      {{Number(nan)}, "script: value 1 is not a number: \"+nan.0\""},
      {{Number(5), Number(inf), Number(60)}, "script: value 2 is not a number: \"+inf.0\""},
      {{Number(5), Number(400.5), Number(60), Number(-inf)},
       "script: value 4 is not a number: \"-inf.0\""},
      {{Number(-inf), Number(nan)}, "script: value 1 is not a number: \"-inf.0\""},
      {{Number(1.0e30), Number(-5), Number(-0.0), Number(700)}, ""},
  };
  for (const auto& c : cases) {
    // Joins the printed values with commas, the form --script takes, so that the sim is given the
    // same script as the Env.
    std::string listed;
    for (const Number& v : c.script) {
      if (!listed.empty()) listed += ',';
      listed += to_text(v);
    }
    SCOPED_TRACE(listed);
    env::config scripted;
    scripted.script = c.script;
    try {
      Env e(scripted);
      // Reached only when the constructor accepted the script, so a case that expects a message
      // fails here.
      EXPECT_EQ(c.says, "");
      // The constructor leaves a game ready to observe without a reset, and even a script value of
      // 1e30 must not put an infinity into the observation.
      for (const float x : e.observe()) EXPECT_TRUE(std::isfinite(x));
    } catch (const gapbird::error& e) {
      EXPECT_EQ(e.what(), c.says);
    }
    // The sim reads the same printed values and gives the same answer.
    const auto r = gapbird::testing::run(sim, {"--script", listed, "--max-episode-ticks", "1"});
    if (c.says.empty()) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
    } else {
      EXPECT_EQ(r.exit_status, 2);
      // The sim puts its name and two dashes before the same message, giving "gapbird-sim:
      // --script: value 1 ..." for the first case.
      EXPECT_EQ(r.err, "gapbird-sim: --" + c.says + "\n");
    }
  }
}

TEST(Env, RestoreTextRefusesAnythingAfterTheGeneratorAndChangesNothing) {
  env::config scripted;
  scripted.script = std::vector<Number>{Number(5), Number(400), Number(60), Number(700)};
  Env saved_env(scripted);
  for (int t = 0; t < 3; ++t) saved_env.step(t % 2);
  const std::string saved = saved_env.save_text();
  // The tails are appended directly to the saved text, so they begin on a new line only if it ends
  // with a line break.
  ASSERT_EQ(saved.back(), '\n');

  // Control characters must appear escaped in the message, a line break as \x0a. The tail that
  // starts with a zero byte is built with its length, 12, because a plain C string would end at
  // that byte and leave the tail empty.
  const struct {
    std::string tail;
    std::string found;  // the start of the quoted excerpt in the message
  } tails[] = {
      {"ticks 99", "\"ticks 99\""},
      {"over 1 1\n", "\"over 1 1\\x0a\""},
      {"ticks 99\nover 1 1\n", "\"ticks 99\\x0aover 1 1\\x0a\""},
      {"\n", "\"\\x0a\""},
      {std::string("\0garbage\x1b[2J", 12), "\"\\x00garbage\\x1b[2J\""},
      {saved, "\"gapbird-env 2\\x0a(struct-state"},  // a second save, cut short
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(t.found);
    Env e;
    // A game unlike the saved one, so that a restore which took over some fields before it failed
    // would show in the text.
    e.reset(7);
    e.step(1);
    const std::string before = e.save_text();
    try {
      e.restore_text(saved + t.tail);
      ADD_FAILURE() << "accepted";
    } catch (const gapbird::error& err) {
      const std::string expected =
          "restore_text: expected the end of the saved text, found " + t.found;
      // Only the start is compared, because the excerpt of a long tail is cut short.
      EXPECT_TRUE(std::string_view(err.what()).starts_with(expected)) << err.what();
    }
    EXPECT_EQ(e.save_text(), before);
  }

  // The text as saved, with or without its last line break, and nothing else.
  for (const std::string& whole : {saved, saved.substr(0, saved.size() - 1)}) {
    // Built without a script, so the script in the restored game has to come from the text.
    Env e;
    e.restore_text(whole);
    EXPECT_EQ(e.save(), saved_env.save());
  }

  // A script value that is not a number is damage too.
  std::string damaged = saved;
  // The search starts at the script's own line so that a 400 elsewhere in the text is left alone.
  // The value stands between two others, which is why it has a space on both sides.
  damaged.replace(damaged.find(" 400 ", damaged.find("\nscript ")), 5, " +nan.0 ");
  Env e;
  const std::string before = e.save_text();
  EXPECT_THROW(e.restore_text(damaged), gapbird::error);
  EXPECT_EQ(e.save_text(), before);
}

namespace {

// The rows of all steps end to end: with 37 games, the reward of game i at step s is entry 37 * s
// + i.
struct batch_run {
  std::vector<float> states;
  std::vector<double> rewards;
  std::vector<std::uint8_t> terminated, truncated;
};

// Steps a batch with the pilot's actions; everything it wrote, step by step.
batch_run run_batch(int threads, int steps, env::config game = {}) {
  env::batch_config c;
  // A prime number of games, so 2, 3 or 8 threads cannot share them out evenly.
  c.num_envs = 37;
  c.threads = threads;
  c.game = game;
  env::Batch b(c);
  const std::size_t n = std::size_t(c.num_envs);
  env::batch_buffers buffers = b.make_buffers();
  // The view points into the vectors of buffers, so these must outlive it and keep their size
  // while the batch writes through it.
  const env::outputs out = buffers.view();
  // These names are bound by position, so they have to follow the order of the members in
  // batch_buffers.
  auto& [states, pixels, rewards, terminated, truncated, final_states, final_pixels] = buffers;
  std::vector<std::uint8_t> actions(n);
  b.reset(100, out);
  batch_run all;
  for (int s = 0; s < steps; ++s) {
    for (std::size_t i = 0; i < n; ++i) {
      env::observation o;
      // The states lie game after game, so game i starts at entry i * observation_size.
      std::copy_n(states.data() + i * env::observation_size, env::observation_size, o.data());
      actions[i] = std::uint8_t(env::pilot(o));
    }
    b.step(actions, out);
    // The next step overwrites the buffers, so their contents are copied out now.
    all.states.insert(all.states.end(), states.begin(), states.end());
    all.rewards.insert(all.rewards.end(), rewards.begin(), rewards.end());
    all.terminated.insert(all.terminated.end(), terminated.begin(), terminated.end());
    all.truncated.insert(all.truncated.end(), truncated.begin(), truncated.end());
  }
  return all;
}

}  // namespace

TEST(Batch, SameResultsOnAnyNumberOfThreads) {
  env::config short_episodes;
  short_episodes.max_episode_ticks = 150;  // truncations too
  // The run on one thread is the reference for all the others.
  const batch_run one = run_batch(1, 600, short_episodes);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    const batch_run many = run_batch(threads, 600, short_episodes);
    EXPECT_EQ(many.states, one.states);
    EXPECT_EQ(many.rewards, one.rewards);
    EXPECT_EQ(many.terminated, one.terminated);
    EXPECT_EQ(many.truncated, one.truncated);
  }
  // Equal results mean little unless games ended both ways during the run, so both kinds of end
  // must have occurred.
  EXPECT_GT(std::count(one.terminated.begin(), one.terminated.end(), 1), 10);
  EXPECT_GT(std::count(one.truncated.begin(), one.truncated.end(), 1), 10);
}

TEST(Batch, EachGameIsASeededEnvThatResetsOnTheStepAfterItsEnd) {
  env::batch_config c;
  c.num_envs = 3;
  c.threads = 2;
  env::Batch b(c);
  env::batch_buffers buffers = b.make_buffers();
  const env::outputs out = buffers.view();
  const auto& [states, pixels, rewards, terminated, truncated, final_states, final_pixels] =
      buffers;
  b.reset(40, out);

  // Game 2 is the env seeded with 40 + 2, given the same actions; after its
  // end, the next step brings the first world of its next episode.
  Env alone;
  alone.reset(42);
  std::vector<std::uint8_t> none(3, 0);
  bool ended = false;
  // The bound only keeps the loop finite if no end is ever reported; without flaps the bird lands
  // long before it.
  for (int step = 0; step < 200 && !ended; ++step) {
    b.step(none, out);
    const env::step_result r = alone.step(0);
    EXPECT_EQ(b.env(2).state_text(), alone.state_text());
    EXPECT_EQ(std::vector<float>(states.begin() + 2 * 18, states.begin() + 3 * 18),
              std::vector<float>(r.obs.begin(), r.obs.end()));
    EXPECT_EQ(terminated[2], r.terminated);
    ended = b.ended(2);
    if (ended) {
      EXPECT_EQ(main::to_text(b.final_state(2)), alone.state_text());
    }
  }
  ASSERT_TRUE(ended);
  // This step plays no tick in game 2: it puts the new episode's first world in place, with reward
  // 0 and both end flags cleared.
  b.step(none, out);
  alone.reset();  // the next episode: the draws go on
  EXPECT_EQ(b.env(2).state_text(), alone.state_text());
  EXPECT_EQ(rewards[2], 0.0);
  EXPECT_EQ(terminated[2], 0);
  EXPECT_EQ(truncated[2], 0);
  EXPECT_FALSE(b.ended(2));
}

TEST(Batch, RefusesBuffersTooSmallAndBadActions) {
  env::batch_config c;
  c.num_envs = 4;
  env::Batch b(c);
  env::batch_buffers buffers = b.make_buffers();
  const env::outputs out = buffers.view();
  std::vector<std::uint8_t> actions(4, 0);
  // Four games need 4 * 18 = 72 floats, so a span of 10 is refused.
  EXPECT_THROW(b.reset(0, env::outputs{.states = std::span<float>(buffers.states).first(10)}),
               gapbird::error);
  // A proper reset first, so the two refusals below are about the actions alone.
  b.reset(0, out);
  EXPECT_THROW(b.step(std::span<const std::uint8_t>(actions).first(3), out), gapbird::error);
  actions[1] = 7;
  EXPECT_THROW(b.step(actions, out), gapbird::error);
}

TEST(Batch, SameStepAutoresetReturnsTheNextEpisodesFirstObservationAndTheFinalOne) {
  for (const env::obs_kind kind : {env::obs_kind::state, env::obs_kind::grey}) {
    SCOPED_TRACE(int(kind));
    env::batch_config c;
    c.num_envs = 5;
    c.threads = 2;
    c.game.obs_type = kind;
    c.autoreset_mode = env::autoreset::same_step;
    c.game.max_episode_ticks = 60;  // truncations beside the crashes
    c.game.grey_size = {16, 16};
    env::Batch b(c);
    env::batch_buffers got = b.make_buffers();
    const env::outputs out = got.view();
    b.reset(70, out);

    // Each game is an Env of its own seed, reset as soon as it ends.
    std::vector<std::unique_ptr<Env>> alone;
    for (int i = 0; i < 5; ++i) {
      alone.push_back(std::make_unique<Env>(c.game));
      alone.back()->reset(std::uint64_t(70 + i));
    }
    const std::size_t length = b.observation_length();
    const auto observation_of = [&](const Env& e) {
      // Both kinds are compared as bytes. The length counts entries, so a state takes 4 bytes for
      // each, 72 in all, and a grey frame takes one.
      std::vector<std::uint8_t> bytes(length * (kind == env::obs_kind::state ? 4 : 1));
      if (kind == env::obs_kind::state) {
        e.observe(std::span<float>(reinterpret_cast<float*>(bytes.data()), length));
      } else {
        e.render_grey(bytes);
      }
      return bytes;
    };
    const auto observation_at = [&](bool final, int i) {
      const std::size_t bytes = kind == env::obs_kind::state ? 4 * length : length;
      const auto* base = kind == env::obs_kind::state
                             ? reinterpret_cast<const std::uint8_t*>(
                                   (final ? got.final_states : got.states).data())
                             : (final ? got.final_pixels : got.pixels).data();
      return std::vector<std::uint8_t>(base + std::size_t(i) * bytes,
                                       base + std::size_t(i + 1) * bytes);
    };
    int ends = 0;
    std::vector<std::uint8_t> actions(5);
    for (int step = 0; step < 400; ++step) {
      // Each game flaps on every ninth step, shifted by its number: game 0 at steps 0 and 9, game
      // 4 at steps 5 and 14. The games therefore do not all move alike.
      for (int i = 0; i < 5; ++i) actions[std::size_t(i)] = std::uint8_t((step + i) % 9 == 0);
      b.step(actions, out);
      for (int i = 0; i < 5; ++i) {
        Env& e = *alone[std::size_t(i)];
        const env::step_result r = e.step(actions[std::size_t(i)]);
        EXPECT_EQ(got.rewards[std::size_t(i)], r.reward);
        EXPECT_EQ(got.terminated[std::size_t(i)], r.terminated);
        EXPECT_EQ(got.truncated[std::size_t(i)], r.truncated);
        EXPECT_EQ(b.ended(i), r.terminated || r.truncated);
        // The batch has already moved on to the next episode, while e still stands at the end of
        // the old one. The final values have to be compared before e is reset.
        if (r.terminated || r.truncated) {
          ++ends;
          EXPECT_EQ(observation_at(true, i), observation_of(e));
          EXPECT_EQ(main::to_text(b.final_state(i)), e.state_text());
          EXPECT_EQ(b.final_ticks(i), e.ticks());
          e.reset();
        }
        // Holds on ordinary steps too; after an end, e has just been reset, so this compares first
        // observations.
        EXPECT_EQ(observation_at(false, i), observation_of(e));
      }
    }
    // The cap of 60 ticks alone gives each game at least six ends in 400 steps, 30 in all.
    EXPECT_GT(ends, 10);
  }
}

TEST(Env, AFrameStackHoldsTheLastFramesOldestFirstAndStartsWithTheFirstRepeated) {
  env::config c;
  c.obs_type = env::obs_kind::grey;
  c.grey_size = {90, 60};  // (height, width)
  c.frame_stack = 3;
  Env stacked(c);
  env::config plain = c;
  plain.frame_stack = 1;
  Env single(plain);  // the same game, one frame at a time
  const std::size_t one = 60 * 90;
  ASSERT_EQ(stacked.observation_length(), 3 * one);
  std::vector<std::vector<std::uint8_t>> history;
  // The first argument is for states and stays empty, since a grey observation goes into the
  // bytes.
  const auto frame = [&] {
    std::vector<std::uint8_t> f(one);
    single.write_observation({}, f);
    return f;
  };
  const auto stack = [&] {
    std::vector<std::uint8_t> s(3 * one);
    stacked.write_observation({}, s);
    return s;
  };
  stacked.reset(9);
  single.reset(9);
  // Models the stack by hand: after one step it holds frames 0, 0, 1 and after three steps 1, 2,
  // 3.
  history.assign(3, frame());
  for (int step = 0; step < 40; ++step) {
    std::vector<std::uint8_t> expected;
    for (const auto& f : history) expected.insert(expected.end(), f.begin(), f.end());
    ASSERT_EQ(stack(), expected) << "step " << step;
    const int action = step % 4 == 0;
    stacked.step(action);
    single.step(action);
    history.erase(history.begin());
    history.push_back(frame());
  }
  // Frames move while the game goes on, so the stack is not one frame thrice.
  const std::vector<std::uint8_t> s = stack();
  EXPECT_NE(std::vector<std::uint8_t>(s.begin(), s.begin() + one),
            std::vector<std::uint8_t>(s.end() - one, s.end()));
  // A restore starts a new stack: the restored world's frame repeated.
  stacked.restore(stacked.save());
  // The world is unchanged by the save and restore, so only the loss of the older frames can make
  // the first and last frame equal.
  const std::vector<std::uint8_t> r = stack();
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.begin() + one),
            std::vector<std::uint8_t>(r.end() - one, r.end()));
  c.frame_stack = env::max_frame_stack + 1;
  // The braces matter: Env(c) as a statement would declare a new variable c instead of building an
  // env from the settings.
  EXPECT_THROW(Env{c}, gapbird::error);
}
