#include "env/env.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "game/excerpt.hpp"
#include "game/printer.hpp"
#include "game/reader.hpp"
#include "view/view.hpp"

namespace gapbird::env {

namespace {

// Room in the world's lists for what a game holds at its busiest, so that
// stepping seldom has to grow them (and, once grown, never again).
void make_room(main::struct_state& world) {
  world.pipes.reserve(static_cast<std::size_t>(constants::no_pipes.integer()) + 1);
  world.abilities.visible.reserve(16);
  world.abilities.active.reserve(16);
}

// A scripted draw is a coordinate or a size in the world: NaN or an infinity
// would spread into every observation of the episode.
bool finite(const Number& n) noexcept { return std::isfinite(n.to_double()); }

}  // namespace

void check_world(const main::struct_state& world, const char* where) {
  const auto check = [where](const Number& n, const char* what) {
    if (!std::isfinite(n.to_double())) {
      throw error(std::string(where) + ": expected a world of finite numbers; " + what + " is " +
                  gapbird::to_text(n));
    }
  };
  check(world.bird.y, "the bird's y");
  check(world.bird.v_y, "the bird's speed");
  for (const main::struct_pipe& p : world.pipes) {
    check(p.gap_y, "a pipe's gap-y");
    check(p.x, "a pipe's x");
  }
  check(world.score, "the score");
  check(world.variables.gravity, "gravity");
  check(world.variables.momentum, "momentum");
  check(world.variables.scroll_speed, "the scroll speed");
  for (const auto* list : {&world.abilities.visible, &world.abilities.active}) {
    for (const main::struct_ability& a : *list) {
      check(a.time, "an ability's time");
      if (a.pos) {
        check(a.pos->x, "an ability's x");
        check(a.pos->y, "an ability's y");
      }
    }
  }
}

bool above_scene(const main::struct_state& world) {
  return world.bird.y + constants::bird_height <= Number(0);
}

Env::Env(config settings) : settings_(std::move(settings)), sources_(std::uint64_t{0}) {
  check(settings_);
  if (settings_.obs_type == obs_kind::grey && settings_.frame_stack > 1) {
    frames_.resize(std::size_t(settings_.frame_stack) * grey_bytes());
  }
  make_room(world_);
  reset(0);
}

bool Env::over(const main::struct_state& world) const {
  return main::invalid_state_p(world) || (settings_.ceiling && above_scene(world));
}

main::game_context Env::context() noexcept {
  return main::game_context{sources_, settings_.bonus ? constants::bonus_abilities : 0};
}

std::uint64_t side_draws::next() noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool side_draws::chance(double p) noexcept {
  // Exact for every p: 53 bits of a draw against p scaled to 2^53.
  return double(next() >> 11) < p * 9007199254740992.0;
}

namespace {

// The side generators' seeds, far from each other and from the seed itself.
constexpr std::uint64_t sticky_salt = 0x5717c4a5e0f1a2b3ULL;
constexpr std::uint64_t levels_salt = 0x1e7e15d0c0ffee01ULL;

}  // namespace

observation Env::reset(std::uint64_t seed) {
  if (settings_.num_levels > 0) {
    // The seed chooses the levels to come, each from the set.
    levels_.state = seed ^ levels_salt;
    return reset();
  }
  return play(seed, seed ^ sticky_salt);
}

observation Env::reset() {
  if (settings_.num_levels > 0) {
    const std::uint64_t level =
        std::uint64_t(settings_.start_level) + levels_.next() % std::uint64_t(settings_.num_levels);
    // The sticky draws from the levels' stream too, not from the level: a
    // level played again meets other sticky ticks, so that none can be
    // learnt by heart.
    return play(level, levels_.next() ^ sticky_salt);
  }
  return start_episode();
}

observation Env::play(std::uint64_t seed, std::uint64_t sticky_seed) {
  if (settings_.script) {
    sources_.make_predictive(*settings_.script);
  } else {
    sources_.platform.seed(seed);
  }
  sticky_.state = sticky_seed;
  return start_episode();
}

observation Env::start_episode() {
  main::start_world_in_place(world_, sources_);
  ticks_ = 0;
  steps_ = 0;
  last_key_ = false;
  terminated_ = false;
  truncated_ = false;
  push_frame(true);
  return observe();
}

void Env::push_frame(bool new_episode) {
  if (frames_.empty()) return;
  const std::size_t one = grey_bytes();
  const std::span<std::uint8_t> last = std::span(frames_).last(one);
  if (!new_episode) std::memmove(frames_.data(), frames_.data() + one, frames_.size() - one);
  render_grey(last);
  if (new_episode) {
    for (std::size_t at = 0; at + one < frames_.size(); at += one) {
      std::memcpy(frames_.data() + at, last.data(), one);
    }
  }
}

std::size_t Env::observation_length() const noexcept {
  switch (settings_.obs_type) {
    case obs_kind::state:
      return observation_size;
    case obs_kind::grey:
      return std::size_t(settings_.frame_stack) * grey_bytes();
    case obs_kind::rgb:
      return frame_bytes;
  }
  return 0;
}

void Env::write_observation(std::span<float> states, std::span<std::uint8_t> pixels) const {
  switch (settings_.obs_type) {
    case obs_kind::state:
      observe(states);
      return;
    case obs_kind::grey:
      if (frames_.empty()) {
        render_grey(pixels);
      } else {
        if (pixels.size() < frames_.size())
          throw error("write_observation: expected room for the frames");
        std::memcpy(pixels.data(), frames_.data(), frames_.size());
      }
      return;
    case obs_kind::rgb:
      render_rgb(pixels);
      return;
  }
}

bool Env::tick(bool key, const main::game_context& game) {
  // A sticky tick keeps the key as it was at the previous tick: a key held
  // down from there presses nothing new, and the agent's press waits.
  const double p = settings_.repeat_action_probability;
  if (p > 0 && sticky_.chance(p)) key = false;
  // The same rules as the game: the key, then one tick.
  if (key) main::change_in_place(world_, " ", sources_);
  main::next_state_in_place(world_, game);
  ++ticks_;
  last_key_ = key;
  return key;
}

step_result Env::step(int action) {
  if (action != 0 && action != 1) {
    throw error("step: expected the action 0 (nothing) or 1 (space), given " +
                std::to_string(action));
  }
  if (terminated_ || truncated_) throw error("step: the episode is over; reset first");
  // The settings read once: the rules are called with the world by
  // reference, so the compiler would read them again after every call.
  const int frame_skip = settings_.frame_skip;
  const std::int64_t limit = settings_.max_episode_ticks;
  const main::game_context game = context();
  bool pressed = false;
  // The reward is what the score gained, so that an episode's rewards summed
  // in order are its score exactly under any frame skip: 0.1 times the ticks
  // played differs from the game's tick-by-tick sum in the last digits.
  const double before = world_.score.to_double();
  for (int i = 0; i < frame_skip; ++i) {
    // The agent's key: its flap until a press has gone through this step.
    pressed = tick(action == 1 && !pressed, game) || pressed;
    terminated_ = over(world_);
    if (terminated_) break;
    if (limit > 0 && ticks_ >= limit) break;
  }
  ++steps_;
  truncated_ = limit > 0 && ticks_ >= limit;
  if (!frames_.empty()) push_frame(false);
  step_result r;
  env::observe(world_, r.obs);
  r.reward = world_.score.to_double() - before;
  r.terminated = terminated_;
  r.truncated = truncated_;
  return r;
}

void Env::render_grey(std::span<std::uint8_t> out) const {
  env::render_grey(world_, settings_.grey_size[1], settings_.grey_size[0], out);
}

std::size_t Env::grey_bytes() const noexcept {
  return std::size_t(settings_.grey_size[1]) * std::size_t(settings_.grey_size[0]);
}

std::string Env::state_text() const { return main::to_text(world_); }

void Env::set_state(const main::struct_state& world) {
  check_world(world, "set_state");
  world_ = world;
  make_room(world_);
  ticks_ = 0;
  steps_ = 0;
  last_key_ = false;
  terminated_ = over(world_);
  truncated_ = false;
  push_frame(true);
}

void Env::set_state(std::string_view printed) { set_state(main::read_state(printed)); }

Env::snapshot Env::save() const {
  return snapshot{world_, sources_.save(), ticks_,  terminated_, truncated_,
                  steps_, last_key_,       sticky_, levels_};
}

void Env::restore(const snapshot& saved) {
  check_world(saved.world, "restore");
  world_ = saved.world;
  make_room(world_);
  sources_.restore(saved.draws);
  ticks_ = saved.ticks;
  steps_ = saved.steps;
  last_key_ = saved.last_key;
  sticky_ = saved.sticky;
  levels_ = saved.levels;
  terminated_ = saved.terminated;
  truncated_ = saved.truncated;
  push_frame(true);
}

// One item a line:
//   gapbird-env 1
//   WORLD (its printed form)
//   ticks N
//   over TERMINATED TRUNCATED (0 or 1)
//   draws normal|scripted
//   script POSITION V V ... (the script, its placeholder 0 first)
//   generator STATE
//   steps N
//   sticky LAST_KEY STATE (0 or 1, then the side generator's state)
//   levels STATE
// (The last three lines came with version 2; a version 1 text restores
// with a step count equal to its tick count and fresh side draws.)
std::string Env::save_text() const {
  const snapshot s = save();
  std::string out = "gapbird-env 2\n";
  out += main::to_text(s.world);
  out += "\nticks " + std::to_string(s.ticks);
  out += "\nover " + std::to_string(int(s.terminated)) + " " + std::to_string(int(s.truncated));
  out += s.draws.scripted ? "\ndraws scripted" : "\ndraws normal";
  out += "\nscript " + std::to_string(s.draws.seq.position());
  for (const Number& v : s.draws.seq.all()) {
    out += ' ';
    append_text(out, v);
  }
  out += "\ngenerator " + s.draws.platform;
  out += "\nsteps " + std::to_string(s.steps);
  out += "\nsticky " + std::to_string(int(s.last_key)) + " " + std::to_string(s.sticky.state);
  out += "\nlevels " + std::to_string(s.levels.state) + "\n";
  return out;
}

namespace {

// A saved text's line as its words: split at single spaces, each word
// non-empty; a tab, a control character or a doubled space is damage.
std::optional<std::vector<std::string_view>> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && static_cast<unsigned char>(line[i]) < 0x20) return std::nullopt;
    if (i == line.size() || line[i] == ' ') {
      if (i == start) return std::nullopt;
      words.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// A whole word as a number in range: digits only (no sign, no spaces), no
// wrapping past the type.
template <class T>
bool number_in(std::string_view word, T low, T high, T& out) {
  if (word.empty() || word[0] < '0' || word[0] > '9') return false;
  T v{};
  const auto r = std::from_chars(word.data(), word.data() + word.size(), v);
  if (r.ec != std::errc() || r.ptr != word.data() + word.size() || v < low || v > high)
    return false;
  out = v;
  return true;
}

constexpr std::int64_t no_limit = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t any_state = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void Env::restore_text(std::string_view text) {
  const auto fail = [](const std::string& what) -> void {
    throw error("restore_text: expected " + what);
  };
  // Lines, each ended by a line break (the last one's may be missing), and
  // where each begins.
  std::vector<std::string_view> lines;
  std::vector<std::size_t> starts;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    starts.push_back(start);
    start = end + 1;
  }
  std::size_t at = 0;
  // The next line as words: `count` of them, the first `name` (or any count
  // from `count` on with `open`).
  const auto next = [&](const char* name, std::size_t count, const char* shape,
                        bool open = false) -> std::vector<std::string_view> {
    if (at >= lines.size()) fail(std::string("the line ") + shape);
    const auto words = words_of(lines[at++]);
    if (!words || words->empty() || (*words)[0] != name ||
        (open ? words->size() < count : words->size() != count)) {
      fail(std::string("the line ") + shape + ", found " + quoted_excerpt(lines[at - 1], 40));
    }
    return *words;
  };
  const auto header = next("gapbird-env", 2, "\"gapbird-env 2\"");
  if (header[1] != "1" && header[1] != "2") fail("the line \"gapbird-env 2\"");
  const bool version_2 = header[1] == "2";
  snapshot s;
  if (at >= lines.size()) fail("a world");
  s.world = main::read_state(lines[at++]);
  check_world(s.world, "restore_text");
  {
    const auto w = next("ticks", 2, "\"ticks N\"");
    if (!number_in<std::int64_t>(w[1], 0, no_limit, s.ticks)) fail("\"ticks N\" with N from 0");
  }
  {
    const auto w = next("over", 3, "\"over T U\" with 0 or 1");
    int t = 0, u = 0;
    if (!number_in(w[1], 0, 1, t) || !number_in(w[2], 0, 1, u)) fail("\"over T U\" with 0 or 1");
    s.terminated = t == 1;
    s.truncated = u == 1;
  }
  {
    const auto w = next("draws", 2, "\"draws normal|scripted\"");
    if (w[1] != "normal" && w[1] != "scripted") fail("\"draws normal|scripted\"");
    s.draws.scripted = w[1] == "scripted";
  }
  {
    const auto w = next("script", 3, "\"script POSITION V ...\"", true);
    std::size_t position = 0;
    if (!number_in<std::size_t>(w[1], 0, w.size() - 3, position)) {
      fail("a script position inside the script");
    }
    std::vector<Number> values;
    for (std::size_t i = 2; i < w.size(); ++i) {
      Number n;
      if (!parse_number(w[i], n) || !finite(n)) fail("finite numbers in the script");
      values.push_back(n);
    }
    s.draws.seq = random::script(std::move(values));
    for (std::size_t i = 0; i < position; ++i) s.draws.seq.drop_front();
  }
  if (at >= lines.size() || !lines[at].starts_with("generator ")) fail("\"generator STATE\"");
  s.draws.platform = std::string(lines[at++].substr(10));
  s.steps = s.ticks;
  if (version_2) {
    {
      const auto w = next("steps", 2, "\"steps N\"");
      if (!number_in<std::int64_t>(w[1], 0, s.ticks, s.steps)) {
        fail("\"steps N\" with N from 0 to the tick count");
      }
    }
    {
      const auto w = next("sticky", 3, "\"sticky K STATE\" with K 0 or 1");
      int key = 0;
      if (!number_in(w[1], 0, 1, key) ||
          !number_in<std::uint64_t>(w[2], 0, any_state, s.sticky.state)) {
        fail("\"sticky K STATE\" with K 0 or 1 and a state from 0 to 18446744073709551615");
      }
      s.last_key = key == 1;
    }
    {
      const auto w = next("levels", 2, "\"levels STATE\"");
      if (!number_in<std::uint64_t>(w[1], 0, any_state, s.levels.state)) {
        fail("\"levels STATE\" with a state from 0 to 18446744073709551615");
      }
    }
  }
  // Lines after the saved text's last are damage, not something to skip.
  if (at != lines.size()) {
    fail("the end of the saved text, found " + quoted_excerpt(text.substr(starts[at]), 40));
  }
  // Checked before anything changes: a damaged text leaves the env as it was.
  random::generator check;
  check.set_state(s.draws.platform);
  restore(s);
}

}  // namespace gapbird::env
