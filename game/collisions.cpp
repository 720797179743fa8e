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

namespace {

struct plain_point {
  double x;
  double y;
};

// A pipe pair against the bird in plain doubles, for numbers that doubles
// hold exactly (reals, and integers below 2^52): every sum and comparison is
// then exactly the one the numbers would make, in the same order.
bool plain_hit(const plain_point& bird_tl, const plain_point& bird_br, const struct_pipe& pipe) {
  const double x = pipe.x.to_double();
  // Most pipes are wholly right of the bird: both rectangles then fail the
  // second comparison (bird right > pipe left), whatever their heights.
  if (!(bird_br.x > x)) return false;
  const double gap_y = pipe.gap_y.to_double();
  const double right = x + constants::pipe_width.to_double();
  if (check_collision_rectangles(bird_tl, bird_br, plain_point{x, 0}, plain_point{right, gap_y})) {
    return true;
  }
  const plain_point lower_tl{x, gap_y + constants::pipe_self_gap.to_double()};
  const plain_point lower_br{right, constants::scene_height.to_double()};
  return check_collision_rectangles(bird_tl, bird_br, lower_tl, lower_br);
}

}  // namespace

bool check_pipe_collisions(const struct_bird& bird, const std::vector<struct_pipe>& pipes) {
  const one_collision hits =
      check_one_collision(constants::bird_x, constants::bird_x + constants::bird_width, bird.y,
                          bird.y + constants::bird_height);
  const bool plain_bird = hits.top.plain_double() && hits.bottom.plain_double();
  const plain_point bird_tl{hits.left.to_double(), hits.top.to_double()};
  const plain_point bird_br{hits.right.to_double(), hits.bottom.to_double()};
  for (const struct_pipe& p : pipes) {
    const bool hit = plain_bird && p.x.plain_double() && p.gap_y.plain_double()
                         ? plain_hit(bird_tl, bird_br, p)
                         : hits(p);
    if (hit) return true;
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
