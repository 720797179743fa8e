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
  if (!(bird_br.x > x)) [[likely]]
    return false;
  const double gap_y = pipe.gap_y.to_double();
  const double right = x + constants::pipe_width.to_double();
  if (check_collision_rectangles(bird_tl, bird_br, plain_point{x, 0}, plain_point{right, gap_y})) {
    return true;
  }
  const plain_point lower_tl{x, gap_y + constants::pipe_self_gap.to_double()};
  const plain_point lower_br{right, constants::scene_height.to_double()};
  return check_collision_rectangles(bird_tl, bird_br, lower_tl, lower_br);
}

bool plain_pipe(const struct_pipe& p) { return p.x.plain_double() && p.gap_y.plain_double(); }

// The pipes from `first` on against the bird whose bottom edge is `bottom`,
// each in doubles where they hold its numbers and the bird's exactly, else
// in the numbers themselves (one_collision). Out of line: such numbers are
// rare, and made inside the loop below this would cost every call the
// registers it saves.
[[gnu::noinline]] bool pipes_hit_exactly(const struct_bird& bird, const Number& bottom,
                                         std::vector<struct_pipe>::const_iterator first,
                                         std::vector<struct_pipe>::const_iterator last,
                                         bool plain_bird, const plain_point& bird_tl,
                                         const plain_point& bird_br) {
  const one_collision hits = check_one_collision(
      constants::bird_x, constants::bird_x + constants::bird_width, bird.y, bottom);
  for (auto p = first; p != last; ++p) {
    if (plain_bird && plain_pipe(*p) ? plain_hit(bird_tl, bird_br, *p) : hits(*p)) return true;
  }
  return false;
}

// The pipes against the bird whose bottom edge (y + bird height) is
// `bottom`, the bird's rectangle made in doubles once.
bool pipes_hit(const struct_bird& bird, const Number& bottom,
               const std::vector<struct_pipe>& pipes) {
  constexpr double left = constants::bird_x.to_double();
  constexpr double right = constants::bird_x.to_double() + constants::bird_width.to_double();
  const bool plain_bird = bird.y.plain_double() && bottom.plain_double();
  const plain_point bird_tl{left, bird.y.to_double()};
  const plain_point bird_br{right, bottom.to_double()};
  for (auto p = pipes.begin(); p != pipes.end(); ++p) {
    if (!(plain_bird && plain_pipe(*p))) [[unlikely]] {
      return pipes_hit_exactly(bird, bottom, p, pipes.end(), plain_bird, bird_tl, bird_br);
    }
    if (plain_hit(bird_tl, bird_br, *p)) return true;
  }
  return false;
}

}  // namespace

bool check_pipe_collisions(const struct_bird& bird, const std::vector<struct_pipe>& pipes) {
  return pipes_hit(bird, bird.y + constants::bird_height, pipes);
}

bool check_collisions(const struct_bird& bird, const std::vector<struct_pipe>& pipes) {
  // The bottom edge once, for the ground and the pipes alike: the same sum
  // that each test makes.
  const Number bottom = bird.y + constants::bird_height;
  return bottom >= constants::ground_y || pipes_hit(bird, bottom, pipes);
}

bool invalid_state_p(const struct_state& state) {
  return check_collisions(state.bird, state.pipes);
}

}  // namespace gapbird::main
