// Settings and counts from Python: every name known, every value checked
// (its kind here, its range by C++'s env::set), and the contract exported so
// that Python builds its spaces, parameters and defaults from the one home
// of each value.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "env/batch.hpp"
#include "env/settings.hpp"

namespace gapbird::binding {

namespace nb = nanobind;

// More threads than this is a mistake, not a machine.
inline constexpr int max_threads = 4096;

// An integer setting or count from low to high, or the error that names it.
long long integer_in(const std::string& name, nb::handle h, long long low, long long high);

// A count of the batch's (games, threads): an integer from 1 to `high`.
inline int count_of(const char* name, nb::handle h, int high) {
  return int(integer_in(name, h, 1, high));
}

// A game's settings from keywords: every name known, every value checked.
env::config config_of(const nb::kwargs& given_settings);

env::autoreset autoreset_of(const std::string& name);

// A setting's value as Python sees it (a size as a tuple, numbers as a tuple
// or None).
nb::object to_python(const env::setting_value& value);

// SETTINGS, the observation's names and bounds, the registered ids, the
// frame's size and pace.
void bind_contract(nb::module_& m);

}  // namespace gapbird::binding
