#pragma once
// Par: the longest survival a start allows under the ceiling rule, and a key
// schedule that achieves it, found by a beam search that sees the whole game
// (the world, the pick-ups to come and the random draws). docs/env.md
// explains the search: the ranking, the merging tolerance, the widening, and
// when the result is exact rather than a lower bound.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "env/env.hpp"
#include "game/main.hpp"

namespace gapbird::env {

struct par_options {
  // Worlds kept after each tick (the beam), at first and at most: a beam
  // that dies out is widened four times and restarted some ticks back, up to
  // max_beam_width.
  std::size_t beam_width = 64;
  std::size_t max_beam_width = 6144;
  // Worlds that differ only in the bird are merged, when there are more
  // than the beam holds, if their bird's top edge y and vertical speed fall
  // in the same bucket of these sizes (pixels, pixels a tick); the better
  // ranked stands for the bucket. Coarse buckets keep the beam spread over
  // heights and speeds rather than bunched where the ranking likes best.
  double y_tolerance = 16;
  double v_tolerance = 1.5;
  // The beam is kept every this many ticks; a beam that dies out restarts
  // from the last one at least `back_off` ticks before its death (twice that
  // on the next failure there, and so on).
  std::int64_t checkpoint_every = 25;
  std::int64_t back_off = 50;
  // Worlds whose bird is closer than this (pixels, up or down) to what would
  // end the game are dropped as if it had: room for a flap that comes late.
  // 0 for par itself.
  double margin = 0;
};

struct par_result {
  std::int64_t ticks = 0;             // ticks played (the last one the game-over one, if over)
  double score = 0;                   // the final world's score
  std::vector<std::uint8_t> actions;  // one a tick: 0 nothing, 1 space before the tick
  bool over = false;                  // the game ended (pipe, ground or ceiling)
  bool reached_limit = false;         // all tick_limit ticks played, the game not over
  // The survival is the longest possible: the limit was reached, or the
  // search lost no world (no merging within the tolerance, no ranking out).
  // Otherwise it is a lower bound.
  bool exact = false;
  // What the search did: children stepped, its widest beam, its restarts.
  std::int64_t worlds_stepped = 0;
  std::size_t widest_beam = 0;
  std::int64_t restarts = 0;
};

// From the new world of an Env with these settings reset with `seed` (the
// game `gapbird-sim --seed SEED`, or --script, and --bonus, plays). The
// settings' ceiling and tick limit are not used: par plays under the ceiling
// rule for tick_limit ticks. The result is replayed in an Env before it is
// returned; a mismatch is an error.
par_result par(const config& game, std::uint64_t seed, std::int64_t tick_limit,
               const par_options& options = {});

// From a given world, with the draws of `gapbird-sim --seed SEED --state ...`
// (the generator seeded with `seed`, or the settings' script from its start;
// nothing drawn for the start world). A start that is already over gives 0
// ticks.
par_result par(const config& game, std::uint64_t seed, const main::struct_state& start,
               std::int64_t tick_limit, const par_options& options = {});

struct closed_loop_options {
  par_options search;
  // Ticks each plan looks ahead; a plan is made again from the world that
  // happened whenever a sticky tick made it differ from the plan's, or when
  // less than half of this is left of it.
  std::int64_t horizon = 300;
  // The room each plan keeps (par_options::margin); a plan that cannot keep
  // it falls back to the one that survives longest without it.
  double margin = 30;
};

// Par of a game with sticky actions (the settings' repeat_action_probability
// and frame_skip): a closed-loop planner that sees the world and the game's
// own future draws but not the sticky draws. It plays the Env that reset
// with `seed` plays, under the ceiling rule for tick_limit ticks, one step
// at a time, planning ahead from the world that really happened. `actions`
// holds one action a step (what it asked, not what sticky ticks made of
// it), `restarts` the plans made. Where the pilot, which cannot see the
// sticky draws either, flies the same game further, its game is par's. A
// lower bound, never exact. Without sticky actions it is par itself (the
// open-loop search, one plan).
par_result closed_loop_par(const config& game, std::uint64_t seed, std::int64_t tick_limit,
                           const closed_loop_options& options = {});

// Par as a teacher: for each world (a snapshot, with its draws and the
// settings' frame skip), the first action of the plan the closed-loop
// planner would make there: a search `horizon` ticks ahead under the ceiling
// rule, keeping `margin` pixels of room when it can, the longest survival
// otherwise. Sticky draws are not seen (as the closed-loop planner does not
// see them). A world whose episode is over gets 0. The worlds are shared out
// over `threads` threads (the caller's among them), the longest searches not
// holding the others up.
struct teacher_options {
  par_options search{.beam_width = 32, .max_beam_width = 512};
  std::int64_t horizon = 150;
  double margin = 30;
};

void par_actions(const config& game, std::span<const Env::snapshot> worlds,
                 std::span<std::uint8_t> actions, const teacher_options& options = {},
                 int threads = 1);

}  // namespace gapbird::env
