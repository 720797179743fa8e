#include "game/constants.hpp"

namespace gapbird::constants {

std::int64_t DISPLAYED_ABILITIES = 4;

void enable_bonus() { DISPLAYED_ABILITIES = 4; }
void disable_bonus() { DISPLAYED_ABILITIES = 0; }

}  // namespace gapbird::constants
