/*
 * Reads a reset's Python states into game_start values, then starts batch games from them.
 * starts_of converts and checks the whole list without touching a batch, and start_game later
 * applies one entry to one game.
 */
#include "starts.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "game/main.hpp"
#include "state.hpp"
#include "values.hpp"

namespace gapbird::binding {

namespace nb = nanobind;

std::vector<game_start> starts_of(const nb::sequence& states, const env::config& game) {
  // The states read first, the interpreter's objects while its lock is held.
  std::vector<game_start> starts(nb::len(states));
  // One reader serves the whole list, since each call restores over the last and returns a
  // separate snapshot.
  snapshot_reader read(game);
  for (std::size_t j = 0; j < starts.size(); ++j) {
    nb::handle item = states[j];
    if (nb::isinstance<py_state>(item)) {
      starts[j] = nb::cast<const py_state&>(item).value;
    } else if (nb::isinstance<nb::str>(item)) {
      starts[j] = read(nb::cast<std::string>(item));
    } else {
      refuse_type("states[" + std::to_string(j) +
                  "]: expected a State or a snapshot's text, given " + given_type(item));
    }
  }
  // Checked before any game changes: a refused call changes none.
  for (std::size_t j = 0; j < starts.size(); ++j) {
    if (const auto* world = std::get_if<main::struct_state>(&starts[j])) {
      env::check_world(*world, "reset");
      // Being above the scene ends a world only when the ceiling setting is on; with it off, such
      // a world is accepted.
      if (main::invalid_state_p(*world) || (game.ceiling && env::above_scene(*world))) {
        refuse_value("reset: states[" + std::to_string(j) +
                     "]: the world is over; a game starts only where one goes on");
      }
    } else if (const auto* saved = std::get_if<env::Env::snapshot>(&starts[j])) {
      if (saved->terminated || saved->truncated) {
        refuse_value("reset: states[" + std::to_string(j) +
                     "]: the snapshot's episode is over; a game starts only where one goes on");
      }
    }
  }
  return starts;
}

// starts_of yields only snapshots and worlds; a seed, or the empty alternative that lets the draws
// go on, must come from another caller.
void start_game(env::Batch& b, int i, const game_start& start, const env::outputs& out) {
  if (const auto* seed = std::get_if<std::uint64_t>(&start)) {
    b.reset_one(i, *seed, out);
  } else if (const auto* saved = std::get_if<env::Env::snapshot>(&start)) {
    b.restore_one(i, *saved, out);
  } else if (const auto* world = std::get_if<main::struct_state>(&start)) {
    b.start_one(i, *world, out);
  } else {
    b.reset_one(i, out);
  }
}

}  // namespace gapbird::binding
