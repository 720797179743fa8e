#pragma once
// The game's tunables. All are fixed for the whole run except
// DISPLAYED_ABILITIES, the number of pick-ups that each refill aims at, which
// outside program code may switch with enable_bonus / disable_bonus.
#include <cstdint>

#include "game/number.hpp"
#include "game/point.hpp"

namespace gapbird::constants {

inline constexpr Number fps{28.0};
inline constexpr Number scene_height{960};
inline constexpr Number scene_width{640};
inline constexpr Number ground_height{160};
inline constexpr Number ground_y{800};
inline constexpr Number initial_gravity{1.3};
inline constexpr Number initial_momentum{15.0};
inline constexpr Number bird_width{81};
inline constexpr Number bird_height{57};
inline constexpr Number bird_x{213};
inline constexpr Number bird_initial_y{480};
inline constexpr Number pipe_width{104};
inline constexpr Number pipe_height{960};
inline constexpr Number pipe_gap{232.75};
inline constexpr Number pipe_self_gap{280};
inline constexpr Number initial_scroll_speed{7.0};
inline constexpr Number added_number{120};
inline constexpr Number random_threshold{440};
inline constexpr Number no_pipes{6};
inline constexpr Number text_height{50};
inline constexpr Point text_posn{Number(590), Number(50)};
inline constexpr Point abilities_posn{Number(590), Number(80)};

// The number of visible abilities each refill aims at with the bonus on (not
// one of the exported tunables: the value enable_bonus sets, which a game
// object with the bonus on uses too).
inline constexpr std::int64_t bonus_abilities = 4;

// Target number of visible abilities: 4 at start.
extern std::int64_t DISPLAYED_ABILITIES;

// DISPLAYED_ABILITIES back to 4.
void enable_bonus();
// DISPLAYED_ABILITIES to 0: no new pick-ups are spawned.
void disable_bonus();

}  // namespace gapbird::constants
