#pragma once
// The bird's chances under sticky actions: a programme over the bird's
// states against the scene to come.
//
// Between two pick-ups the scene (the pipes, the pick-ups on their way, the
// scroll speed) does not depend on the bird, and the bird moves on a lattice:
// heights in tenths of a pixel, and after a flap speeds of -13.7 + 1.3 m
// pixels a tick. So the chance of losing a game from any bird, with the best
// play a player who cannot see the sticky draws can make, is a backward
// programme over (tick, height, m): at every step the better of "nothing"
// and "flap", the flap landing 0, 1, ... frame_skip - 1 ticks late or lost
// with the probabilities of sticky actions. For a game without pick-ups
// that is the exact answer (a bird exactly on a pipe's edge, where the
// game's doubles decide, counted as lost), and the closed-loop planner plays
// its best action there.
//
// With pick-ups, a touch changes the scroll speed and so the scene from
// there on. For the pick-ups near at hand the programme works out, beside
// the scene untouched, the scene after each touch (a branch, valued a
// while on); a touch further on costs what `survival_rules` says.
//
// The closed-loop planner (par under sticky actions, and par as a teacher)
// plays by it: docs/env.md has the derivation and the figures.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "env/settings.hpp"
#include "game/main.hpp"
#include "game/random.hpp"

namespace gapbird::env {

// What the programme plays by.
struct survival_rules {
  int frame_skip = 1;
  double repeat_action_probability = 0;
  bool bonus = true;
  // A bird exactly on a pipe's edge is alive by the game's rule. The game's
  // doubles may fall a rounding either side of the edge, so the planner and
  // the reference count such a bird as lost (exact_edges false); the rule
  // itself is for checking the lattice against the game tick by tick.
  bool exact_edges = true;
  // Heights are valued in bands of this many tenths of a pixel: 1 is exact
  // (the reference); the planner's 5 values each half pixel once, from its
  // bounds, and counts a band alive only where all of it is: its values bound
  // the loss of every height in it from above.
  int resolution = 1;
  // The bands of the branches (and theirs), in tenths; 0: the same as the
  // programme's own.
  int branch_resolution = 0;
  // Touches of the pick-ups that reach the bird within this many ticks of
  // the start are branches, each valued `branch_ticks` on (a bird alive then
  // counts as saved); later touches, and a second touch in a branch, cost
  // the costs below.
  std::int64_t branch_within = 0;
  std::int64_t branch_ticks = 150;
  // A branch for each tick of a step at which a pick-up can be touched, not
  // only the first: a touch a tick later moves the refill's draws after a
  // pipe's that the earlier touch would have come before, and so every pipe
  // to come.
  bool branch_each_tick = false;
  // A branch branches again, for touches within `second_within` ticks of its
  // start, each valued `second_ticks` on, while `branch_depth` allows (1:
  // branches have no branches of their own).
  int branch_depth = 1;
  std::int64_t second_within = 40;
  std::int64_t second_ticks = 240;
  // A branch's own branches are for the pick-ups next to the one it touched:
  // those whose touching heights come within this many pixels of its (a
  // bird that has touched one is about to touch them).
  double second_nearby = 80;
  // (Set for a branch: the heights, in tenths, near its touch.)
  std::int32_t near_low = std::numeric_limits<std::int32_t>::min();
  std::int32_t near_high = std::numeric_limits<std::int32_t>::max();
  // What a touch costs (or earns), in games lost, on top of its branch's
  // value or in place of one: this weight times the change in the chance of
  // losing while its effect runs (a tomato speeds the scroll up for 30 s, a
  // green one slows it for 10 s), beyond a branch's own ticks, at the
  // speeds the running abilities make (by the rates a tick the programme
  // itself measured at each speed: docs/env.md).
  double speed_weight = 0;
  // What a touch that has no branch costs besides (a later touch in a
  // branch, or one beyond branch_within): its scene is not worked out, and
  // a touch can make a close passage impossible.
  double unbranched_touch_cost = 0;
  // A bird alive at the programme's end (a planning window's, a branch's)
  // counts as saved, or, with `leaf_ticks` above 0, is valued by the
  // programme of the scene going on untouched that many ticks more (never
  // past `limit`): bands of `leaf_resolution` tenths, no branches, its
  // touches costed as unbranched ones.
  std::int64_t leaf_ticks = 0;
  int leaf_resolution = 1;
  // The game's limit: a bird alive there is saved.
  std::int64_t limit = std::numeric_limits<std::int64_t>::max();
};

// The exact programme's rules (the reference, `survival_probability`): bands
// of one tenth, the game's own edges, no branches.
survival_rules reference_rules(int frame_skip, double repeat_action_probability, bool bonus);

// The closed-loop planner's rules (beside the game's own protocol): bands of
// half a pixel, edges counted as lost, branches for the touches of the next 240
// ticks valued 480 ticks on, each with branches of its own for the nearby
// pick-ups of its first 120 ticks, tomatoes weighed three times their
// speed's rates. docs/env.md has the measurements behind each choice.
survival_rules planner_rules();

// The chance of losing a tick, by the programme, at a constant scroll speed
// under frame skip 4 and sticky actions of 0.1 (games without pick-ups).
double loss_rate_at_speed(double scroll_speed);

// A bird on the programme's lattice: height in tenths of a pixel and speed
// in tenths of a pixel a tick (both exact integers for every bird of a game
// from its start).
struct lattice_bird {
  std::int32_t y10 = 0;
  std::int32_t v10 = 0;
};

// The bird of a world on the lattice (its height and speed rounded to tenths).
lattice_bird lattice_of(const main::struct_bird& bird);

class survival_programme {
 public:
  static constexpr std::size_t keep_all = std::numeric_limits<std::size_t>::max();

