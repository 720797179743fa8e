#include <algorithm>

#include "game/error.hpp"
#include "game/main.hpp"

namespace gapbird::main {

namespace {
// Room for one more than the most pipes a world holds, so that the top-up
// after culling never reallocates.
constexpr std::size_t pipe_capacity = static_cast<std::size_t>(constants::no_pipes.to_double()) + 1;

// The most pipes a world is topped up to, as a count known when compiling
// (Number::integer() would be a call on every tick).
static_assert(constants::no_pipes.is_integer());
constexpr std::int64_t most_pipes = static_cast<std::int64_t>(constants::no_pipes.to_double());

// A copy of the list with room for the top-up.
std::vector<struct_pipe> roomy_copy(const std::vector<struct_pipe>& pipes) {
  std::vector<struct_pipe> out;
  out.reserve(std::max(pipes.size() + 1, pipe_capacity));
  out.assign(pipes.begin(), pipes.end());
  return out;
}

// Whether a pipe at x has left the scene, its right edge (x + 104) not past
// 0, may be asked of doubles: they then give the numbers' sum and test
// exactly.
bool cull_in_doubles(const Number& x) { return x.plain_double(); }
bool right_edge_past_zero(const Number& x) {
  return x.to_double() + constants::pipe_width.to_double() > 0;
}

// move_pipes_in_place, answering whether clean_pipes_in_place has anything
// to do after it: on most ticks no pipe leaves the scene, and the list need
// not be walked again. (Every pipe is moved before any is culled, as in the
// two rules one after the other.)
[[gnu::always_inline]] inline bool move_reporting_culls(std::vector<struct_pipe>& pipes,
                                                        const Number& speed) {
  // The speed read once (callers pass a scroll speed, never a pipe's own x):
  // otherwise every store to a pipe would make the compiler read it again.
  const Number by = speed;
  bool clean = false;
  for (struct_pipe& p : pipes) {
    p.x = p.x - by;
    clean |= !(cull_in_doubles(p.x) & right_edge_past_zero(p.x));
  }
  return clean;
}

[[noreturn]] void no_last_pipe() {
  throw error(
      "add_more_pipes: expected a non-empty list of struct-pipe (there is no last pipe "
      "to space a new one from), given an empty list");
}

// add_more_pipes_in_place, made inside the step (which tops up on every
// tick, and adds a pipe on few of them).
[[gnu::always_inline]] inline void top_up(std::vector<struct_pipe>& pipes, random::sources& from) {
  if (pipes.empty()) [[unlikely]]
    no_last_pipe();
  if (static_cast<std::int64_t>(pipes.size()) < most_pipes) {
    const Number x = (constants::pipe_gap + pipes.back().x) + constants::pipe_width;
    pipes.push_back(first_pipe(x, from));
  }
}
}  // namespace

void move_pipes_in_place(std::vector<struct_pipe>& pipes, const Number& speed) {
  move_reporting_culls(pipes, speed);
}

// Out of line: the step calls it only on the few ticks a pipe leaves the
// scene, and made inside the step it would cost the step's every tick the
// registers it saves.
[[gnu::noinline]] void clean_pipes_in_place(std::vector<struct_pipe>& pipes) {
  std::erase_if(pipes, [](const struct_pipe& p) {
    if (cull_in_doubles(p.x)) return !right_edge_past_zero(p.x);
    return !(p.x + constants::pipe_width > Number(0));
  });
}

void add_more_pipes_in_place(std::vector<struct_pipe>& pipes, random::sources& from) {
  top_up(pipes, from);
}

void next_state_pipes_in_place(std::vector<struct_pipe>& pipes, const Number& speed,
                               random::sources& from) {
  if (move_reporting_culls(pipes, speed)) clean_pipes_in_place(pipes);
  top_up(pipes, from);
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
