/*
 * Turns Python keyword arguments into an env::config and exports the settings, bounds and ids that
 * Python builds on. Going in, config_of finds each keyword's setting, value_of converts the object
 * to the kind that setting takes, and env::set stores it in a config that began at the defaults.
 * Going out, to_python renders stored values for both the defaults in SETTINGS and the fixed
 * settings in ENV_IDS. A value of the wrong kind raises TypeError, while one of the right kind but
 * out of range raises ValueError.
 */
#include "settings.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <type_traits>
#include <variant>
#include <vector>

#include "env/env.hpp"
#include "game/constants.hpp"
#include "values.hpp"

namespace gapbird::binding {

// Both bounds are included. With low 1 and high 4096, 4096 passes, while 0 and 4097 raise
// ValueError and 2.0 raises TypeError, since a float is not read as an integer even when whole.
long long integer_in(const std::string& name, nb::handle h, long long low, long long high) {
  bool overflow = false;
  const auto v = integer_of(h, overflow);
  if (!v) refuse_type(name + ": expected an integer, given " + given(h));
  // Overflow is tested first because integer_of then returns a placeholder 0, which could lie
  // inside the range and pass for the caller's value.
  if (overflow || *v < low || *v > high) {
    refuse_value(name + ": expected an integer from " + std::to_string(low) + " to " +
                 std::to_string(high) + ", given " + nb::repr(h).c_str());
  }
  return *v;
}

namespace {

// A setting's value from Python, of the type the setting takes; its range
// is C++'s to check (env::set).
env::setting_value value_of(const env::setting& s, nb::handle h) {
  const std::string name = s.name;
  switch (s.type) {
    case env::setting_type::flag:
      // A NumPy bool is not an instance of Python's bool, so it needs its own test; nb::bool_ then
      // takes its truth value.
      if (nb::isinstance<nb::bool_>(h) || numpy_bool(h)) return nb::cast<bool>(nb::bool_(h));
      // The integers 0 and 1 also count as flags; 2 falls through to the TypeError rather than
      // being taken as true.
      if (nb::isinstance<nb::int_>(h) &&
          (nb::cast<long long>(h) == 0 || nb::cast<long long>(h) == 1))
        return nb::cast<long long>(h) == 1;
      refuse_type(name + ": expected True or False, given " + given(h));
    case env::setting_type::integer: {
      bool overflow = false;
      const auto v = integer_of(h, overflow);
      if (!v) refuse_type(name + ": expected an integer, given " + given(h));
      // Beyond 64 bits C++ cannot hold it to check: said here, in C++'s words.
      if (overflow) {
        refuse_value(name + ": expected an integer from " + std::to_string(s.low) + " to " +
                     std::to_string(s.high) + ", given " + nb::repr(h).c_str());
      }
      return std::int64_t(*v);
    }
    case env::setting_type::choice:
      if (nb::isinstance<nb::str>(h)) return nb::cast<std::string>(h);
      refuse_type(name + ": expected a string, given " + given(h));
    case env::setting_type::size: {
      // A string is a sequence too, so without the first test a two-character one would go on to
      // be read as a height and a width.
      if (!nb::isinstance<nb::str>(h) && nb::isinstance<nb::sequence>(h) && nb::len(h) == 2) {
        bool overflow = false;
        const auto height = integer_of(h[0], overflow);
        // Kept aside because the next integer_of call resets the shared overflow flag before
        // reading the width.
        const bool height_overflow = overflow;
        const auto width = integer_of(h[1], overflow);
        if (height && width) {
          // Beyond 64 bits: 0 stands in, out of range as the value is.
          return std::array<std::int64_t, 2>{height_overflow ? 0 : *height, overflow ? 0 : *width};
        }
      }
      refuse_type(name + ": expected (height, width), given " + given(h));
    }
    case env::setting_type::probability: {
      // Bools and strings are ruled out first: a Python bool is an int and would otherwise pass as
      // 0.0 or 1.0.
      if (!nb::isinstance<nb::bool_>(h) && !numpy_bool(h) && !nb::isinstance<nb::str>(h) &&
          (PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr()) || nb::hasattr(h, "__float__"))) {
        const double v = PyFloat_AsDouble(h.ptr());
        // PyFloat_AsDouble returns -1.0 on failure, so only a pending Python error tells that from
        // a real -1.0, which goes on to the range check.
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return v;
      }
      refuse_type(name + ": expected a number, given " + given(h));
    }
    case env::setting_type::numbers: {
      // None gives an empty optional, distinct from an empty sequence, which gives a vector with
      // no elements.
      if (h.is_none()) return std::optional<std::vector<Number>>{};
      // Strings and bytes are iterable, and bytes would even yield integers, so both are refused
      // before the loop.
      if (nb::isinstance<nb::str>(h) || nb::isinstance<nb::bytes>(h) ||
          !nb::isinstance<nb::iterable>(h)) {
        refuse_type(name + ": expected a sequence of numbers, given " + given(h));
      }
      std::vector<Number> values;
      for (nb::handle v : nb::borrow<nb::iterable>(h)) values.push_back(from_python(v));
      return std::optional<std::vector<Number>>(std::move(values));
    }
  }
  // Reached only if the type matches no case above, as each case returns or throws.
  return false;
}

// The one list of settings, for Python: name, type, default, range, meaning.
nb::tuple settings_table() {
  // Indexed by the numeric value of env::setting_type, so the names must stay in the order of its
  // enumerators.
  static constexpr const char* type_names[] = {"flag", "integer", "choice",
                                               "size", "numbers", "probability"};
  const env::config defaults;
  nb::list out;
  for (const env::setting& s : env::settings) {
    nb::dict d;
    d["name"] = s.name;
    d["type"] = type_names[int(s.type)];
    // Defaults are read out of a default-constructed config, so the table shows the same values
    // config_of starts from.
    d["default"] = to_python(env::get(defaults, s));
    d["meaning"] = s.meaning;
    if (s.type == env::setting_type::integer) {
      d["range"] = nb::make_tuple(s.low, s.high);
    } else if (s.type == env::setting_type::size) {
      // A size's range is a pair of corners, the smallest and largest (height, width), with one
      // upper limit per side.
      d["range"] = nb::make_tuple(nb::make_tuple(1, 1), nb::make_tuple(s.low, s.high));
    } else if (s.type == env::setting_type::probability) {
      d["range"] = nb::make_tuple(0.0, 1.0);  // 1 itself excluded
    } else if (s.type == env::setting_type::choice) {
      nb::list choices;
      for (const char* c : s.choices) choices.append(c);
      d["range"] = nb::tuple(choices);
    } else {
      d["range"] = nb::none();
    }
    out.append(d);
  }
  return nb::tuple(out);
}

}  // namespace

