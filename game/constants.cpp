/*
 * Defines the process-wide pick-up target and switches it between bonus_abilities and zero.
 */
#include "game/constants.hpp"

namespace gapbird::constants {

std::int64_t DISPLAYED_ABILITIES = bonus_abilities;

void enable_bonus() { DISPLAYED_ABILITIES = bonus_abilities; }
void disable_bonus() { DISPLAYED_ABILITIES = 0; }

}  // namespace gapbird::constants
