#pragma once
// One game as a reinforcement-learning environment: a world of its own, its
// own random sources and bonus setting, stepped in place by the very rules of
// the game (next_state_in_place, change_in_place), so that any number of
// games run side by side, on any threads, without allocating once they are
// under way. The contract (actions, reward, observations, seeding,
// save/restore) is in docs/env.md.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "env/settings.hpp"
#include "game/main.hpp"
#include "game/random.hpp"

namespace gapbird::env {

// ---- observations -----------------------------------------------------------

// The state vector: fixed length, fixed scales (docs/env.md lists every entry).
inline constexpr std::size_t observation_size = 18;
using observation = std::array<float, observation_size>;

// Where each entry sits in the state vector.
enum observation_index : std::size_t {
  bird_y,        // the bird's top edge, / 960
  bird_speed,    // its vertical speed (positive falling), / 15
  pipe1_x,       // the next pipe ahead: its left edge minus the bird's, / 640
  pipe1_top,     // its opening's top, / 960
  pipe1_bottom,  // its opening's bottom, / 960
  pipe2_x,       // the same for the pipe after it
  pipe2_top,
  pipe2_bottom,
  scroll_speed,  // the scroll speed in force, / 7
  pickup1_x,     // the nearest visible pick-up ahead: x minus the bird's, / 640
  pickup1_y,     // its y, / 960
  pickup1_kind,  // +1 tomato, -1 green, 0 none
  pickup2_x,     // the same for the second nearest
  pickup2_y,
  pickup2_kind,
  tomatoes_running,  // running tomato abilities, / 4
  greens_running,    // running green abilities, / 4
  longest_effect,    // the longest time left of a running ability, / 30 s
};

// The names of the entries, in order (for spaces, plots and logs).
inline constexpr std::array<const char*, observation_size> observation_names = {
    "bird_y",           "bird_speed",     "pipe1_x",       "pipe1_top",    "pipe1_bottom",
    "pipe2_x",          "pipe2_top",      "pipe2_bottom",  "scroll_speed", "pickup1_x",
    "pickup1_y",        "pickup1_kind",   "pickup2_x",     "pickup2_y",    "pickup2_kind",
    "tomatoes_running", "greens_running", "longest_effect"};

// The range of every entry. A value beyond it is clipped to it: the bird far
// above the scene (which the game's rules allow) or falling from there, a
// scroll speed pushed far by many pick-ups, more than 16 running abilities.
// Inside the scene no entry reaches its bounds.
inline constexpr observation observation_low = {
    -1, -1, -0.25f, 0, 0, -0.25f, 0, 0, -2, -0.5f, -0.5f, -1, -0.5f, -0.5f, -1, 0, 0, 0};
inline constexpr observation observation_high = {1, 4,    2, 1.5f, 1.5f, 2, 1.5f, 1.5f, 3,
                                                 2, 1.5f, 1, 2,    1.5f, 1, 4,    4,    1};

// The full frame: 640 x 960, three bytes (R, G, B) a pixel, row after row.
inline constexpr int frame_width = 640;
inline constexpr int frame_height = 960;
inline constexpr std::size_t frame_bytes = std::size_t{frame_width} * frame_height * 3;

// The observation of a world, written into `out` (observation_size floats).
void observe(const main::struct_state& world, std::span<float> out);
observation observe(const main::struct_state& world);

// The frame of a world, pixel for pixel what gapbird-sim --png writes,
// into `out` (frame_bytes).
void render_rgb(const main::struct_state& world, std::span<std::uint8_t> out);

// The frame of a world drawn directly at width x height (not shrunk from the
// full frame), as grey levels, one byte a pixel, row after row.
void render_grey(const main::struct_state& world, int width, int height,
                 std::span<std::uint8_t> out);

// ---- one game -----------------------------------------------------------------

// The bird wholly above the scene: its bottom edge (top y + bird height) at
// or above the scene's top line y = 0. A bottom edge exactly on that line
// counts, as the rectangles of the collision rules do not overlap when they
// only share an edge: no row of the bird is inside the scene any more.
bool above_scene(const main::struct_state& world);

// Every number of `world` finite; an error naming `where` and the number
// otherwise (a NaN bird never dies, an infinite one breaks the observation's
// bounds).
void check_world(const main::struct_state& world, const char* where);

struct step_result {
  observation obs;
  double reward = 0;        // the score this step added: 0.1 a tick played
  bool terminated = false;  // the new world is over (a pipe, the ground, or with the
                            // ceiling rule the bird wholly above the scene)
  bool truncated = false;   // the episode reached its tick limit
};

// The draws of sticky actions and of levels: a generator of their own, so
// that the world's draws are the same with them as without. splitmix64:
// 64 bits of state, the same numbers on every machine.
struct side_draws {
  std::uint64_t state = 0;
  std::uint64_t next() noexcept;
  // True with probability p (0 <= p < 1), from 53 bits of one draw.
  bool chance(double p) noexcept;
  friend bool operator==(const side_draws&, const side_draws&) = default;
};

class Env {
 public:
  explicit Env(config settings = {});

