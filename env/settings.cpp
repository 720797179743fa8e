/*
 * Keeps one table that ties each setting's name, kind and range to a field of config, and runs
 * reading, checking and writing through it. A value travels as a variant: value_of turns a field
 * into one, check_value tests it against the table entry, and assign puts it back. set checks
 * before it writes, while check tests a whole config that may have been filled in directly. The
 * registered ids are lists of names and values that with_id applies through the same set, so they
 * meet the same ranges.
 */
#include "env/settings.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "game/excerpt.hpp"
#include "game/printer.hpp"

namespace gapbird::env {

namespace {

// As an upper bound this lets every 64-bit value through, so a setting that uses it can only be
// refused for being below its low.
constexpr std::int64_t max_ticks = std::numeric_limits<std::int64_t>::max();

std::string text_of(const std::array<std::int64_t, 2>& size) {
  std::string text = "(";
  text += std::to_string(size[0]);
  text += ", ";
  text += std::to_string(size[1]);
  text += ")";
  return text;
}

// The choice case of check_value calls this last, with no return or break after it; [[noreturn]]
// records that control never comes back there.
[[noreturn]] void out_of_range(const setting& s, const std::string& expected,
                               const std::string& given) {
  throw setting_error(std::string(s.name) + ": expected " + expected + ", given " + given);
}

// The value must hold the alternative that the setting's type names: std::get throws
// std::bad_variant_access on another one, not a setting_error. A flag has no range, so its value
// is not looked at here.
void check_value(const setting& s, const setting_value& value) {
  switch (s.type) {
    case setting_type::flag:
      return;
    case setting_type::integer: {
      const std::int64_t v = std::get<std::int64_t>(value);
      if (v < s.low || v > s.high) {
        out_of_range(s,
                     "an integer from " + std::to_string(s.low) + " to " + std::to_string(s.high),
                     std::to_string(v));
      }
      return;
    }
    case setting_type::choice: {
      const std::string& v = std::get<std::string>(value);
      // Built while comparing, so the list is complete only when no choice matched, which is the
      // one case that prints it.
      std::string listed;
      for (const char* c : s.choices) {
        if (v == c) return;
        listed += (listed.empty() ? "\"" : ", \"") + std::string(c) + "\"";
      }
      out_of_range(s, "one of " + listed, quoted_excerpt(v, 40));
    }
    case setting_type::size: {
      const auto& v = std::get<std::array<std::int64_t, 2>>(value);
      // For a size, low and high are the largest height and width, not a range. With grey_size's
      // 960 and 640, (960, 640) passes and (640, 960) is refused for its width.
      if (v[0] < 1 || v[1] < 1 || v[0] > s.low || v[1] > s.high) {
        out_of_range(s, "(height, width) from (1, 1) to " + text_of({s.low, s.high}), text_of(v));
      }
      return;
    }
    case setting_type::probability: {
      const double v = std::get<double>(value);
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused too.
      if (!(v >= 0 && v < 1))
        out_of_range(s, "a probability from 0 up to 1 (not 1)", gapbird::to_text(Number(v)));
      return;
    }
    case setting_type::numbers: {
      const auto& v = std::get<std::optional<std::vector<Number>>>(value);
      // No list is a valid value; an empty list passes as well, since the loop below then has
      // nothing to test.
      if (!v) return;
      // A draw is a coordinate or a size in the world: NaN or an infinity
      // would spread into every observation of the episode.
      for (std::size_t i = 0; i < v->size(); ++i) {
        if (!std::isfinite((*v)[i].to_double())) {
          // The position in the message counts from 1: a bad first element is reported as value 1.
          throw setting_error(std::string(s.name) + ": value " + std::to_string(i + 1) +
                              " is not a number: " + quoted_excerpt(gapbird::to_text((*v)[i]), 40));
        }
      }
      return;
    }
  }
}

// The index found is cast straight to the enum, so obs_type_names must stay in the order of
// obs_kind.
obs_kind obs_kind_of(const std::string& name) {
  for (std::size_t i = 0; i < obs_type_names.size(); ++i) {
    if (name == obs_type_names[i]) return obs_kind(i);
  }
  return obs_kind::state;  // unreachable once checked
}

// A field of `config` as a setting's value, and back: one conversion a kind
// of field, so that each entry of the list below names only its field.
setting_value value_of(bool v) { return v; }
setting_value value_of(std::int64_t v) { return v; }
// Widened because the variant has no int alternative; check_value and assign ask for std::int64_t.
setting_value value_of(int v) { return std::int64_t{v}; }
setting_value value_of(double v) { return v; }
setting_value value_of(obs_kind v) { return std::string(obs_type_names[std::size_t(v)]); }
setting_value value_of(const std::array<int, 2>& v) {
  return std::array<std::int64_t, 2>{v[0], v[1]};
}
setting_value value_of(const std::optional<std::vector<Number>>& v) { return v; }

void assign(bool& field, const setting_value& v) { field = std::get<bool>(v); }
void assign(std::int64_t& field, const setting_value& v) { field = std::get<std::int64_t>(v); }
// The narrowing loses nothing once the value is checked: the int settings stop at max_frame_stack
// and max_frame_skip.
void assign(int& field, const setting_value& v) { field = int(std::get<std::int64_t>(v)); }
void assign(double& field, const setting_value& v) { field = std::get<double>(v); }
void assign(obs_kind& field, const setting_value& v) {
  field = obs_kind_of(std::get<std::string>(v));
}
void assign(std::array<int, 2>& field, const setting_value& v) {
  const auto& size = std::get<std::array<std::int64_t, 2>>(v);
  field = {int(size[0]), int(size[1])};
}
void assign(std::optional<std::vector<Number>>& field, const setting_value& v) {
  field = std::get<std::optional<std::vector<Number>>>(v);
}

// The member pointer is a template argument, so every field gets a plain function of its own whose
// address fits the table's read pointer; the field's type picks the value_of overload.
template <auto field>
setting_value read_field(const config& c) {
  return value_of(c.*field);
}

template <auto field>
void write_field(config& c, const setting_value& v) {
  assign(c.*field, v);
}

// An entry of the list: its name, kind, meaning, range and field.
template <auto field>
constexpr setting entry(const char* name, setting_type type, const char* meaning,
                        std::int64_t low = 0, std::int64_t high = 0,
                        std::span<const char* const> choices = {}) {
  // Both accessors come from the one field argument, so an entry cannot read one field and write
  // another.
  return setting{name, type, meaning, low, high, choices, &read_field<field>, &write_field<field>};
}

}  // namespace

// The order matters: check reports the first bad setting in it, and setting_names lists them so.
// The size must match the entries, as a missing one would leave an element with a null name and
// null accessors.
const std::array<setting, 11> settings = {{
    entry<&config::obs_type>(
        "obs_type", setting_type::choice,
        "what the agent observes: the state vector, grey frames or the full colour frame", 0, 0,
        obs_type_names),
    entry<&config::bonus>("bonus", setting_type::flag, "pick-ups on (4 aimed at the bird) or off"),
    entry<&config::script>(
        "script", setting_type::numbers,
        "scripted mode: the random draws replay these values (none: the seeded generator)"),
    entry<&config::grey_size>("grey_size", setting_type::size,
                              "the grey frame's (height, width), drawn at that size", 960, 640),
    entry<&config::frame_stack>("frame_stack", setting_type::integer,
                                "grey frames in one observation, oldest first", 1, max_frame_stack),
    entry<&config::ceiling>(
        "ceiling", setting_type::flag,
        "the ceiling rule: an episode also ends when the bird is wholly above the scene"),
    entry<&config::frame_skip>(
        "frame_skip", setting_type::integer,
        "ticks one step plays with its action (a flap presses space before the first); the "
        "observation is the last tick's",
        1, max_frame_skip),
    entry<&config::repeat_action_probability>(
        "repeat_action_probability", setting_type::probability,
        "sticky actions: every tick keeps the previous tick's key with this probability instead "
        "of taking the agent's, so a flap comes late (draws of their own, seeded by the "
        "episode)"),
    entry<&config::max_episode_ticks>(
        "max_episode_ticks", setting_type::integer,
        "an episode is truncated after this many game ticks, whatever the frame skip (0: no "
        "limit)",
        0, max_ticks),
    entry<&config::num_levels>(
        "num_levels", setting_type::integer,
        "a reset without a seed plays one of this many seeds from start_level on (0: any seed)", 0,
        max_ticks),
    entry<&config::start_level>("start_level", setting_type::integer,
                                "the first seed of the num_levels a reset draws from", 0,
                                max_ticks),
}};

const setting* find_setting(std::string_view name) noexcept {
  for (const setting& s : settings) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

setting_value get(const config& c, const setting& s) { return s.read(c); }

// The check throws before the write, so a refused value leaves the config as it was.
void set(config& c, const setting& s, const setting_value& value) {
  check_value(s, value);
  s.write(c, value);
}

void check(const config& c) {
  // Each setting is tested alone; no rule between two settings is checked.
  for (const setting& s : settings) check_value(s, get(c, s));
}

std::string setting_names() {
  std::string out;
  for (const setting& s : settings) out += (out.empty() ? "" : ", ") + std::string(s.name);
  return out;
}

// Built on the first call and kept until the program ends, so pointers from find_env_id stay
// valid. Each value must be of its setting's alternative, hence the explicit std::int64_t for
// frame_skip.
const std::vector<env_id>& env_ids() {
  static const std::vector<env_id> ids = {
      {"Gapbird-v0", {}, "the game's own rules, one tick a step"},
      {"Gapbird-Ceiling-v0", {{"ceiling", true}}, "v0 with the ceiling rule"},
      {"Gapbird-v1",
       {{"ceiling", true},
        {"frame_skip", std::int64_t{4}},
        {"repeat_action_probability", 0.1},
        {"max_episode_ticks", evaluation_ticks}},
       "0.4.0's benchmark: the ceiling rule, 4 ticks a step, sticky actions of 0.1, 10,000 ticks"},
      // v1's rules with the sticky probability the protocol's rule picks for
      // the risk-aware planner (docs/benchmarks.md): an id keeps its rules.
      {"Gapbird-v2",
       {{"ceiling", true},
        {"frame_skip", std::int64_t{4}},
        {"repeat_action_probability", 0.15},
        {"max_episode_ticks", evaluation_ticks}},
       "the benchmark: the ceiling rule, 4 ticks a step, sticky actions of 0.15, 10,000 ticks"},
  };
  return ids;
}

const env_id* find_env_id(std::string_view name) noexcept {
  for (const env_id& id : env_ids()) {
    if (id.name == name) return &id;
  }
  return nullptr;
}

std::string env_id_names() {
  std::string out;
  for (const env_id& id : env_ids()) out += (out.empty() ? "" : ", ") + id.name;
  return out;
}

// The id's values win over those in base, and the rest of base stays. From a default config,
// Gapbird-v2 turns max_episode_ticks from 100000 into 10000 and leaves grey_size at (84, 84);
// Gapbird-v0 fixes nothing and returns base unchanged. The result of find_setting is used without
// a null test, so every name in fixes must be in the settings table.
config with_id(const env_id& id, config base) {
  for (const auto& [name, value] : id.fixes) set(base, *find_setting(name), value);
  return base;
}

}  // namespace gapbird::env
