#include "game/main.hpp"

namespace gapbird::main {

struct_state next_state(const struct_state& state) {
  // Every input comes from the old state; the statements run in this order
  // so the random draws do too: the added pipe, then the pick-up kinds, then
  // their coordinates.
  const struct_variables& v = state.variables;
  struct_bird bird = next_state_bird(state.bird, v.gravity);
  std::vector<struct_pipe> pipes = next_state_pipes(state.pipes, v.scroll_speed);
  Number score = state.score + Number(0.1);
  struct_variables variables = next_variables(initial_variables, state.abilities);
  struct_abilities abilities = next_abilities(state.abilities, state.bird, v.scroll_speed);
  return struct_state{bird, std::move(pipes), score, variables, std::move(abilities)};
}

}  // namespace gapbird::main
