// One game as an environment (C++ env::Env). Its calls run with the
// interpreter lock held (an Env is one caller's); only its frames are drawn
// without it.
#pragma once

#include <nanobind/nanobind.h>

namespace gapbird::binding {

void bind_single_env(nanobind::module_& m);

}  // namespace gapbird::binding
