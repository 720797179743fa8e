/*
 * Holds the table of game settings and moves single values between a config and a setting_value,
 * picking the field by the setting's name. check_value is the common gate: set runs it before
 * writing a field, and check runs it on what get returns for each row of the table. A row's type
 * selects both the test and the variant alternative that is read, so the table, get and set have
 * to agree on every name and type.
 */
#include "env/settings.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "game/excerpt.hpp"
#include "game/printer.hpp"

namespace gapbird::env {

namespace {

// As an upper bound this leaves only the lower one to reject anything, since no int64 exceeds it.
constexpr std::int64_t max_steps = std::numeric_limits<std::int64_t>::max();

std::string text_of(const std::array<std::int64_t, 2>& size) {
  std::string text = "(";
  text += std::to_string(size[0]);
  text += ", ";
  text += std::to_string(size[1]);
  text += ")";
  return text;
}

[[noreturn]] void out_of_range(const setting& s, const std::string& expected,
                               const std::string& given) {
  throw setting_error(std::string(s.name) + ": expected " + expected + ", given " + given);
}

// Returns quietly for a good value and throws setting_error for a bad one. The value must hold the
// alternative that s.type names: otherwise std::get throws std::bad_variant_access, which is not a
// setting_error.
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
      std::string listed;
      // The list for the message is built during the search and used only if no choice matches.
      // For obs_type it ends as "state", "grey", "rgb", quotes included.
      for (const char* c : s.choices) {
        if (v == c) return;
        listed += (listed.empty() ? "\"" : ", \"") + std::string(c) + "\"";
      }
      out_of_range(s, "one of " + listed, quoted_excerpt(v, 40));
    }
    case setting_type::size: {
      const auto& v = std::get<std::array<std::int64_t, 2>>(value);
      // Here low and high are two separate maxima, height then width. With 960 and 640, (960, 640)
      // passes but (640, 960) fails because 960 > 640.
      if (v[0] < 1 || v[1] < 1 || v[0] > s.low || v[1] > s.high) {
        out_of_range(s, "(height, width) from (1, 1) to " + text_of({s.low, s.high}), text_of(v));
      }
      return;
    }
    case setting_type::probability: {
      const double v = std::get<double>(value);
      // Written as a negated range test so that NaN, which fails both comparisons, is rejected
      // too; v < 0 || v >= 1 would let it through.
      if (!(v >= 0 && v < 1))
        out_of_range(s, "a probability from 0 up to 1 (not 1)", gapbird::to_text(Number(v)));
      return;
    }
    case setting_type::numbers: {
      const auto& v = std::get<std::optional<std::vector<Number>>>(value);
      // No list at all is valid, and so is an empty one, since the loop below then has nothing to
      // test.
      if (!v) return;
      // A draw is a coordinate or a size in the world: NaN or an infinity
      // would spread into every observation of the episode.
      for (std::size_t i = 0; i < v->size(); ++i) {
        if (!std::isfinite((*v)[i].to_double())) {
          // Positions are reported counting from 1, so a bad first element is "value 1".
          throw setting_error(std::string(s.name) + ": value " + std::to_string(i + 1) +
                              " is not a number: " + quoted_excerpt(gapbird::to_text((*v)[i]), 40));
        }
      }
      return;
    }
  }
}

// The index of the matching name becomes the enumerator, so "grey" at index 1 gives obs_kind(1),
// which is grey. Reordering either the names or the enum alone would silently swap kinds.
obs_kind obs_kind_of(const std::string& name) {
  for (std::size_t i = 0; i < obs_type_names.size(); ++i) {
    if (name == obs_type_names[i]) return obs_kind(i);
  }
  return obs_kind::state;  // unreachable once checked
}

}  // namespace

