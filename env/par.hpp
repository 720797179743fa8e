#pragma once
// Par: the longest survival a start allows under the ceiling rule, and a key
// schedule that achieves it, found by a beam search that sees the whole game
// (the world, the pick-ups to come and the random draws). docs/env.md
// explains the search: the ranking, the merging tolerance, the widening, and
// when the result is exact rather than a lower bound.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "env/env.hpp"
#include "env/survival.hpp"
#include "game/main.hpp"

namespace gapbird::env {

struct par_options {
  // Worlds kept after each tick (the beam), at first and at most: a beam
  // that dies out is widened four times and restarted some ticks back, up to
  // max_beam_width.
  std::size_t beam_width = 64;
  std::size_t max_beam_width = 6144;
  // Worlds that differ only in the bird are merged, when there are more
  // than the beam holds, if their bird's top edge y and vertical speed fall
  // in the same bucket of these sizes (pixels, pixels a tick); the better
  // ranked stands for the bucket. Coarse buckets keep the beam spread over
  // heights and speeds rather than bunched where the ranking likes best.
  double y_tolerance = 16;
  double v_tolerance = 1.5;
  // The beam is kept every this many ticks; a beam that dies out restarts
  // from the last one at least `back_off` ticks before its death (twice that
  // on the next failure there, and so on).
  std::int64_t checkpoint_every = 25;
  std::int64_t back_off = 50;
  // Asked now and then while the search runs: false stops it (`cancelled`).
  std::function<bool()> keep_going;
};

// A search stopped by its keep_going.
class cancelled : public error {
 public:
  using error::error;
};

struct par_result {
  std::int64_t ticks = 0;             // ticks played (the last one the game-over one, if over)
  double score = 0;                   // the final world's score
  std::vector<std::uint8_t> actions;  // one a tick: 0 nothing, 1 space before the tick
  bool over = false;                  // the game ended (pipe, ground or ceiling)
  bool reached_limit = false;         // all tick_limit ticks played, the game not over
  // The survival is the longest possible: the limit was reached, or the
  // search lost no world (no merging within the tolerance, no ranking out).
  // Otherwise it is a lower bound.
  bool exact = false;
  // What the search did: children stepped, its widest beam, its restarts.
  std::int64_t worlds_stepped = 0;
  std::size_t widest_beam = 0;
  std::int64_t restarts = 0;
};

// From the new world of an Env with these settings reset with `seed` (the
// game `gapbird-sim --seed SEED`, or --script, and --bonus, plays). The
// settings' ceiling and tick limit are not used: par plays under the ceiling
// rule for tick_limit ticks. The result is replayed in an Env before it is
// returned; a mismatch is an error.
par_result par(const config& game, std::uint64_t seed, std::int64_t tick_limit,
               const par_options& options = {});

// From a given world, with the draws of `gapbird-sim --seed SEED --state ...`
// (the generator seeded with `seed`, or the settings' script from its start;
// nothing drawn for the start world). A start that is already over gives 0
// ticks.
par_result par(const config& game, std::uint64_t seed, const main::struct_state& start,
               std::int64_t tick_limit, const par_options& options = {});

struct closed_loop_options {
  // Ticks a plan sees ahead: it is made for `window` ticks (or to the
  // limit) and used while at least `lookahead` of them are left, and made
  // again at once when the world is not the one it foresaw (a pick-up
  // touched).
  std::int64_t lookahead = 240;
  std::int64_t window = 480;
  // How a plan values heights and touches (the frame skip, the sticky
  // probability and the bonus are the game's own).
  survival_rules rules = planner_rules();
  // With pick-ups, the steps before one can first be touched are planned by
  // the exact programme, valued at their end by a plan (by the rules above)
  // made from there; without pick-ups every plan is the exact programme to
  // the limit, whatever this says.
  bool exact_until_touch = false;
  // The steps of an exact plan to the limit whose tables are kept: it is
  // made again after them. An exact plan reaches no further than
  // `exact_window` ticks (a game without a limit has no end to plan from).
  std::size_t exact_kept_steps = 250;
  std::int64_t exact_window = 20000;
  // Asked before every step: false stops the game (`cancelled`).
  std::function<bool()> keep_going;
};

// The closed-loop planner: par's player under sticky actions, and the
// teacher. It sees the world, its tick and the world's own draws (the pipes
// and pick-ups to come), never the sticky draws: before every step it takes
// the action with the smaller chance of losing the game by the programme
// over the bird's states (survival.hpp), planned again whenever the world
// left the scene that programme assumed.
class closed_loop_planner {
 public:
  // For games of these settings (frame skip, sticky probability, bonus),
  // under the ceiling rule, to `tick_limit` ticks.
  closed_loop_planner(const config& game, std::int64_t tick_limit,
                      const closed_loop_options& options = {});
  // The choice in `world` at tick `tick` of its episode, whose own draws
  // stand at `draws`.
  survival_programme::choice choose(const main::struct_state& world,
                                    const random::sources::saved& draws, std::int64_t tick);
  std::int64_t plans_made() const noexcept { return plans_; }

