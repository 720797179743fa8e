// gapbird-sim: plays the game headless through the exported game functions.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <new>
#include <string>

#include "env/env.hpp"
#include "env/par.hpp"
#include "env/survival.hpp"
#include "game/constants.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "game/random.hpp"
#include "game/reader.hpp"
#include "platform/files/files.hpp"
#include "platform/imagekit/render.hpp"
#include "tools/sim/options.hpp"
#include "view/view.hpp"

namespace {

using namespace gapbird;
using namespace gapbird::main;

constexpr int exit_usage = 2;
constexpr int exit_rule = 3;

int usage_error(const std::string& message) {
  std::cerr << "gapbird-sim: " << message << "\n";
  return exit_usage;
}

// Standard output's last bytes and its close are checked: lost output is a
// failure, never a success.
int finish() {
  const std::string problem = files::finish_standard_output();
  return problem.empty() ? 0 : usage_error("cannot write standard output: " + problem);
}

int rule_error(const std::exception& e) {
  std::fflush(stdout);
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    std::cerr << "gapbird-sim: out of memory\n";
  } else {
    std::cerr << "gapbird-sim: error: " << e.what() << "\n";
  }
  return exit_rule;
}

// Raised for output that cannot be written: a usage problem, not a rule's.
struct output_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class run {
 public:
  explicit run(const sim::options& o) : o_(o) {}

  // Every new state goes through here: printed, drawn, then tested.
  void emit(const struct_state& s) {
    if (o_.trace) {
      line_.clear();
      print(line_, s);
      line_ += '\n';
      std::fwrite(line_.data(), 1, line_.size(), stdout);
    }
    if (o_.frames) {
      char name[32];
      std::snprintf(name, sizeof name, "%06lld.png", static_cast<long long>(frame_++));
      write_frame(s, (std::filesystem::path(*o_.frames) / name).string(), "--frames");
    }
  }

  // Drawing is a rule of the game (its failure is a rule's); writing is
  // output (its failure names the option, the file and the reason).
  static void write_frame(const struct_state& s, const std::string& path, const char* option) {
    const std::string png = imagekit::png_bytes(draw_frame(s));
    try {
      files::write_whole(path, png);
    } catch (const files::error& e) {
      throw output_error(std::string(option) + ": " + e.what());
    }
  }

  // The game-over test: the game's, and the ceiling's with --ceiling.
  bool over(const struct_state& s) const {
    return invalid_state_p(s) || (o_.ceiling && env::above_scene(s));
  }

  struct_state play(struct_state state) {
    emit(state);
    const std::int64_t limit = o_.ticks.value_or(sim::default_tick_limit);
    std::size_t next_key = 0;
    while (ticks_ < limit) {
      for (; next_key < o_.keys.size() && o_.keys[next_key].tick <= ticks_; ++next_key) {
        if (o_.keys[next_key].tick < ticks_) continue;
        state = change(state, o_.keys[next_key].key);
        emit(state);
        if (over(state)) {
          over_ = true;
          return state;
        }
      }
      state = next_state(state);
      ++ticks_;
      emit(state);
      if (over(state)) {
        over_ = true;
        return state;
      }
    }
    return state;
  }

  std::int64_t ticks() const { return ticks_; }
  bool over() const { return over_; }

 private:
  const sim::options& o_;
  std::string line_;
  std::int64_t ticks_ = 0;
  std::int64_t frame_ = 0;
  bool over_ = false;
};

// The env settings the options name: the draws, the pick-ups, the steps.
env::config game_of(const sim::options& o) {
  env::config game;
  game.bonus = o.bonus.value_or(env::config{}.bonus);
  game.script = o.script;
  game.ceiling = o.ceiling;
  game.frame_skip = o.frame_skip;
  game.repeat_action_probability = o.sticky;
  return game;
}

// --frame-skip and sticky actions: the game as an env plays it, a step at a time
// (its sticky draws seeded by --seed); the keys are the agent's flaps.
int play_steps(const sim::options& o, const std::optional<std::string>& state_text) {
  env::config game = game_of(o);
  game.max_episode_ticks = o.ticks.value_or(sim::default_tick_limit);
  std::string line;
  const auto print_world = [&line](const struct_state& s) {
    line.clear();
    print(line, s);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  };
  try {
    env::Env e(game);
    e.reset(o.seed.value_or(0));
    if (state_text) {
      try {
        e.set_state(read_state(*state_text));
      } catch (const read_error& err) {
        return usage_error(std::string("unreadable state: ") + err.what());
      }
    }
    if (o.trace) print_world(e.state());
    std::size_t next_key = 0;
    while (game.max_episode_ticks > 0 && !e.terminated() && !e.truncated()) {
      while (next_key < o.keys.size() && o.keys[next_key].tick < e.ticks()) ++next_key;
      const bool flap = next_key < o.keys.size() && o.keys[next_key].tick == e.ticks();
      e.step(flap ? 1 : 0);
      if (o.trace) print_world(e.state());
    }
    if (!o.trace) print_world(e.state());
    if (o.png) run::write_frame(e.state(), *o.png, "--png");
    if (o.summary) {
      std::fflush(stdout);
      std::cerr << "ticks=" << e.ticks() << " over=" << (e.terminated() ? "yes" : "no") << "\n";
    }
  } catch (const output_error& err) {
    return usage_error(err.what());
  } catch (const std::exception& err) {
    return rule_error(err);
  }
  return finish();
}

