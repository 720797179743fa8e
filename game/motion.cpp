/*
 * Scrolls the pipe list by one tick: every pipe shifts left, those past the left edge go, and at
 * most one joins on the right. The in-place forms do the work; the value forms run them on a copy,
 * and where a pipe may be added they draw from the process's random sources.
 */
#include <algorithm>

#include "game/error.hpp"
#include "game/main.hpp"

namespace gapbird::main {

namespace {
// Room for one more than the most pipes a world holds, so that the top-up
// after culling never reallocates.
constexpr std::size_t pipe_capacity = static_cast<std::size_t>(constants::no_pipes.to_double()) + 1;

// A copy of the list with room for the top-up.
std::vector<struct_pipe> roomy_copy(const std::vector<struct_pipe>& pipes) {
  std::vector<struct_pipe> out;
  out.reserve(std::max(pipes.size() + 1, pipe_capacity));
  out.assign(pipes.begin(), pipes.end());
  return out;
}
}  // namespace

void move_pipes_in_place(std::vector<struct_pipe>& pipes, const Number& speed) {
  for (struct_pipe& p : pipes) p.x = p.x - speed;
}

void clean_pipes_in_place(std::vector<struct_pipe>& pipes) {
  // A pipe at x -104 has its right edge at exactly 0 and goes; one at -103.5 stays.
  std::erase_if(pipes, [](const struct_pipe& p) {
    // In doubles where they hold the numbers exactly: the same sum and test.
    if (p.x.plain_double()) return !(p.x.to_double() + constants::pipe_width.to_double() > 0);
    return !(p.x + constants::pipe_width > Number(0));
  });
}

void add_more_pipes_in_place(std::vector<struct_pipe>& pipes, random::sources& from) {
  if (pipes.empty()) {
    throw error(
        "add_more_pipes: expected a non-empty list of struct-pipe (there is no last pipe "
        "to space a new one from), given an empty list");
  }
  // At most one pipe is added per call, so a list grows from one to six over five ticks. A full
  // list makes no random draw.
  if (static_cast<std::int64_t>(pipes.size()) < constants::no_pipes.integer()) {
    // The last pipe is taken as the rightmost: with it at 633, the new one lands at 232.75 + 633 +
    // 104 = 969.75.
    const Number x = (constants::pipe_gap + pipes.back().x) + constants::pipe_width;
    pipes.push_back(first_pipe(x, from));
  }
}

void next_state_pipes_in_place(std::vector<struct_pipe>& pipes, const Number& speed,
                               random::sources& from) {
  // Culling first lets a dropped pipe be replaced in the same tick. If it empties the list, the
  // top-up throws with the list already changed.
  move_pipes_in_place(pipes, speed);
  clean_pipes_in_place(pipes);
  add_more_pipes_in_place(pipes, from);
}

std::vector<struct_pipe> move_pipes(const std::vector<struct_pipe>& pipes, const Number& speed) {
  std::vector<struct_pipe> out = roomy_copy(pipes);
  move_pipes_in_place(out, speed);
  return out;
}

std::vector<struct_pipe> clean_pipes(const std::vector<struct_pipe>& pipes) {
  std::vector<struct_pipe> out = roomy_copy(pipes);
  clean_pipes_in_place(out);
  return out;
}

std::vector<struct_pipe> add_more_pipes(const std::vector<struct_pipe>& pipes) {
  std::vector<struct_pipe> out = roomy_copy(pipes);
  add_more_pipes_in_place(out, random::process_sources());
  return out;
}

std::vector<struct_pipe> next_state_pipes(const std::vector<struct_pipe>& pipes,
                                          const Number& speed) {
  std::vector<struct_pipe> out = roomy_copy(pipes);
  next_state_pipes_in_place(out, speed, random::process_sources());
  return out;
}

}  // namespace gapbird::main
