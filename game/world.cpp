/*
 * Sets up the world a game starts from; the overloads without `from` draw from
 * random::process_sources().
 */
#include "game/main.hpp"
#include "game/random.hpp"

namespace gapbird::main {

game_context default_context() {
  return game_context{random::process_sources(), constants::DISPLAYED_ABILITIES};
}

// The opening's top is added_number plus one random draw, so each call takes one number from
// `from`.
struct_pipe first_pipe(const Number& x, random::sources& from) {
  const Number k = from.random(constants::random_threshold);
  return struct_pipe{constants::added_number + k, x};
}

struct_pipe first_pipe(const Number& x) { return first_pipe(x, random::process_sources()); }

// Replaces every field, so any old world may be passed in; clear() keeps the lists' capacity.
void start_world_in_place(struct_state& world, random::sources& from) {
  world.bird = struct_bird{constants::bird_initial_y, Number(0)};
  world.pipes.clear();
  world.pipes.push_back(first_pipe(constants::scene_width, from));
  world.score = Number(0);
  world.variables = initial_variables;
  world.abilities.visible.clear();
  world.abilities.active.clear();
}

struct_state get_initial_state(random::sources& from) {
  struct_state world;
  // Reserved first, so that start_world_in_place adds its pipe without another allocation.
  world.pipes.reserve(static_cast<std::size_t>(constants::no_pipes.integer()) + 1);
  start_world_in_place(world, from);
  return world;
}

struct_state get_initial_state() { return get_initial_state(random::process_sources()); }

}  // namespace gapbird::main
