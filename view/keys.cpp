/*
 * Applies one key press to a world, in place or as a new value. Both forms test the same keys, so
 * a key added to one must be added to the other.
 */
#include "game/main.hpp"
#include "view/view.hpp"

namespace gapbird::main {

void change_in_place(struct_state& world, std::string_view key, random::sources& from) {
  if (key == " ") {
    world.bird = next_state_bird_onspace(world.bird, world.variables.momentum);
  } else if (key == "s") {
    start_world_in_place(world, from);
  }
}

struct_state change(const struct_state& state, std::string_view key, random::sources& from) {
  if (key == " ") {
    // Only the bird is replaced; pipes, score, variables and abilities carry over.
    return struct_state{next_state_bird_onspace(state.bird, state.variables.momentum), state.pipes,
                        state.score, state.variables, state.abilities};
  }
  if (key == "s") return get_initial_state(from);
  return state;
}

struct_state change(const struct_state& state, std::string_view key) {
  return change(state, key, random::process_sources());
}

}  // namespace gapbird::main