nb::object to_python(const env::setting_value& value) {
  return std::visit(
      [](const auto& v) -> nb::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::array<std::int64_t, 2>>) {
          return nb::make_tuple(v[0], v[1]);
        } else if constexpr (std::is_same_v<T, std::optional<std::vector<Number>>>) {
          if (!v) return nb::none();
          nb::list out;
          for (const Number& n : *v) out.append(binding::to_python(n));
          return nb::tuple(out);
        } else {
          // Flags, integers, probabilities and choices land here and become Python's bool, int,
          // float and str.
          return nb::cast(v);
        }
      },
      value);
}

env::config config_of(const nb::kwargs& given_settings) {
  env::config c;
  for (const auto& [key, value] : given_settings) {
    const std::string name = nb::cast<std::string>(key);
    const env::setting* s = env::find_setting(name);
    if (!s) {
      refuse_type("unknown setting \"" + name + "\"; the settings are " + env::setting_names());
    }
    // Settings are applied in keyword order to a local config, so an exception part way leaves the
    // caller with no half-filled one.
    env::set(c, *s, value_of(*s, value));
  }
  return c;
}

env::autoreset autoreset_of(const std::string& name) {
  if (name == "next_step") return env::autoreset::next_step;
  if (name == "same_step") return env::autoreset::same_step;
  refuse_value("autoreset: expected \"next_step\" or \"same_step\", given \"" + name + "\"");
}

void bind_contract(nb::module_& m) {
  m.attr("SETTINGS") = settings_table();
  m.attr("OBSERVATION_SIZE") = env::observation_size;
  {
    nb::list names, low, high;
    for (std::size_t i = 0; i < env::observation_size; ++i) {
      names.append(env::observation_names[i]);
      low.append(env::observation_low[i]);
      high.append(env::observation_high[i]);
    }
    m.attr("OBSERVATION_NAMES") = nb::tuple(names);
    m.attr("OBSERVATION_LOW") = nb::tuple(low);
    m.attr("OBSERVATION_HIGH") = nb::tuple(high);
  }
  m.attr("EVALUATION_TICKS") = env::evaluation_ticks;
  {
    // The registered ids, each with the settings it fixes: the one place
    // the protocols are written.
    nb::dict ids;
    for (const env::env_id& id : env::env_ids()) {
      nb::dict fixes;
      // Passed through to_python so that a fixed value has the same Python form as the defaults in
      // SETTINGS.
      for (const auto& [name, value] : id.fixes) fixes[name.c_str()] = to_python(value);
      ids[id.name.c_str()] = fixes;
    }
    m.attr("ENV_IDS") = ids;
    m.attr("BENCHMARK_ID") = std::string(env::benchmark_id);
  }
  m.attr("FRAME_WIDTH") = env::frame_width;
  m.attr("FRAME_HEIGHT") = env::frame_height;
  m.attr("FPS") = constants::fps.to_double();
}

}  // namespace gapbird::binding
