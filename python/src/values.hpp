// Python's values as the game's: numbers both ways, integers read without
// guessing (a bool or a float is no integer), and what a refused value was,
// for the message that refuses it.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "game/number.hpp"

namespace gapbird::binding {

namespace nb = nanobind;

// A game number as Python sees it: an int for an exact integer, a float for a
// real (the kind shows, as in the printed form).
nb::object to_python(const Number& n);
Number from_python(nb::handle h);

// A script's values: numbers, and real ones (NaN or an infinity would put
// NaN into every observation of the game), as gapbird-sim --script checks.
std::vector<Number> script_values(const nb::iterable& values);

// Whether `h` is a NumPy bool scalar (or a 0-d bool array).
bool numpy_bool(nb::handle h);

// An integer of Python's or NumPy's (not a bool, not a float); beyond 64
// bits, `overflow` is set.
std::optional<long long> integer_of(nb::handle h, bool& overflow);

// A value's type name, for a message.
std::string given_type(nb::handle h);
// What a value given from Python was, for a message: its repr and type.
std::string given(nb::handle h);

// The errors of a call's arguments, as Python's exceptions; the message says
// what was expected and what was given.
[[noreturn]] void refuse_type(const std::string& message);
[[noreturn]] void refuse_value(const std::string& message);
[[noreturn]] void refuse_index(const std::string& message);

}  // namespace gapbird::binding
