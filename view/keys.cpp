#include "game/main.hpp"
#include "view/view.hpp"

namespace gapbird::main {

struct_state change(const struct_state& state, std::string_view key) {
  if (key == " ") {
    return struct_state{next_state_bird_onspace(state.bird, state.variables.momentum), state.pipes,
                        state.score, state.variables, state.abilities};
  }
  if (key == "s") return get_initial_state();
  return state;
}

}  // namespace gapbird::main
