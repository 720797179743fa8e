#include "game/main.hpp"
#include "game/random.hpp"

namespace gapbird::main {

struct_pipe first_pipe(const Number& x) {
  const Number k = random::random(constants::random_threshold);
  return struct_pipe{constants::added_number + k, x};
}

struct_state get_initial_state() {
  struct_bird bird{constants::bird_initial_y, Number(0)};
  std::vector<struct_pipe> pipes;
  pipes.reserve(static_cast<std::size_t>(constants::no_pipes.integer()));
  pipes.push_back(first_pipe(constants::scene_width));
  return struct_state{bird, std::move(pipes), Number(0), initial_variables, struct_abilities{}};
}

}  // namespace gapbird::main
