/*
 * Converts numbers between Python and the game, and raises the exceptions for refused arguments.
 * The readers test types explicitly, so that bools never pass as numbers.
 */
#include "values.hpp"

#include <nanobind/stl/string.h>

#include <cmath>

namespace gapbird::binding {

nb::object to_python(const Number& n) {
  if (n.is_integer()) return nb::int_(n.integer());
  return nb::float_(n.real());
}

Number from_python(nb::handle h) {
  // Tested before int because Python's bool is a subclass of int, so True would otherwise become
  // 1.
  if (nb::isinstance<nb::bool_>(h)) refuse_type("expected a number (int or float), given a bool");
  if (nb::isinstance<nb::int_>(h)) {
    long long v;
    if (!nb::try_cast(h, v)) refuse_value("an integer beyond the 64-bit range");
    return Number(v);
  }
  if (nb::isinstance<nb::float_>(h)) return Number(nb::cast<double>(h));
  refuse_type("expected a number (int or float)");
}

std::vector<Number> script_values(const nb::iterable& values) {
  std::vector<Number> out;
  for (nb::handle v : values) {
    const Number n = from_python(v);
    if (!n.is_integer() && !std::isfinite(n.real())) {
      // Counts from 1: with two values accepted, a NaN next is reported as value 3.
      refuse_value("script: value " + std::to_string(out.size() + 1) +
                   " is not a number: " + nb::repr(v).c_str());
    }
    out.push_back(n);
  }
  return out;
}

bool numpy_bool(nb::handle h) {
  // The attribute tests come first so that ordinary objects give false instead of raising.
  return nb::hasattr(h, "dtype") && nb::hasattr(h, "ndim") && nb::cast<int>(h.attr("ndim")) == 0 &&
         nb::cast<std::string>(h.attr("dtype").attr("kind")) == "b";
}

// An empty result means not an integer. On overflow the result is a placeholder 0, so callers must
// check the flag before using it.
std::optional<long long> integer_of(nb::handle h, bool& overflow) {
  overflow = false;
  if (nb::isinstance<nb::bool_>(h) || numpy_bool(h) || nb::isinstance<nb::float_>(h) ||
      !PyIndex_Check(h.ptr())) {
    return std::nullopt;
  }
  const nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  long long v = 0;
  if (!nb::try_cast(index, v)) {
    // Clears any error left by the failed conversion, as overflow is reported through the flag
    // instead.
    PyErr_Clear();
    overflow = true;
    return 0;
  }
  return v;
}

std::string given_type(nb::handle h) { return nb::cast<std::string>(nb::type_name(h.type())); }

std::string given(nb::handle h) {
  return std::string(nb::repr(h).c_str()) + " (" + given_type(h) + ")";
}

void refuse_type(const std::string& message) { throw nb::type_error(message.c_str()); }
void refuse_value(const std::string& message) { throw nb::value_error(message.c_str()); }
void refuse_index(const std::string& message) { throw nb::index_error(message.c_str()); }

}  // namespace gapbird::binding