// Row order is visible: check reports the first bad setting in this order and setting_names lists
// them in it. A new row also needs a branch in both get and set.
const std::array<setting, 12> settings = {{
    {"obs_type", setting_type::choice,
     "what the agent observes: the state vector, grey frames or the full colour frame", 0, 0,
     obs_type_names},
    {"bonus", setting_type::flag, "pick-ups on (4 aimed at the bird) or off"},
    {"max_episode_steps", setting_type::integer, "an episode is truncated after this many steps", 1,
     max_steps},
    {"script", setting_type::numbers,
     "scripted mode: the random draws replay these values (none: the seeded generator)"},
    {"grey_size", setting_type::size, "the grey frame's (height, width), drawn at that size", 960,
     640},
    {"frame_stack", setting_type::integer, "grey frames in one observation, oldest first", 1,
     max_frame_stack},
    {"ceiling", setting_type::flag,
     "the ceiling rule: an episode also ends when the bird is wholly above the scene"},
    {"frame_skip", setting_type::integer,
     "ticks one step plays with its action (a flap presses space before the first); the "
     "observation is the last tick's",
     1, max_frame_skip},
    {"repeat_action_probability", setting_type::probability,
     "sticky actions: every tick keeps the previous tick's key with this probability instead of "
     "taking the agent's, so a flap comes late (draws of their own, seeded by the episode's seed)"},
    {"max_episode_ticks", setting_type::integer,
     "an episode is truncated after this many game ticks, whatever the frame skip (0: no limit)", 0,
     max_steps},
    {"num_levels", setting_type::integer,
     "a reset without a seed plays one of this many seeds from start_level on (0: any seed)", 0,
     max_steps},
    {"start_level", setting_type::integer, "the first seed of the num_levels a reset draws from", 0,
     max_steps},
}};

// The result points into the table itself, so it stays valid for the program's run and must not be
// freed.
const setting* find_setting(std::string_view name) noexcept {
  for (const setting& s : settings) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

setting_value get(const config& c, const setting& s) {
  const std::string_view name = s.name;
  if (name == "obs_type") return std::string(obs_type_names[std::size_t(c.obs_type)]);
  if (name == "bonus") return c.bonus;
  if (name == "max_episode_steps") return c.max_episode_steps;
  if (name == "script") return c.script;
  // The int fields are widened to int64 here and below, because check_value reads sizes and
  // integers only in that width.
  if (name == "grey_size") return std::array<std::int64_t, 2>{c.grey_size[0], c.grey_size[1]};
  if (name == "frame_stack") return std::int64_t{c.frame_stack};
  if (name == "ceiling") return c.ceiling;
  if (name == "frame_skip") return std::int64_t{c.frame_skip};
  if (name == "repeat_action_probability") return c.repeat_action_probability;
  if (name == "max_episode_ticks") return c.max_episode_ticks;
  if (name == "num_levels") return c.num_levels;
  if (name == "start_level") return c.start_level;
  // Reached when a setting has no branch above. It is a logic_error, not a setting_error, because
  // the user's value is not at fault.
  throw std::logic_error("env::get: no field for the setting " + std::string(name));
}

void set(config& c, const setting& s, const setting_value& value) {
  // Checking comes before any write, so a rejected value leaves c unchanged. The casts to int
  // below also rely on it: the table caps those settings at 960 or less.
  check_value(s, value);
  const std::string_view name = s.name;
  if (name == "obs_type") {
    c.obs_type = obs_kind_of(std::get<std::string>(value));
  } else if (name == "bonus") {
    c.bonus = std::get<bool>(value);
  } else if (name == "max_episode_steps") {
    c.max_episode_steps = std::get<std::int64_t>(value);
  } else if (name == "script") {
    c.script = std::get<std::optional<std::vector<Number>>>(value);
  } else if (name == "grey_size") {
    const auto& v = std::get<std::array<std::int64_t, 2>>(value);
    c.grey_size = {int(v[0]), int(v[1])};
  } else if (name == "frame_stack") {
    c.frame_stack = int(std::get<std::int64_t>(value));
  } else if (name == "ceiling") {
    c.ceiling = std::get<bool>(value);
  } else if (name == "frame_skip") {
    c.frame_skip = int(std::get<std::int64_t>(value));
  } else if (name == "repeat_action_probability") {
    c.repeat_action_probability = std::get<double>(value);
  } else if (name == "max_episode_ticks") {
    c.max_episode_ticks = std::get<std::int64_t>(value);
  } else if (name == "num_levels") {
    c.num_levels = std::get<std::int64_t>(value);
  } else if (name == "start_level") {
    c.start_level = std::get<std::int64_t>(value);
  } else {
    throw std::logic_error("env::set: no field for the setting " + std::string(name));
  }
}

// Covers configs whose public fields were assigned directly, without going through set.
void check(const config& c) {
  for (const setting& s : settings) check_value(s, get(c, s));
}

std::string setting_names() {
  std::string out;
  for (const setting& s : settings) out += (out.empty() ? "" : ", ") + std::string(s.name);
  return out;
}

}  // namespace gapbird::env
