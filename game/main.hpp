#pragma once
// The main module: the world, its motion, the collision rules, the per-tick
// update of the abilities and the world step. Every function is pure apart
// from the random draws it makes through the random module.
//
// Each rule that draws or reads the bonus setting comes in two forms: the
// exported one, which uses the default game (the process's random sources and
// DISPLAYED_ABILITIES), and one that takes a game's own context. Rules that
// update a list or a world in place (the *_in_place forms) are what the value
// forms are made of, so a game object that keeps one world and steps it
// without allocating runs the very same code.
#include <cstdint>
#include <vector>

#include "game/abilities.hpp"
#include "game/constants.hpp"
#include "game/exports.hpp"
#include "game/records.hpp"

namespace gapbird::main {

// ---- a game's context -------------------------------------------------------

// What a world step draws on besides the world: the random sources, and the
// number of pick-ups each refill aims at (the bonus setting).
struct game_context {
  random::sources& sources;
  std::int64_t displayed_abilities;
};

// The default game's: the process's sources and DISPLAYED_ABILITIES as they
// are now.
game_context default_context();

// ---- the world -------------------------------------------------------------

// Gravity 1.3, momentum 15.0, scroll speed 7.0: the speeds with no ability
// running. Every step recomputes the variables from this value.
inline constexpr struct_variables initial_variables{
    constants::initial_gravity, constants::initial_momentum, constants::initial_scroll_speed};

// What every tick adds to the score.
inline constexpr Number score_per_tick{0.1};

// A pipe at x whose gap_y is 120 plus one draw of the uniform source (bound 440).
struct_pipe first_pipe(const Number& x);
struct_pipe first_pipe(const Number& x, random::sources& from);

// A new world: the bird at rest at y 480, one pipe at x 640 (one draw), score
// 0, initial_variables, no abilities.
struct_state get_initial_state();
struct_state get_initial_state(random::sources& from);
// The same new world made in `world`, reusing its lists' room.
void start_world_in_place(struct_state& world, random::sources& from);

// ---- motion ----------------------------------------------------------------

// y moves by the old velocity, then gravity is added to the velocity.
// (Inline: made in place, the new bird is not copied from a temporary the
// step has only just written.)
inline struct_bird next_state_bird(const struct_bird& bird, const Number& gravity) {
  return struct_bird{bird.y + bird.v_y, bird.v_y + gravity};
}
// A flap: y stays, the velocity becomes minus the momentum.
inline struct_bird next_state_bird_onspace(const struct_bird& bird, const Number& momentum) {
  return struct_bird{bird.y, -momentum};
}

std::vector<struct_pipe> move_pipes(const std::vector<struct_pipe>& pipes, const Number& speed);
// Keeps the pipes whose right edge (x + 104) is greater than 0.
std::vector<struct_pipe> clean_pipes(const std::vector<struct_pipe>& pipes);
// With fewer than 6 pipes, appends one at (232.75 + last x) + 104; an empty
// list is an error (there is no last pipe to space a new one from).
std::vector<struct_pipe> add_more_pipes(const std::vector<struct_pipe>& pipes);
// Move, cull, then top up.
std::vector<struct_pipe> next_state_pipes(const std::vector<struct_pipe>& pipes,
                                          const Number& speed);

void move_pipes_in_place(std::vector<struct_pipe>& pipes, const Number& speed);
void clean_pipes_in_place(std::vector<struct_pipe>& pipes);
void add_more_pipes_in_place(std::vector<struct_pipe>& pipes, random::sources& from);
void next_state_pipes_in_place(std::vector<struct_pipe>& pipes, const Number& speed,
                               random::sources& from);

// ---- collisions ------------------------------------------------------------

// Rectangles given by top-left and bottom-right corners overlap; shared edges
// and corners do not count.
// The four strict comparisons in this order, stopping at the first that fails.
// (A template so that hot callers may pass plain double points when every
// coordinate is one that doubles hold exactly: the comparisons are the same.)
template <class P = Point>
inline bool check_collision_rectangles(const P& a_top_left, const P& a_bottom_right,
                                       const P& b_top_left, const P& b_bottom_right) {
  return a_top_left.x < b_bottom_right.x && a_bottom_right.x > b_top_left.x &&
         a_top_left.y < b_bottom_right.y && a_bottom_right.y > b_top_left.y;
}

// Whether a bird rectangle hits one pipe pair: the upper pipe first, the
// lower one only when the upper one is clear.
struct one_collision {
  Number left, right, top, bottom;
  bool operator()(const struct_pipe& pipe) const;
};
one_collision check_one_collision(const Number& left, const Number& right, const Number& top,
                                  const Number& bottom);

// y + 57 >= 800: touching the ground line counts.
bool check_ground_collision(const struct_bird& bird);
bool check_pipe_collisions(const struct_bird& bird, const std::vector<struct_pipe>& pipes);
bool check_collisions(const struct_bird& bird, const std::vector<struct_pipe>& pipes);
// The game-over test.
bool invalid_state_p(const struct_state& state);

// ---- abilities, per tick ---------------------------------------------------

// The catalogue: slow_ability (tomato, 30 s, scroll speed + 1) and
// fast_ability (medium sea green, 10 s, scroll speed - 1 but not below 5).
extern const struct_ability slow_ability;
extern const struct_ability fast_ability;
extern const std::vector<struct_ability> ABILITIES;

std::vector<struct_ability> move_abilities(const std::vector<struct_ability>& list,
                                           const Number& speed);
// Keeps the abilities whose right edge (pos.x + icon width) is greater than 0.
std::vector<struct_ability> clean_abilities(const std::vector<struct_ability>& list);
// Each time counted down by one tick (1/28 s); those with 0 <= time remain.
std::vector<struct_ability> time_counter(const std::vector<struct_ability>& list);
// Moved, culled, then refilled to DISPLAYED_ABILITIES from ABILITIES.
std::vector<struct_ability> next_abilities_visible(const std::vector<struct_ability>& visible,
                                                   const Number& speed);
// The refilled visible list split by whether each touches the bird; the
// touched ones join the counted-down active list at its end.
struct_abilities next_abilities(const struct_abilities& abilities, const struct_bird& bird,
                                const Number& speed);
// The active abilities' effects applied to the variables.
struct_variables next_variables(const struct_variables& variables,
                                const struct_abilities& abilities);
// The bird's rectangle against the ability's (pos as its top-left corner).
bool check_ability_collision(const struct_bird& bird, const struct_ability& ability);

void move_abilities_in_place(std::vector<struct_ability>& list, const Number& speed);
void clean_abilities_in_place(std::vector<struct_ability>& list);
void time_counter_in_place(std::vector<struct_ability>& list);
void next_abilities_visible_in_place(std::vector<struct_ability>& visible, const Number& speed,
                                     const game_context& game);
void next_abilities_in_place(struct_abilities& abilities, const struct_bird& bird,
                             const Number& speed, const game_context& game);

// ---- the world step --------------------------------------------------------

// One tick: bird, pipes, score + 0.1, variables from initial_variables and
// the old active list, abilities; random draws in that order.
struct_state next_state(const struct_state& state);
struct_state next_state(const struct_state& state, const game_context& game);
// The same step made in `world`: every input is read before it is replaced.
void next_state_in_place(struct_state& world, const game_context& game);

}  // namespace gapbird::main
