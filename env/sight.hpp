#pragma once
// What a player who sees only an observation can know of a world, and the
// planner playing as such a player: the ceiling of each observation.
//
// At every decision the player pictures the world: what its observation
// shows is kept, everything else (the pipes and pick-ups it does not show,
// how long the running abilities have left, the game's draws to come) is
// drawn anew by the game's own rules from draws of the player's own. The
// closed-loop planner then chooses in the pictured worlds, and the player
// takes the action that loses least on average over them. docs/env.md
// says what each observation shows and how the hidden part is drawn.
#include <cstdint>
#include <string_view>

#include "env/env.hpp"
#include "env/par.hpp"
#include "game/main.hpp"
#include "game/random.hpp"

namespace gapbird::env {

// What the player sees: the whole game (par's player), what the state
// vector shows, or what the 640-wide screen shows.
enum class sight { all, state, screen };

// "all", "state" or "screen"; a setting_error for any other name.
sight sight_of(std::string_view name);
std::string_view name_of(sight what);

// A world the game could have made that shows the same as `world` to a
// player who sees `what` (the same state vector, or the same frame), the
// rest drawn from `draws`: the pipes it does not show get new openings
// (their x follow the spacing rule), the pick-ups it does not show are
// replaced by ones the refill places, aged a random number of ticks at the
// scroll speed in force, and the running abilities keep their kinds and
// order but have random times left (under `state`, the longest keeps its
// own). `tick` is the tick of the world's episode (nothing older than its
// episode is pictured); `bonus` the game's pick-up setting. With
// sight::all, the world itself.
main::struct_state pictured_world(const main::struct_state& world, sight what, std::int64_t tick,
                                  bool bonus, random::sources& draws);

struct sighted_options {
  sight sees = sight::all;
  // Pictured worlds a decision: the action with the smaller mean chance of
  // losing over them is taken (nothing when they tie).
  int samples = 1;
  closed_loop_options planner;
};

// The game an Env with these settings plays after reset(seed), under the
// ceiling rule for tick_limit ticks (its frame skip and sticky actions its
// own), by a player who sees options.sees of it: before every step it
// pictures options.samples worlds with draws of its own (seeded from
// `seed`, so the same seed plays the same game) and asks the closed-loop
// planner afresh in each. With sight::all it is the closed-loop planner's
// own game (one planner a sample, its plans kept while the world is the one
// they foresaw). `actions` holds one action a step, `restarts` the plans
// made; never exact.
par_result sighted_par(const config& game, std::uint64_t seed, std::int64_t tick_limit,
                       const sighted_options& options = {});

}  // namespace gapbird::env