  // What follows a programme's end: a programme of the scene going on from
  // there to `end` by these rules, whose first table values the birds alive
  // at the end; played on when the programme is done if `played` (its
  // tables all kept).
  struct leg {
    survival_rules rules;
    std::int64_t end = 0;
    bool played = false;
  };

  // The programme from `world`, at tick `tick` of its episode, with the
  // world's draws `draws`, over the steps that start at tick, tick + k, ...
  // (k the frame skip) up to tick `end`, where a bird still alive counts as
  // saved (the game's limit, or the end of a planning window), or is valued
  // by the leg `then` or the rules' leaf. The last step is shorter when
  // `end` is not a whole number of steps away. The tables of the first
  // `kept` steps are kept for questions (the others are worked through and
  // dropped).
  survival_programme(const survival_rules& rules, const main::struct_state& world,
                     const random::sources::saved& draws, std::int64_t tick, std::int64_t end,
                     std::size_t kept = keep_all, const std::optional<leg>& then = std::nullopt);
  ~survival_programme();
  survival_programme(survival_programme&&) noexcept;
  survival_programme& operator=(survival_programme&&) noexcept;

  std::int64_t start_tick() const noexcept { return start_; }
  std::int64_t end_tick() const noexcept { return end_; }
  // The end of the last leg played on (this programme's end without one).
  std::int64_t horizon() const noexcept;
  // The programme that plays the step starting at `tick`: this one, or a leg
  // played on after it; none past the kept tables.
  const survival_programme* playing(std::int64_t tick) const noexcept;
  // Steps from the start tick to the end tick.
  std::size_t steps() const noexcept { return steps_; }
  // The step that starts at `tick`, or none (not a step's start, or its
  // choice would read a table past the kept ones).
  std::optional<std::size_t> step_at(std::int64_t tick) const noexcept;

  // Whether `world` has the scene the programme assumed at step i (the same
  // pipes, pick-ups, running abilities and speeds): the scene goes on as
  // assumed only while that holds.
  bool scene_matches(std::size_t i, const main::struct_state& world) const;

  // The chance of losing from `bird` at the start of step i with the best
  // play, and what each action risks there (the action's loss, then the
  // best play after it). i below the kept tables.
  struct choice {
    double loss[2] = {1, 1};  // nothing, flap
    int action = 0;           // the less risky (nothing when they tie)
  };
  choice choose(std::size_t i, lattice_bird bird) const;
  // The chance of losing from `bird` at step i (the better action's).
  double loss(std::size_t i, lattice_bird bird) const;

  // Whether a bird whose top edge is `y10` tenths after tick `tick` (from
  // start_tick() + 1 to end_tick()) is alive there, in the scene assumed.
  bool alive_after(std::int64_t tick, std::int32_t y10) const;

