#include "game/main.hpp"

namespace gapbird::main {

bool one_collision::operator()(const struct_pipe& pipe) const {
  const Point bird_tl{left, top};
  const Point bird_br{right, bottom};
  const Number pipe_right = pipe.x + constants::pipe_width;
  const Point upper_tl{pipe.x, Number(0)};
  const Point upper_br{pipe_right, pipe.gap_y};
  if (check_collision_rectangles(bird_tl, bird_br, upper_tl, upper_br)) return true;
  const Point lower_tl{pipe.x, pipe.gap_y + constants::pipe_self_gap};
  const Point lower_br{pipe_right, constants::scene_height};
  return check_collision_rectangles(bird_tl, bird_br, lower_tl, lower_br);
}

one_collision check_one_collision(const Number& left, const Number& right, const Number& top,
                                  const Number& bottom) {
  return one_collision{left, right, top, bottom};
}

bool check_ground_collision(const struct_bird& bird) {
  return bird.y + constants::bird_height >= constants::ground_y;
}

bool check_pipe_collisions(const struct_bird& bird, const std::vector<struct_pipe>& pipes) {
  const one_collision hits =
      check_one_collision(constants::bird_x, constants::bird_x + constants::bird_width, bird.y,
                          bird.y + constants::bird_height);
  for (const struct_pipe& p : pipes) {
    if (hits(p)) return true;
  }
  return false;
}

bool check_collisions(const struct_bird& bird, const std::vector<struct_pipe>& pipes) {
  return check_ground_collision(bird) || check_pipe_collisions(bird, pipes);
}

bool invalid_state_p(const struct_state& state) {
  return check_collisions(state.bird, state.pipes);
}

}  // namespace gapbird::main