// --par: the longest game from the start under the ceiling rule, printed as
// the --keys line that replays it (space before tick T is "T:space").
int plan(const sim::options& o, const std::optional<std::string>& state_text) {
  const env::config game = game_of(o);  // par plays the ceiling rule whatever --ceiling says
  const std::uint64_t seed = o.seed.value_or(0);
  const std::int64_t limit = o.ticks.value_or(sim::default_par_tick_limit);
  std::optional<struct_state> start;
  if (state_text) {
    try {
      start = read_state(*state_text);
    } catch (const read_error& e) {
      return usage_error(std::string("unreadable state: ") + e.what());
    }
  }
  env::par_result r;
  try {
    if (!start) {
      r = env::closed_loop_par(game, seed, limit);
    } else if (o.sticky > 0) {
      r = env::closed_loop_par(game, seed, *start, limit);
    } else {
      r = env::par(game, seed, *start, limit);
    }
  } catch (const std::exception& e) {
    return rule_error(e);
  }
  // One action a step from the closed loop; one a tick from a given start
  // without sticky actions.
  const std::size_t per_action = start && o.sticky == 0 ? 1 : std::size_t(o.frame_skip);
  std::string line;
  for (std::size_t i = 0; i < r.actions.size(); ++i) {
    if (r.actions[i] == 0) continue;
    if (!line.empty()) line += ',';
    line += std::to_string(i * per_action) + ":space";
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (o.summary) {
    std::fflush(stdout);
    std::cerr << "ticks=" << r.ticks << " over=" << (r.over ? "yes" : "no") << "\n"
              << "par=" << (r.exact ? "exact" : "lower-bound") << "\n";
  }
  return finish();
}

// --survival: the exact programme's chance of reaching the limit.
int survival(const sim::options& o) {
  const env::config game = game_of(o);
  const std::int64_t limit = o.ticks.value_or(sim::default_par_tick_limit);
  double chance = 0;
  try {
    chance = env::survival_probability(game, o.seed.value_or(0), limit);
  } catch (const std::exception& e) {
    return rule_error(e);
  }
  char line[64];
  std::snprintf(line, sizeof line, "%.9f\n", chance);
  std::fputs(line, stdout);
  return finish();
}

int main_checked(int argc, char** argv) {
  sim::options o;
  const std::string problem = sim::parse_options(argc, argv, o);
  if (!problem.empty()) return usage_error(problem);
  if (o.help) {
    std::cout << sim::usage();
    return finish();
  }
  for (const std::string& old : o.deprecated) {
    std::cerr << "gapbird-sim: " << old << " (the old spelling goes in the next release)\n";
  }

  std::optional<std::string> state_text = o.state_text;
  if (o.state_file) {
    try {
      state_text = files::read_text_stream(*o.state_file, sim::max_state_file_size);
    } catch (const files::error& e) {
      return usage_error(std::string("--state-file: ") + e.what());
    }
  }
  if (o.par) return plan(o, state_text);
  if (o.survival) return survival(o);
  if (o.frame_skip > 1 || o.sticky > 0) return play_steps(o, state_text);
  if (o.frames) {
    std::error_code ec;
    std::filesystem::create_directories(*o.frames, ec);
    if (ec) return usage_error("--frames: cannot make " + *o.frames + ": " + ec.message());
  }

  if (o.bonus) {
    if (*o.bonus) {
      constants::enable_bonus();
    } else {
      constants::disable_bonus();
    }
  }
  if (o.seed) random::seed(*o.seed);
  if (o.script) random::make_predictive(*o.script);

  struct_state start;
  if (state_text) {
    try {
      start = read_state(*state_text);
    } catch (const read_error& e) {
      return usage_error(std::string("unreadable state: ") + e.what());
    }
  }

  run r(o);
  struct_state final_state;
  try {
    if (!state_text) start = get_initial_state();
    final_state = r.play(start);
  } catch (const output_error& e) {
    return usage_error(e.what());
  } catch (const std::exception& e) {
    return rule_error(e);
  }

  if (!o.trace) {
    std::string line = to_text(final_state);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  if (o.png) {
    try {
      run::write_frame(final_state, *o.png, "--png");
    } catch (const output_error& e) {
      return usage_error(e.what());
    } catch (const std::exception& e) {
      return rule_error(e);
    }
  }
  if (o.summary) {
    std::fflush(stdout);
    std::cerr << "ticks=" << r.ticks() << " over=" << (r.over() ? "yes" : "no") << "\n";
    // A lost summary is lost output like any other. Standard error itself
    // failed, so there is nowhere to say so: the status has to.
    if (!std::cerr.flush()) {
      finish();
      return exit_usage;
    }
  }
  return finish();
}

}  // namespace

int main(int argc, char** argv) {
  files::report_broken_pipes();
  try {
    return main_checked(argc, argv);
  } catch (const std::exception& e) {
    return rule_error(e);
  }
}
