#include "game/main.hpp"

namespace gapbird::main {

struct_state next_state(const struct_state& state) {
  // Every input comes from the old state. The fields are computed in order
  // (a braced initialiser is evaluated left to right), so the random draws
  // are too: the added pipe, then the pick-up kinds, then their coordinates.
  // Each result is made in its place in the new state, without a copy.
  const struct_variables& v = state.variables;
  return struct_state{next_state_bird(state.bird, v.gravity),
                      next_state_pipes(state.pipes, v.scroll_speed), state.score + Number(0.1),
                      next_variables(initial_variables, state.abilities),
                      next_abilities(state.abilities, state.bird, v.scroll_speed)};
}

}  // namespace gapbird::main
