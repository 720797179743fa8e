// A world, as Python holds it: an immutable record that the model's rules,
// the envs' starts and par all take.
#pragma once

#include <nanobind/nanobind.h>

#include "game/records.hpp"

namespace gapbird::binding {

struct py_state {
  main::struct_state value;
};

// State and the model's functions: the game's own rules, one world to the
// next, the random sources, the frame.
void bind_model(nanobind::module_& m);

}  // namespace gapbird::binding
