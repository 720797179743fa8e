#pragma once
// gapbird-sim's command line, parsed into plain values. Parsing is pure, so
// the option values can be tested and fuzzed without running a game.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/settings.hpp"
#include "game/number.hpp"

namespace gapbird::sim {

struct key_press {
  std::int64_t tick;  // applied before this tick (the number of ticks already done)
  std::string key;    // the key name handed to change ("space" is given as " ")
};

struct options {
  std::optional<std::vector<Number>> script;
  std::optional<std::uint64_t> seed;
  std::optional<bool> bonus;
  std::optional<std::string> state_text;
  std::optional<std::string> state_file;
  std::vector<key_press> keys;        // ordered by tick, in the order given within a tick
  std::optional<std::int64_t> ticks;  // --max-episode-ticks (or the old --ticks)
  bool trace = false;
  bool summary = false;
  bool ceiling = false;   // the game also ends with the bird wholly above the scene
  bool par = false;       // print the key schedule of the longest game found instead
  bool survival = false;  // print the exact programme's chance of reaching the limit instead
  // Steps of several ticks and sticky actions: the game played as an env plays it.
  int frame_skip = 1;
  double sticky = 0;  // --repeat-action-probability
  // --env-id: the registered id whose settings these are.
  std::optional<std::string> env_id;
  // Old spellings used, for the line that names the new ones.
  std::vector<std::string> deprecated;
  std::optional<std::string> png;
  std::optional<std::string> frames;
  bool help = false;
};

// A printed state is one line of a few hundred bytes; a state file beyond
// this is refused (about 600,000 pipes fit): a regular file before it is
// read, a pipe as soon as it passes the limit.
inline constexpr std::uint64_t max_state_file_size = std::uint64_t{16} << 20;

// Without --max-episode-ticks a run ends at game over or at an env's episode limit.
inline const std::int64_t default_tick_limit = env::config{}.max_episode_ticks;
// Without --max-episode-ticks, --par plans as far as par is planned everywhere.
inline constexpr std::int64_t default_par_tick_limit = env::evaluation_ticks;

// Each returns an empty text on success, or what is wrong.
std::string parse_script(std::string_view text, std::vector<Number>& out);
std::string parse_keys(std::string_view text, std::vector<key_press>& out);
std::string parse_count(std::string_view text, std::int64_t& out);
std::string parse_seed(std::string_view text, std::uint64_t& out);

// --frame-skip or --repeat-action-probability, checked by the env's list of
// settings (`setting` names the env setting); an empty text on success, or
// what is wrong.
std::string parse_env_setting(const char* setting, std::string_view text, options& o);

// The whole command line; an empty text on success, or the usage error.
std::string parse_options(int argc, const char* const* argv, options& out);

// The --help text, with the defaults of the settings it names.
std::string usage();

}  // namespace gapbird::sim
