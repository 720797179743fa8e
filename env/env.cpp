#include "env/env.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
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

bool Env::tick(bool key) {
  // A sticky tick keeps the key as it was at the previous tick: a key held
  // down from there presses nothing new, and the agent's press waits.
  if (settings_.repeat_action_probability > 0 &&
      sticky_.chance(settings_.repeat_action_probability)) {
    key = false;
  }
  // The same rules as the game: the key, then one tick.
  if (key) main::change_in_place(world_, " ", sources_);
  main::next_state_in_place(world_, context());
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
  bool pressed = false;
  int played = 0;
  for (int i = 0; i < settings_.frame_skip; ++i) {
    // The agent's key: its flap until a press has gone through this step.
    pressed = tick(action == 1 && !pressed) || pressed;
    ++played;
    terminated_ = over(world_);
    if (terminated_) break;
    if (settings_.max_episode_ticks > 0 && ticks_ >= settings_.max_episode_ticks) break;
  }
  ++steps_;
  truncated_ = settings_.max_episode_ticks > 0 && ticks_ >= settings_.max_episode_ticks;
  push_frame(false);
  step_result r;
  env::observe(world_, r.obs);
  r.reward = played * main::score_per_tick.to_double();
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

void Env::restore_text(std::string_view text) {
  const auto fail = [](const std::string& what) -> void {
    throw error("restore_text: expected " + what);
  };
  std::istringstream in{std::string(text)};
  std::string line;
  const auto next_line = [&](const char* what) {
    if (!std::getline(in, line)) fail(what);
  };
  next_line("the line \"gapbird-env 2\"");
  if (line != "gapbird-env 1" && line != "gapbird-env 2") fail("the line \"gapbird-env 2\"");
  const bool version_2 = line == "gapbird-env 2";
  snapshot s;
  next_line("a world");
  s.world = main::read_state(line);
  next_line("the tick count");
  {
    std::istringstream l(line);
    std::string word;
    if (!(l >> word >> s.ticks) || word != "ticks" || s.ticks < 0) fail("\"ticks N\"");
  }
  next_line("whether the episode is over");
  {
    std::istringstream l(line);
    std::string word;
    int t = 0, u = 0;
    if (!(l >> word >> t >> u) || word != "over" || t < 0 || t > 1 || u < 0 || u > 1) {
      fail("\"over T U\" with 0 or 1");
    }
    s.terminated = t == 1;
    s.truncated = u == 1;
  }
  next_line("the mode of the draws");
  if (line != "draws normal" && line != "draws scripted") fail("\"draws normal|scripted\"");
  s.draws.scripted = line == "draws scripted";
  next_line("the script");
  {
    std::istringstream l(line);
    std::string word;
    std::size_t position = 0;
    if (!(l >> word >> position) || word != "script") fail("\"script POSITION V ...\"");
    std::vector<Number> values;
    for (std::string v; l >> v;) {
      Number n;
      if (!parse_number(v, n) || !finite(n)) fail("finite numbers in the script");
      values.push_back(n);
    }
    if (values.empty() || position >= values.size()) fail("a script position inside the script");
    s.draws.seq = random::script(std::move(values));
    for (std::size_t i = 0; i < position; ++i) s.draws.seq.drop_front();
  }
  next_line("the generator");
  if (line.rfind("generator ", 0) != 0) fail("\"generator STATE\"");
  s.draws.platform = line.substr(10);
  s.steps = s.ticks;
  if (version_2) {
    next_line("the step count");
    {
      std::istringstream l(line);
      std::string word;
      if (!(l >> word >> s.steps) || word != "steps" || s.steps < 0) fail("\"steps N\"");
    }
    next_line("the sticky actions' state");
    {
      std::istringstream l(line);
      std::string word;
      int key = 0;
      if (!(l >> word >> key >> s.sticky.state) || word != "sticky" || key < 0 || key > 1) {
        fail("\"sticky K STATE\" with K 0 or 1");
      }
      s.last_key = key == 1;
    }
    next_line("the levels' state");
    {
      std::istringstream l(line);
      std::string word;
      if (!(l >> word >> s.levels.state) || word != "levels") fail("\"levels STATE\"");
    }
  }
  // The line break save_text ends with, and nothing more: lines appended to a
  // saved text are damage, not something to skip.
  if (const std::string rest{std::istreambuf_iterator<char>(in), {}}; !rest.empty()) {
    fail("the end of the saved text, found " + quoted_excerpt(rest, 40));
  }
  // Checked before anything changes: a damaged text leaves the env as it was.
  random::generator check;
  check.set_state(s.draws.platform);
  restore(s);
}

}  // namespace gapbird::env
