// Par and the pilot: the planner's best game of a seed (or the game it plays
// seeing only an observation), its first action in given worlds (the
// teacher's labels), the exact programme's chance of survival, and the
// hand-written pilot.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "env/env.hpp"

namespace gapbird::binding {

// The teacher's labels of `worlds`, as a new array, planned on `threads`
// threads without the interpreter lock; with `losses`, also what each action
// risks there under sticky actions, (N, 2) float32.
nanobind::object labels_of(const env::config& game, const std::vector<env::Env::snapshot>& worlds,
                           int threads, std::int64_t horizon, bool losses);

// PAR_PLANNER, par, sighted_par, par_actions, survival_probability, pilot.
void bind_par(nanobind::module_& m);

}  // namespace gapbird::binding
