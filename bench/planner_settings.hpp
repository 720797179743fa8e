/*
 * Turns the text of a command-line option into fields of env::closed_loop_options.
 * set_planner_list cuts the text into items and converts each value, and set_planner picks the
 * field by its name. Items go straight into the caller's options from left to right, so those
 * before a faulty one stay set and a repeated name keeps its last value. The usage text repeats
 * the names by hand, so a new setting has to be added in both places.
 */
#pragma once
// The closed-loop planner's settings by name, for the benches that try other
// settings than the defaults (--planner NAME=V,...).
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "env/par.hpp"

namespace gapbird::bench {

// The names --planner takes, for a usage text.
inline constexpr const char* planner_setting_names =
    "lookahead, window (ticks), resolution (tenths of a pixel a band, 1 to 100),\n"
    "branch_resolution (the branches' bands; 0: the same),\n"
    "branch_within, branch_ticks, branch_depth, second_within, second_ticks,\n"
    "second_nearby, speed_weight, unbranched_touch_cost, branch_each_tick (0 or 1;\n"
    "it holds several times the branches: at sticky 0.15, 12 jobs filled 22 GB),\n"
    "leaf_ticks, leaf_resolution (the value of a window's end), exact_until_touch (0 or 1),\n"
    "exact_kept_steps, exact_window";

// Values arrive as doubles: integer fields drop the fraction, so 2.9 sets 2, and switches are on
// for anything but 0. An unknown name leaves o untouched.
inline bool set_planner(env::closed_loop_options& o, std::string_view name, double v) {
  if (name == "lookahead")
    o.lookahead = std::int64_t(v);
  else if (name == "window")
    o.window = std::int64_t(v);
  else if (name == "resolution")
    o.rules.resolution = int(v);
  else if (name == "branch_resolution")
    o.rules.branch_resolution = int(v);
  else if (name == "branch_within")
    o.rules.branch_within = std::int64_t(v);
  else if (name == "branch_ticks")
    o.rules.branch_ticks = std::int64_t(v);
  else if (name == "branch_depth")
    o.rules.branch_depth = int(v);
  else if (name == "second_within")
    o.rules.second_within = std::int64_t(v);
  else if (name == "second_ticks")
    o.rules.second_ticks = std::int64_t(v);
  else if (name == "second_nearby")
    o.rules.second_nearby = v;
  else if (name == "speed_weight")
    o.rules.speed_weight = v;
  else if (name == "unbranched_touch_cost")
    o.rules.unbranched_touch_cost = v;
  else if (name == "branch_each_tick")
    o.rules.branch_each_tick = v != 0;
  else if (name == "leaf_ticks")
    o.rules.leaf_ticks = std::int64_t(v);
  else if (name == "leaf_resolution")
    o.rules.leaf_resolution = int(v);
  else if (name == "exact_until_touch")
    o.exact_until_touch = v != 0;
  else if (name == "exact_kept_steps")
    o.exact_kept_steps = std::size_t(v);
  else if (name == "exact_window")
    o.exact_window = std::int64_t(v);
  else
    return false;
  return true;
}

// "NAME=V,..." into o; the item at fault, or empty when all were taken.
inline std::string set_planner_list(env::closed_loop_options& o, std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // The last item has no comma, and npos + 1 would wrap to 0 and start the same text again
    // without end.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    bool ok = eq != std::string_view::npos;
    if (ok) {
      try {
        ok = set_planner(o, item.substr(0, eq), std::stod(std::string(item.substr(eq + 1))));
      } catch (const std::exception&) {
        ok = false;
      }
    }
    // An empty item, as in "window=5,,", would come back as the empty string that means success,
    // so the whole text is returned instead.
    if (!ok) return std::string(item.empty() ? text : item);
  }
  return {};
}

}  // namespace gapbird::bench
