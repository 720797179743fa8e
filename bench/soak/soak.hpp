#pragma once
// gapbird-soak: many headless games in one process through the exported game
// functions, every new state checked against the rules it must keep and
// round-tripped through the printed form.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "game/number.hpp"
#include "game/records.hpp"

namespace gapbird::soak {

// What the soak knows of the random slots. In scripted mode it keeps its own
// copy of the script and how far it has been handed out, so that it can tell
// which value the next draw of the game must yield.
class script_cursor {
 public:
  void start(std::vector<Number> values) {
    values_ = std::move(values);
    next_ = 0;
  }
  // The script in order, then its last value again and again; 0 when empty.
  Number take() {
    if (values_.empty()) return Number(0);
    const Number& v = values_[next_ < values_.size() ? next_ : values_.size() - 1];
    if (next_ < values_.size()) ++next_;
    return v;
  }

 private:
  std::vector<Number> values_;
  std::size_t next_ = 0;
};

// The module state that the checks need to know when a rule runs.
struct world_context {
  bool scripted = false;
  script_cursor script;
  std::int64_t target = 4;  // DISPLAYED_ABILITIES
};

// ---- checks: each returns an empty text, or what rule was broken ----------

// Rules every state of a game keeps, whatever made it.
std::string check_shape(const main::struct_state& s);
// `after` is next_state(before); takes the script values the step drew.
std::string check_step(const main::struct_state& before, const main::struct_state& after,
                       world_context& ctx);
// `after` is change(before, key); takes the script value a restart drew.
std::string check_key(const main::struct_state& before, std::string_view key,
                      const main::struct_state& after, world_context& ctx);
// A new world from get_initial_state or a restart.
std::string check_new_world(const main::struct_state& s, world_context& ctx);
// The soak's own game-over test (same rectangles, same order of tests).
bool game_over(const main::struct_state& s);
// Printed, read back (must be equal), printed again (must be the same text).
// `text` is a reused buffer and holds the printed state afterwards.
std::string check_round_trip(const main::struct_state& s, std::string& text, std::string& again,
                             bool with_line_break);

// ---- what a game does ------------------------------------------------------

// A random script: values in and out of the ranges the rules draw from,
// integers and reals, sometimes empty.
std::vector<Number> random_script(std::mt19937_64& g);
// A key name: mostly the space bar, sometimes "s", sometimes anything else.
std::string random_key(std::mt19937_64& g);
// Whether a bird that should stay alive flaps now: when it is below the
// middle of the opening ahead and not already rising.
bool pilot_flaps(const main::struct_state& s);

}  // namespace gapbird::soak