 private:
  survival_programme plan_from(const main::struct_state& world, const random::sources::saved& draws,
                               std::int64_t tick) const;

  survival_rules rules_;
  std::int64_t limit_;
  closed_loop_options options_;
  std::optional<survival_programme> plan_;
  std::int64_t plans_ = 0;
};

// The game as a closed-loop player meets it: `game` under the ceiling rule,
// seen through the state observation, cut at tick_limit, no level split.
config closed_loop_game(const config& game, std::int64_t tick_limit);

// Par of a game with sticky actions (the settings' repeat_action_probability
// and frame_skip): the closed-loop planner plays the Env that reset with
// `seed` plays, under the ceiling rule for tick_limit ticks, one step at a
// time. `actions` holds one action a step (what it asked, not what sticky
// ticks made of it), `restarts` the plans made. A lower bound of what the
// best player who cannot see the sticky draws reaches, never exact; without
// sticky actions it is par itself (the open-loop search, one plan).
par_result closed_loop_par(const config& game, std::uint64_t seed, std::int64_t tick_limit,
                           const closed_loop_options& options = {});
// The same from a given world, with the draws of `gapbird-sim --seed SEED
// --state ...` (the generator seeded with `seed`, or the settings' script
// from its start) and the sticky draws of an Env reset with `seed`.
par_result closed_loop_par(const config& game, std::uint64_t seed, const main::struct_state& start,
                           std::int64_t tick_limit, const closed_loop_options& options = {});

// Par of the game of `seed` (or, given `start`, of that world) as the binding
// and the tools ask for it: the closed-loop planner's game with sticky
// actions, the open-loop search's without (one action a step from a new
// world, one a tick from a given one), asking `keep_going` now and then.
par_result closed_loop_par_stoppable(const config& game, std::uint64_t seed,
                                     const main::struct_state* start, std::int64_t tick_limit,
                                     const std::function<bool()>& keep_going);

// Par as a teacher: for each world (a snapshot, with its draws and the
// settings' frame skip), the action the closed-loop planner takes there
// (with sticky actions), or the first action of an open-loop plan `horizon`
// ticks ahead (without); 0 for a world whose episode is over. The sticky
// draws of a snapshot are never read. With `losses` (two a world), what
// each action risks there under sticky actions. The worlds are shared out
// over `threads` threads (the caller's among them), the longest plans not
// holding the others up.
// The teacher's open-loop search: a narrower beam than par's, a label is one
// step of it.
inline par_options teacher_search() {
  par_options o;
  o.beam_width = 32;
  o.max_beam_width = 512;
  return o;
}

struct teacher_options {
  closed_loop_options planner;
  // The limit the worlds' episodes play to (0: the settings' own, or none).
  std::int64_t tick_limit = 0;
  // Without sticky actions.
  par_options search = teacher_search();
  std::int64_t horizon = 150;
};

void par_actions(const config& game, std::span<const Env::snapshot> worlds,
                 std::span<std::uint8_t> actions, const teacher_options& options = {},
                 int threads = 1, std::span<float> losses = {});

}  // namespace gapbird::env