  // A new world. In normal mode the generator is seeded first, so the game is
  // the one `gapbird-sim --seed SEED` plays; in scripted mode the script
  // starts again from its first value (the seed is not used for the world).
  // The sticky actions' draws are seeded from the seed too. With num_levels,
  // the seed seeds the levels' draws instead, and the game is a level drawn
  // from start_level to start_level + num_levels - 1, its sticky draws seeded
  // by the next draw (a level played twice meets other sticky ticks).
  observation reset(std::uint64_t seed);
  // The next episode: with num_levels, the next level drawn; otherwise a new
  // world, the draws going on from where they are.
  observation reset();

  // Action 0 does nothing, 1 flaps; then frame_skip ticks (fewer if the
  // episode ends). The flap presses space before the first tick. With sticky
  // actions (repeat_action_probability p), every tick keeps the previous
  // tick's key with probability p instead of taking the agent's: a key held
  // presses nothing new, so the flap waits for the step's next tick (and is
  // lost if every tick of the step sticks). An error for any other action,
  // or once the episode is over.
  step_result step(int action);

  observation observe() const { return env::observe(world_); }
  void observe(std::span<float> out) const { env::observe(world_, out); }
  void render_rgb(std::span<std::uint8_t> out) const { env::render_rgb(world_, out); }
  // The current world's grey frame (grey_height x grey_width bytes).
  void render_grey(std::span<std::uint8_t> out) const;
  std::size_t grey_bytes() const noexcept;

  // The observation of the settings' kind: observation_length() floats (the
  // state vector) into `states`, or bytes (frames) into `pixels`. With a
  // frame stack, the last frame_stack grey frames, oldest first; a new
  // episode (reset, set_state, restore) starts with its first frame
  // repeated.
  std::size_t observation_length() const noexcept;
  void write_observation(std::span<float> states, std::span<std::uint8_t> pixels) const;

  // The world, as a record and as its printed form. Setting it starts a new
  // episode from that world (tick count 0, not over unless it is); the
  // random sources are left where they are.
  const main::struct_state& state() const noexcept { return world_; }
  std::string state_text() const;
  void set_state(const main::struct_state& world);
  void set_state(std::string_view printed);

  // Everything a game depends on: the world, the draws (the mode, the
  // script and its position, the generator), the tick count and whether the
  // episode is over. Restoring it replays exactly what would have followed.
  struct snapshot {
    main::struct_state world;
    random::sources::saved draws;
    std::int64_t ticks = 0;
    bool terminated = false;
    bool truncated = false;
    std::int64_t steps = 0;
    bool last_key = false;  // whether a press went through before the last tick
    side_draws sticky;
    side_draws levels;
    friend bool operator==(const snapshot&, const snapshot&) = default;
  };
  snapshot save() const;
  void restore(const snapshot& saved);
  // The same as text (one item a line), for files and other processes.
  std::string save_text() const;
  void restore_text(std::string_view text);

  // Game ticks and env steps of the episode (steps are ticks / frame_skip,
  // the last step shorter where the episode ended inside it).
  std::int64_t ticks() const noexcept { return ticks_; }
  std::int64_t steps() const noexcept { return steps_; }
  bool terminated() const noexcept { return terminated_; }
  bool truncated() const noexcept { return truncated_; }
  const config& settings() const noexcept { return settings_; }

 private:
  main::game_context context() noexcept;
  // The game-over test of this env's rules: the game's, and the ceiling's when on.
  bool over(const main::struct_state& world) const;
  // One tick with the key given (sticky actions applied) in the game's
  // context; returns the key used.
  bool tick(bool key, const main::game_context& game);
  // A new world from the sources as they stand: a new episode.
  observation start_episode();
  // The game of `seed`, its sticky actions' draws seeded with `sticky_seed`.
  observation play(std::uint64_t seed, std::uint64_t sticky_seed);

  // The frame stack: after a step, the newest frame goes last; after a new
  // episode's first world, that frame fills every place.
  void push_frame(bool new_episode);

  config settings_;
  std::vector<std::uint8_t> frames_;  // frame_stack grey frames, when stacking
  random::sources sources_;
  main::struct_state world_;
  std::int64_t ticks_ = 0;
  std::int64_t steps_ = 0;
  bool last_key_ = false;
  side_draws sticky_;
  side_draws levels_;
  bool terminated_ = false;
  bool truncated_ = false;
};

}  // namespace gapbird::env
