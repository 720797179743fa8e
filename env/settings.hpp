#pragma once
// The one list of a game's settings: each one's name (the same in C++, in
// Python's keywords and in the tools' flags), kind, default, range and
// meaning. The Python binding exports this list and every Python layer
// builds its parameters and defaults from it; the values are checked here
// and nowhere else, so a message reads the same whichever way a call came.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "game/error.hpp"
#include "game/number.hpp"

namespace gapbird::env {

// What an agent observes of a game.
enum class obs_kind {
  state,  // the state vector: observation_size floats, shape (18,)
  grey,   // the grey frame, frame_stack of them, oldest first: bytes, shape
          // (frame_stack, grey height, grey width)
  rgb,    // the full frame: bytes, shape (960, 640, 3)
};

// The observation kinds by their names, in the order of obs_kind.
inline constexpr std::array<const char*, 3> obs_type_names = {"state", "grey", "rgb"};

inline constexpr int max_frame_stack = 16;
inline constexpr int max_frame_skip = 64;

// The limit par and the benchmark's ids play a game to, in ticks.
inline constexpr std::int64_t evaluation_ticks = 10000;

// Every setting of a game, and its default at every layer; `settings` below
// describes each field.
struct config {
  bool bonus = true;
  std::optional<std::vector<Number>> script;
  obs_kind obs_type = obs_kind::state;
  std::array<int, 2> grey_size = {84, 84};  // (height, width)
  int frame_stack = 1;
  bool ceiling = false;
  int frame_skip = 1;
  double repeat_action_probability = 0;
  std::int64_t max_episode_ticks = 100000;  // 0: no limit
  std::int64_t num_levels = 0;              // 0: every seed
  std::int64_t start_level = 0;
  friend bool operator==(const config&, const config&) = default;
};

enum class setting_type {
  flag,         // true or false
  integer,      // from low to high
  choice,       // one of choices
  size,         // (height, width), each from 1 to (high_height, high_width)
  numbers,      // a list of finite numbers, or none
  probability,  // a real from 0 up to, not including, 1
};

// A setting's value, of the alternative its type names.
using setting_value = std::variant<bool, std::int64_t, std::string, std::array<std::int64_t, 2>,
                                   std::optional<std::vector<Number>>, double>;

struct setting {
  const char* name;
  setting_type type;
  const char* meaning;
  std::int64_t low = 0;  // integer: the range; size: the largest height and width
  std::int64_t high = 0;
  std::span<const char* const> choices = {};
  // The field of `config` it is: read as a value, and written (unchecked).
  setting_value (*read)(const config&) = nullptr;
  void (*write)(config&, const setting_value&) = nullptr;
};

// A value out of a setting's range (Python's ValueError).
class setting_error : public error {
 public:
  using error::error;
};

extern const std::array<setting, 11> settings;

// The setting called `name`, or null.
const setting* find_setting(std::string_view name) noexcept;

// A setting's value in `c`.
setting_value get(const config& c, const setting& s);

// Sets a setting of `c`, checked: a setting_error naming the setting and its range
// for a value out of range (the value's alternative must be the setting's).
void set(config& c, const setting& s, const setting_value& value);

// Every value of `c` against its range; the first one out of it is a setting_error
// naming the setting, its range and the value given.
void check(const config& c);

// The names of the settings, "a, b, c" (for a message that lists them).
std::string setting_names();

// ---- the registered ids ---------------------------------------------------------

// An id names a protocol: the settings it fixes (the rest keep their
// defaults, and an agent may choose what it observes). Every tool plays by
// an id; an id keeps its behaviour for good, a change of rules or settings
// making a new one.
struct env_id {
  std::string name;
  std::vector<std::pair<std::string, setting_value>> fixes;  // in the list's order
  std::string meaning;
};

// Every registered id, oldest first.
const std::vector<env_id>& env_ids();
// The benchmark's id, every tool's default.
inline constexpr std::string_view benchmark_id = "Gapbird-v2";
// The id called `name`, or null.
const env_id* find_env_id(std::string_view name) noexcept;
// The names of the ids, "a, b, c".
std::string env_id_names();
// `base` with the settings the id fixes.
config with_id(const env_id& id, config base = {});

}  // namespace gapbird::env