  // How much work the programme did: the lattice states it valued, its
  // branches' included, and the branches.
  std::int64_t states_valued() const noexcept;
  std::size_t branches() const noexcept { return branches_.size(); }

 private:
  // Where a scene's draws stand (copied as they are, not as text).
  struct draws_state {
    random::generator generator;
    random::script script;
    bool scripted = false;
  };
  struct touch {
    std::int32_t low, high;  // heights (tenths) before the tick that touch the pick-up
    float cost;              // what the touch costs on top of its branch, or alone
    std::int32_t branch;     // its branch, or -1
    bool tomato;
  };
  struct tick_scene {
    std::int32_t low, high;  // heights (tenths) alive after the tick, both included
    std::uint32_t touches_begin, touches_end;
  };
  // A table of losses at a step's start: rows by speed, bands where the loss
  // is below 1 (1 elsewhere).
  struct table {
    std::vector<std::int32_t> first;  // per row: the first band stored
    std::vector<std::uint32_t> offset, length;
    std::vector<float> loss;
    float at(std::size_t row, std::int32_t band) const;
  };

  // A world to follow the scene from, with its draws.
  struct scene_start {
    main::struct_state world;
    draws_state draws;
  };
  survival_programme(const survival_rules& rules, scene_start start, std::int64_t tick,
                     std::int64_t end, std::size_t kept, bool first_table,
                     const std::optional<leg>& then = std::nullopt);
  void make(scene_start start, std::size_t kept, bool first_table, std::optional<leg> then);
  // The scene followed to the end, and where it stands there.
  scene_start follow_scene(scene_start start);
  void make_then(scene_start at_end, std::optional<leg> then);
  // The losses at the end, by row and band: the leg's first table, or 0.
  void end_losses(std::vector<float>& out, std::int32_t bands) const;
  float touch_cost(const std::vector<main::struct_ability>& running,
                   const main::struct_ability& touched, bool branched) const;
  void make_branches();
  void work_backwards(std::size_t kept, bool first_table);
  template <int Resolution>
  void work_backwards_at(std::size_t kept, bool first_table);
  // The loss of one path of step i from bird b (flap_at: the tick its flap
  // goes through, or -1): its ticks alive, the pick-ups on the way, then
  // the table of step i + 1 (or its branch's, or for a bird off the rows
  // the best play from there).
  double path_loss(std::size_t i, lattice_bird b, int flap_at) const;
  double table_loss(std::size_t i, lattice_bird b) const;
  std::int64_t step_ticks(std::size_t i) const;
  std::int32_t band_of(std::int32_t y10) const;

  survival_rules rules_;
  std::int64_t start_ = 0, end_ = 0;
  std::size_t steps_ = 0;
  std::vector<tick_scene> ticks_;  // ticks_[s]: tick start_ + 1 + s
  std::vector<touch> touches_;
  std::vector<main::struct_state> scenes_;  // the scene assumed at each step's start
  std::vector<draws_state> draws_;          // and its draws (for the branches)
  std::vector<table> tables_;               // tables_[i]: at step i's start
  std::vector<std::unique_ptr<survival_programme>> branches_;
  std::unique_ptr<survival_programme> then_;  // the leg after the end, if any
  bool then_played_ = false;
  // A branch's: the heights alive at each tick of the step of its touch, in
  // the touched scene (the parent's step, from its first tick).
  std::vector<std::pair<std::int32_t, std::int32_t>> lead_in_;
  std::int64_t valued_ = 0;
};

// The first tick, after `tick` and up to `end`, after which a pick-up of the
// scene going on untouched from `world` (with its draws) is in the bird's
// column: until then no bird can touch one, and the scene is the bird's
// whatever it does. `end` if none comes.
std::int64_t first_reach(const survival_rules& rules, const main::struct_state& world,
                         const random::sources::saved& draws, std::int64_t tick, std::int64_t end);

// The best chance of reaching `limit` ticks in the game an Env with these
// settings plays after reset(seed), under the ceiling rule, its frame skip and
// sticky actions, by a player who sees the world but not the sticky draws:
// the programme above, exact for a game without pick-ups. An error for a
// game with pick-ups (bonus on).
double survival_probability(const config& game, std::uint64_t seed, std::int64_t limit);

}  // namespace gapbird::env
