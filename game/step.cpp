#include "game/main.hpp"

namespace gapbird::main {

void next_state_in_place(struct_state& world, const game_context& game) {
  // Every input comes from the old state, so the old bird and variables are
  // kept before they are replaced, and the variables are computed before the
  // abilities change. The fields are computed in order, so the random draws
  // are too: the added pipe, then the pick-up kinds, then their coordinates.
  const struct_bird old_bird = world.bird;
  const struct_variables old = world.variables;
  world.bird = next_state_bird(old_bird, old.gravity);
  next_state_pipes_in_place(world.pipes, old.scroll_speed, game.sources);
  world.score = world.score + score_per_tick;
  world.variables = next_variables(initial_variables, world.abilities);
  next_abilities_in_place(world.abilities, old_bird, old.scroll_speed, game);
}

namespace {
// A copy of the world with room in its lists for what one step adds.
struct_state roomy_copy(const struct_state& s) {
  struct_state out{s.bird, {}, s.score, s.variables, {}};
  out.pipes.reserve(static_cast<std::size_t>(constants::no_pipes.integer()) + 1);
  out.pipes.assign(s.pipes.begin(), s.pipes.end());
  out.abilities.visible.reserve(s.abilities.visible.size() + 4);
  out.abilities.visible.assign(s.abilities.visible.begin(), s.abilities.visible.end());
  out.abilities.active.reserve(s.abilities.active.size() + 4);
  out.abilities.active.assign(s.abilities.active.begin(), s.abilities.active.end());
  return out;
}
}  // namespace

struct_state next_state(const struct_state& state, const game_context& game) {
  struct_state next = roomy_copy(state);
  next_state_in_place(next, game);
  return next;
}

struct_state next_state(const struct_state& state) { return next_state(state, default_context()); }

}  // namespace gapbird::main
