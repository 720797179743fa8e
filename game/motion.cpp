#include <algorithm>

#include "game/error.hpp"
#include "game/main.hpp"

namespace gapbird::main {

namespace {
// Room for one more than the most pipes a world holds, so that the top-up
// after culling never reallocates.
constexpr std::size_t pipe_capacity = static_cast<std::size_t>(constants::no_pipes.to_double()) + 1;
}  // namespace

struct_bird next_state_bird(const struct_bird& bird, const Number& gravity) {
  return struct_bird{bird.y + bird.v_y, bird.v_y + gravity};
}

struct_bird next_state_bird_onspace(const struct_bird& bird, const Number& momentum) {
  return struct_bird{bird.y, -momentum};
}

std::vector<struct_pipe> move_pipes(const std::vector<struct_pipe>& pipes, const Number& speed) {
  std::vector<struct_pipe> out;
  out.reserve(std::max(pipes.size() + 1, pipe_capacity));
  for (const struct_pipe& p : pipes) {
    // A copy of the old pipe, then its one new field: the new number goes
    // straight into place rather than through a temporary record.
    out.push_back(p);
    out.back().x = p.x - speed;
  }
  return out;
}

std::vector<struct_pipe> clean_pipes(std::vector<struct_pipe>&& pipes) {
  std::erase_if(pipes,
                [](const struct_pipe& p) { return !(p.x + constants::pipe_width > Number(0)); });
  return std::move(pipes);
}

std::vector<struct_pipe> clean_pipes(const std::vector<struct_pipe>& pipes) {
  return clean_pipes(std::vector<struct_pipe>(pipes));
}

std::vector<struct_pipe> add_more_pipes(std::vector<struct_pipe>&& pipes) {
  if (pipes.empty()) {
    throw error(
        "add_more_pipes: expected a non-empty list of struct-pipe (there is no last pipe "
        "to space a new one from), given an empty list");
  }
  if (static_cast<std::int64_t>(pipes.size()) < constants::no_pipes.integer()) {
    const Number x = (constants::pipe_gap + pipes.back().x) + constants::pipe_width;
    pipes.push_back(first_pipe(x));
  }
  return std::move(pipes);
}

std::vector<struct_pipe> add_more_pipes(const std::vector<struct_pipe>& pipes) {
  return add_more_pipes(std::vector<struct_pipe>(pipes));
}

std::vector<struct_pipe> next_state_pipes(const std::vector<struct_pipe>& pipes,
                                          const Number& speed) {
  return add_more_pipes(clean_pipes(move_pipes(pipes, speed)));
}

}  // namespace gapbird::main
