// _gapbird: the Python face of the same C++ libraries the game, the tools and
// the tests use. The package gapbird (python/gapbird) builds its Gymnasium
// environments on it; nothing here is a second copy of a rule.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "env/batch.hpp"
#include "env/env.hpp"
#include "env/par.hpp"
#include "env/pilot.hpp"
#include "env/settings.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "game/random.hpp"
#include "game/reader.hpp"
#include "platform/imagekit/error.hpp"
#include "view/view.hpp"
#include "xla.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace gapbird;

namespace {

// ---- numbers ------------------------------------------------------------------

// A game number as Python sees it: an int for an exact integer, a float for a
// real (the kind shows, as in the printed form).
nb::object to_python(const Number& n) {
  if (n.is_integer()) return nb::int_(n.integer());
  return nb::float_(n.real());
}

Number from_python(nb::handle h) {
  if (nb::isinstance<nb::bool_>(h))
    throw nb::type_error("expected a number (int or float), given a bool");
  if (nb::isinstance<nb::int_>(h)) {
    long long v;
    if (!nb::try_cast(h, v)) throw nb::value_error("an integer beyond the 64-bit range");
    return Number(v);
  }
  if (nb::isinstance<nb::float_>(h)) return Number(nb::cast<double>(h));
  throw nb::type_error("expected a number (int or float)");
}

// A script's values: numbers, and real ones (NaN or an infinity would put
// NaN into every observation of the game), as gapbird-sim --script checks.
std::vector<Number> script_values(const nb::iterable& values) {
  std::vector<Number> out;
  for (nb::handle v : values) {
    const Number n = from_python(v);
    if (!n.is_integer() && !std::isfinite(n.real())) {
      throw nb::value_error(("script: value " + std::to_string(out.size() + 1) +
                             " is not a number: " + nb::repr(v).c_str())
                                .c_str());
    }
    out.push_back(n);
  }
  return out;
}

// ---- one caller at a time ----------------------------------------------------------

// Serialises the calls on one object that release the interpreter lock, so
// that two Python threads sharing a batch take turns instead of stepping the
// same games at once. Taken with the interpreter lock released (a thread
// waiting for it keeps no other Python thread from running).
//
// After a fork the child has only the forking thread: a lock held then by
// another thread would never be released. The first call in a child notices
// the new process; if the object was in use at the fork, its games may be
// half-stepped, and every call says so instead of hanging.
class call_lock {
 public:
  // Call with the interpreter lock released.
  std::unique_lock<std::mutex> acquire() {
    if (const pid_t now = ::getpid(); pid_.load(std::memory_order_acquire) != now) after_fork(now);
    std::unique_lock<std::mutex> held(*mutex_);
    if (forked_in_use_) {
      throw gapbird::error(
          "this object was in use by another thread when the process forked, so its games may "
          "be half-stepped; make a new one in the child");
    }
    return held;
  }

 private:
  void after_fork(pid_t now) {
    static std::mutex fixing;  // only ever taken in a child, for the moment of the fix
    std::lock_guard<std::mutex> fix(fixing);
    if (pid_.load(std::memory_order_acquire) == now) return;
    if (mutex_->try_lock()) {
      mutex_->unlock();
    } else {
      // Held by a thread that does not exist here: left as it is, for good.
      (void)mutex_.release();
      mutex_ = std::make_unique<std::mutex>();
      forked_in_use_ = true;
    }
    pid_.store(now, std::memory_order_release);
  }

  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::atomic<pid_t> pid_{::getpid()};
  bool forked_in_use_ = false;
};

// Runs f with the interpreter lock released and the object's lock held.
template <class F>
auto serialised(call_lock& lock, F&& f) {
  nb::gil_scoped_release unlocked;
  const std::unique_lock<std::mutex> held = lock.acquire();
  return f();
}

// ---- arrays handed to Python ----------------------------------------------------

// A new array that Python owns; C++ fills it in place (no copy).
template <class T, std::size_t N>
class fresh_array {
 public:
  explicit fresh_array(std::array<std::size_t, N> shape) : shape_(shape) {
    for (std::size_t d : shape_) size_ *= d;
    data_ = new T[size_ == 0 ? 1 : size_]();
  }
  ~fresh_array() { delete[] data_; }
  fresh_array(const fresh_array&) = delete;
  fresh_array& operator=(const fresh_array&) = delete;

  std::span<T> span() { return std::span<T>(data_, size_); }
  T* data() { return data_; }

  // Hands the memory to a NumPy array (as type As, of the same size).
  template <class As = T>
  nb::ndarray<nb::numpy, As> release() {
    static_assert(sizeof(As) == sizeof(T));
    T* owned = data_;
    data_ = nullptr;
    nb::capsule owner(owned, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    return nb::ndarray<nb::numpy, As>(reinterpret_cast<As*>(owned), N, shape_.data(), owner);
  }

 private:
  std::array<std::size_t, N> shape_;
  std::size_t size_ = 1;
  T* data_;
};

nb::ndarray<nb::numpy, std::uint8_t> rgb_frame(const main::struct_state& s) {
  fresh_array<std::uint8_t, 3> a(
      {std::size_t(env::frame_height), std::size_t(env::frame_width), 3});
  {
    nb::gil_scoped_release unlocked;
    env::render_rgb(s, a.span());
  }
  return a.release();
}

// ---- the records, read-only -------------------------------------------------------

struct py_state {
  main::struct_state value;
};

nb::object point_or_none(const std::optional<Point>& p) {
  if (!p) return nb::none();
  return nb::make_tuple(to_python(p->x), to_python(p->y));
}

nb::tuple ability_tuple(const main::struct_ability& a) {
  return nb::make_tuple(std::string(a.image.label()), to_python(a.time), point_or_none(a.pos),
                        std::string(a.next.name()));
}

nb::tuple abilities_tuple(const std::vector<main::struct_ability>& list) {
  nb::list out;
  for (const main::struct_ability& a : list) out.append(ability_tuple(a));
  return nb::tuple(out);
}

// The shape of one observation of these settings.
std::vector<std::size_t> observation_shape(const env::config& c) {
  switch (c.obs_type) {
    case env::obs_kind::state:
      return {env::observation_size};
    case env::obs_kind::grey:
      return {std::size_t(c.frame_stack), std::size_t(c.grey_size[0]), std::size_t(c.grey_size[1])};
    case env::obs_kind::rgb:
      return {std::size_t(env::frame_height), std::size_t(env::frame_width), 3};
  }
  return {};
}

// A new array for `count` observations of these settings (no count: one);
// C++ fills it in place.
class observation_array_of {
 public:
  observation_array_of(const env::config& c, std::optional<std::size_t> count) {
    if (count) shape_.push_back(*count);
    for (std::size_t d : observation_shape(c)) shape_.push_back(d);
    std::size_t size = 1;
    for (std::size_t d : shape_) size *= d;
    if (c.obs_type == env::obs_kind::state) {
      floats_.assign(size, 0.0f);
    } else {
      bytes_.assign(size, 0);
    }
  }
  std::span<float> states() { return floats_; }
  std::span<std::uint8_t> pixels() { return bytes_; }
  // Hands the memory to a NumPy array (no copy).
  nb::object release() {
    if (!floats_.empty() || bytes_.empty()) return hand_over(std::move(floats_));
    return hand_over(std::move(bytes_));
  }

 private:
  template <class T>
  nb::object hand_over(std::vector<T>&& v) {
    auto* owned = new std::vector<T>(std::move(v));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, T>(owned->data(), shape_.size(), shape_.data(), owner));
  }
  std::vector<std::size_t> shape_;
  std::vector<float> floats_;
  std::vector<std::uint8_t> bytes_;
};

// The observation of an env in its kind, as a new array.
nb::object observation_of(const env::Env& e) {
  if (e.settings().obs_type == env::obs_kind::rgb) {
    const main::struct_state world = e.state();  // drawn unlocked: see render_rgb
    return nb::cast(rgb_frame(world));
  }
  observation_array_of a(e.settings(), std::nullopt);
  e.write_observation(a.states(), a.pixels());
  return a.release();
}

// What reset and step report of a game besides its observation.
nb::dict step_info(const env::Env& e) {
  nb::dict info;
  info["score"] = e.state().score.to_double();
  info["ticks"] = e.ticks();
  return info;
}

// ---- a batch, with the arrays of one call ---------------------------------------------

using any_array = nb::ndarray<nb::device::cpu>;
// An array C++ only reads (actions): read-only arrays too (a JAX array's
// view, np.broadcast_to's).
using input_array = nb::ndarray<nb::ro, nb::device::cpu>;

std::string dtype_name(nb::dlpack::dtype t) {
  const char* kind = t.code == uint8_t(nb::dlpack::dtype_code::Int)     ? "int"
                     : t.code == uint8_t(nb::dlpack::dtype_code::UInt)  ? "uint"
                     : t.code == uint8_t(nb::dlpack::dtype_code::Float) ? "float"
                     : t.code == uint8_t(nb::dlpack::dtype_code::Bool)  ? "bool"
                                                                        : "other";
  if (t.code == uint8_t(nb::dlpack::dtype_code::Bool)) return kind;
  return kind + std::to_string(t.bits);
}

template <class Array>
bool c_contiguous(const Array& a) {
  std::int64_t expected = 1;
  for (std::size_t d = a.ndim(); d-- > 0;) {
    if (a.shape(d) != 1 && a.stride(d) != expected) return false;
    expected *= std::int64_t(a.shape(d));
  }
  return true;
}

// A buffer of the caller's that C++ writes into: it must be exactly the
// type and layout written, or the results would go into a temporary copy
// and the caller's array would never see them.
template <class T>
std::span<T> output_buffer(const any_array& a, const char* name, std::size_t length,
                           const char* expected) {
  if (a.dtype() != nb::dtype<T>()) {
    throw nb::type_error((std::string(name) + ": expected a " + expected +
                          " array (written in place), given " + dtype_name(a.dtype()))
                             .c_str());
  }
  if (!c_contiguous(a)) {
    throw nb::value_error((std::string(name) +
                           ": expected a C-contiguous array (written in place), given one with "
                           "gaps between its items; pass np.ascontiguousarray(...) and read it")
                              .c_str());
  }
  if (a.size() != length) {
    throw nb::value_error((std::string(name) + ": expected " + std::to_string(length) +
                           " values, given " + std::to_string(a.size()))
                              .c_str());
  }
  return std::span<T>(static_cast<T*>(a.data()), length);
}

// A bool array as the bytes C++ writes its flags into (0 or 1, one a game).
std::span<std::uint8_t> as_bytes(std::span<bool> flags) {
  static_assert(sizeof(bool) == 1);
  return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(flags.data()), flags.size());
}

// A value's type name, for a message.
std::string given_type(nb::handle h) { return nb::cast<std::string>(nb::type_name(h.type())); }

// What a value given from Python was, for a message: its repr and type.
std::string given(nb::handle h) {
  return std::string(nb::repr(h).c_str()) + " (" + nb::cast<std::string>(nb::type_name(h.type())) +
         ")";
}

bool numpy_bool(nb::handle h) {
  return nb::hasattr(h, "dtype") && nb::hasattr(h, "ndim") && nb::cast<int>(h.attr("ndim")) == 0 &&
         nb::cast<std::string>(h.attr("dtype").attr("kind")) == "b";
}

// Actions: integers or bools, each 0 or 1. Anything else (a float array, 257
// or -1, which a conversion to bytes would wrap) is an error that names the
// place: the game of a step, or the step and game of a rollout's actions.
std::string action_place(const std::vector<std::size_t>& at) {
  if (at.size() == 1) return "game " + std::to_string(at[0]);
  if (at.size() == 2) return "step " + std::to_string(at[0]) + ", game " + std::to_string(at[1]);
  std::string text = "at (";
  for (std::size_t d = 0; d < at.size(); ++d) text += (d ? ", " : "") + std::to_string(at[d]);
  return text + ")";
}

template <class T>
void copy_actions(const input_array& a, const std::string& where, std::span<std::uint8_t> to) {
  const T* from = static_cast<const T*>(a.data());
  std::vector<std::size_t> at(a.ndim(), 0);
  for (std::size_t i = 0; i < to.size(); ++i) {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < at.size(); ++d) offset += std::int64_t(at[d]) * a.stride(d);
    const T v = from[offset];
    if (v != T(0) && v != T(1)) {
      throw nb::value_error((where + ": expected 0 (nothing) or 1 (flap); " + action_place(at) +
                             " was given " + std::to_string(static_cast<long long>(v)))
                                .c_str());
    }
    to[i] = std::uint8_t(v);
    for (std::size_t d = at.size(); d-- > 0;) {
      if (++at[d] < a.shape(d)) break;
      at[d] = 0;
    }
  }
}

std::string shape_text(std::span<const std::size_t> shape) {
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// An array of actions as given; what is not one (or is one of strings,
// which no array protocol carries) is a TypeError that says what it was.
input_array actions_array(nb::handle h, const std::string& where) {
  const std::string expected = where + ": expected an integer or bool array of 0 and 1, given ";
  if (nb::hasattr(h, "dtype")) {
    const nb::object dtype = h.attr("dtype");
    const std::string kind = nb::cast<std::string>(nb::str(dtype.attr("kind")));
    if (kind != "b" && kind != "i" && kind != "u") {
      throw nb::type_error(
          (expected + "an array of " + nb::cast<std::string>(nb::str(dtype))).c_str());
    }
  }
  input_array a;
  if (!nb::try_cast(h, a, false)) throw nb::type_error((expected + given(h)).c_str());
  return a;
}

// The actions of `a`, checked against `shape`, as bytes into `to`.
void checked_actions(const input_array& a, std::span<const std::size_t> shape,
                     const std::string& where, std::vector<std::uint8_t>& to) {
  std::vector<std::size_t> given(a.ndim());
  for (std::size_t d = 0; d < a.ndim(); ++d) given[d] = a.shape(d);
  if (!std::equal(given.begin(), given.end(), shape.begin(), shape.end())) {
    throw nb::value_error(
        (where + ": expected shape " + shape_text(shape) + ", given " + shape_text(given)).c_str());
  }
  to.resize(a.size());
  const nb::dlpack::dtype t = a.dtype();
  if (t == nb::dtype<bool>() || t == nb::dtype<std::uint8_t>()) {
    copy_actions<std::uint8_t>(a, where, to);
  } else if (t == nb::dtype<std::int8_t>()) {
    copy_actions<std::int8_t>(a, where, to);
  } else if (t == nb::dtype<std::int16_t>()) {
    copy_actions<std::int16_t>(a, where, to);
  } else if (t == nb::dtype<std::uint16_t>()) {
    copy_actions<std::uint16_t>(a, where, to);
  } else if (t == nb::dtype<std::int32_t>()) {
    copy_actions<std::int32_t>(a, where, to);
  } else if (t == nb::dtype<std::uint32_t>()) {
    copy_actions<std::uint32_t>(a, where, to);
  } else if (t == nb::dtype<std::int64_t>()) {
    copy_actions<std::int64_t>(a, where, to);
  } else if (t == nb::dtype<std::uint64_t>()) {
    copy_actions<std::uint64_t>(a, where, to);
  } else {
    throw nb::type_error(
        (where + ": expected an integer or bool array of 0 and 1, given " + dtype_name(t)).c_str());
  }
}

// One game's action: an int, a bool, or a NumPy integer or bool (an array of
// one too, of any shape, as a policy's batch of one gives). Anything else, 0.9
// or "1" say, is an error rather than a guess.
int action_of(nb::handle h) {
  if (nb::hasattr(h, "ndim") && nb::hasattr(h, "size") && nb::cast<int>(h.attr("ndim")) > 0) {
    if (nb::cast<long long>(h.attr("size")) != 1) {
      const nb::object shape = h.attr("shape");
      const std::string message = "action: expected one action (0 or 1), given an array of shape " +
                                  std::string(nb::repr(shape).c_str());
      throw nb::value_error(message.c_str());
    }
    return action_of(h.attr("reshape")(nb::tuple()));
  }
  if (nb::isinstance<nb::bool_>(h) || numpy_bool(h)) return nb::cast<bool>(nb::bool_(h)) ? 1 : 0;
  if (!PyIndex_Check(h.ptr()) || nb::isinstance<nb::float_>(h)) {
    throw nb::type_error(("action: expected 0 or 1 (an int), given " + given(h)).c_str());
  }
  const nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  long long v = 0;
  if (!nb::try_cast(index, v) || (v != 0 && v != 1)) {
    throw nb::value_error(
        ("action: expected 0 (nothing) or 1 (flap), given " + std::string(nb::repr(h).c_str()))
            .c_str());
  }
  return int(v);
}

// ---- settings from Python ---------------------------------------------------------

// An integer of Python's or NumPy's (not a bool, not a float); beyond 64
// bits, `overflow` is set.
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
    PyErr_Clear();
    overflow = true;
    return 0;
  }
  return v;
}

// An integer setting or count from low to high, or the error that names it.
long long integer_in(const std::string& name, nb::handle h, long long low, long long high) {
  bool overflow = false;
  const auto v = integer_of(h, overflow);
  if (!v) throw nb::type_error((name + ": expected an integer, given " + given(h)).c_str());
  if (overflow || *v < low || *v > high) {
    throw nb::value_error((name + ": expected an integer from " + std::to_string(low) + " to " +
                           std::to_string(high) + ", given " + nb::repr(h).c_str())
                              .c_str());
  }
  return *v;
}

// More threads than this is a mistake, not a machine.
constexpr int max_threads = 4096;

// A count of the batch's (games, threads): an integer from 1 to `high`.
int count_of(const char* name, nb::handle h, int high) { return int(integer_in(name, h, 1, high)); }

// A setting's value from Python, of the type the setting takes; its range
// is C++'s to check (env::set).
env::setting_value value_of(const env::setting& s, nb::handle h) {
  const std::string name = s.name;
  switch (s.type) {
    case env::setting_type::flag:
      if (nb::isinstance<nb::bool_>(h) || numpy_bool(h)) return nb::cast<bool>(nb::bool_(h));
      if (nb::isinstance<nb::int_>(h) &&
          (nb::cast<long long>(h) == 0 || nb::cast<long long>(h) == 1))
        return nb::cast<long long>(h) == 1;
      throw nb::type_error((name + ": expected True or False, given " + given(h)).c_str());
    case env::setting_type::integer: {
      bool overflow = false;
      const auto v = integer_of(h, overflow);
      if (!v) throw nb::type_error((name + ": expected an integer, given " + given(h)).c_str());
      // Beyond 64 bits C++ cannot hold it to check: said here, in C++'s words.
      if (overflow) {
        throw nb::value_error((name + ": expected an integer from " + std::to_string(s.low) +
                               " to " + std::to_string(s.high) + ", given " + nb::repr(h).c_str())
                                  .c_str());
      }
      return std::int64_t(*v);
    }
    case env::setting_type::choice:
      if (nb::isinstance<nb::str>(h)) return nb::cast<std::string>(h);
      throw nb::type_error((name + ": expected a string, given " + given(h)).c_str());
    case env::setting_type::size: {
      if (!nb::isinstance<nb::str>(h) && nb::isinstance<nb::sequence>(h) && nb::len(h) == 2) {
        bool overflow = false;
        const auto height = integer_of(h[0], overflow);
        const bool height_overflow = overflow;
        const auto width = integer_of(h[1], overflow);
        if (height && width) {
          // Beyond 64 bits: 0 stands in, out of range as the value is.
          return std::array<std::int64_t, 2>{height_overflow ? 0 : *height, overflow ? 0 : *width};
        }
      }
      throw nb::type_error((name + ": expected (height, width), given " + given(h)).c_str());
    }
    case env::setting_type::probability: {
      if (!nb::isinstance<nb::bool_>(h) && !numpy_bool(h) && !nb::isinstance<nb::str>(h) &&
          (PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr()) || nb::hasattr(h, "__float__"))) {
        const double v = PyFloat_AsDouble(h.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return v;
      }
      throw nb::type_error((name + ": expected a number, given " + given(h)).c_str());
    }
    case env::setting_type::numbers: {
      if (h.is_none()) return std::optional<std::vector<Number>>{};
      if (nb::isinstance<nb::str>(h) || nb::isinstance<nb::bytes>(h) ||
          !nb::isinstance<nb::iterable>(h)) {
        throw nb::type_error(
            (name + ": expected a sequence of numbers, given " + given(h)).c_str());
      }
      std::vector<Number> values;
      for (nb::handle v : nb::borrow<nb::iterable>(h)) values.push_back(from_python(v));
      return std::optional<std::vector<Number>>(std::move(values));
    }
  }
  return false;
}

nb::object to_python(const env::setting_value& value) {
  return std::visit(
      [](const auto& v) -> nb::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::array<std::int64_t, 2>>) {
          return nb::make_tuple(v[0], v[1]);
        } else if constexpr (std::is_same_v<T, std::optional<std::vector<Number>>>) {
          if (!v) return nb::none();
          nb::list out;
          for (const Number& n : *v) out.append(to_python(n));
          return nb::tuple(out);
        } else {
          return nb::cast(v);
        }
      },
      value);
}

// A game's settings from keywords: every name known, every value checked.
env::config config_of(const nb::kwargs& given_settings) {
  env::config c;
  for (const auto& [key, value] : given_settings) {
    const std::string name = nb::cast<std::string>(key);
    const env::setting* s = env::find_setting(name);
    if (!s) {
      throw nb::type_error(
          ("unknown setting \"" + name + "\"; the settings are " + env::setting_names()).c_str());
    }
    env::set(c, *s, value_of(*s, value));
  }
  return c;
}

// The one list of settings, for Python: name, type, default, range, meaning.
nb::tuple settings_table() {
  static constexpr const char* type_names[] = {"flag", "integer", "choice",
                                               "size", "numbers", "probability"};
  const env::config defaults;
  nb::list out;
  for (const env::setting& s : env::settings) {
    nb::dict d;
    d["name"] = s.name;
    d["type"] = type_names[int(s.type)];
    d["default"] = to_python(env::get(defaults, s));
    d["meaning"] = s.meaning;
    if (s.type == env::setting_type::integer) {
      d["range"] = nb::make_tuple(s.low, s.high);
    } else if (s.type == env::setting_type::size) {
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

env::autoreset autoreset_of(const std::string& name) {
  if (name == "next_step") return env::autoreset::next_step;
  if (name == "same_step") return env::autoreset::same_step;
  throw nb::value_error(
      ("autoreset: expected \"next_step\" or \"same_step\", given \"" + name + "\"").c_str());
}

// What a long search asks now and then, with the interpreter's lock released:
// every 50 ms it takes the lock and lets the interpreter run its signal
// handlers (Ctrl-C), which only the main thread does; false once one raised.
std::function<bool()> signals_checked() {
  auto next = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  return [next] {
    const auto now = std::chrono::steady_clock::now();
    if (now < *next) return true;
    *next = now + std::chrono::milliseconds(50);
    nb::gil_scoped_acquire locked;
    return PyErr_CheckSignals() == 0;
  };
}

// The teacher's labels of `worlds`, as a new array; with `losses`, also what
// each action risks there under sticky actions, (N, 2) float32.
nb::object labels_of(const env::config& game, const std::vector<env::Env::snapshot>& worlds,
                     int threads, std::int64_t horizon, bool losses) {
  env::teacher_options options;
  options.horizon = horizon;
  if (horizon <= 0) throw nb::value_error("par_actions: expected a positive horizon");
  fresh_array<std::uint8_t, 1> actions({worlds.size()});
  fresh_array<float, 2> risks({worlds.size(), std::size_t{2}});
  {
    nb::gil_scoped_release unlocked;  // each label is a plan: other threads go on
    env::par_actions(
        game, worlds, std::span<std::uint8_t>(actions.data(), worlds.size()), options, threads,
        losses ? std::span<float>(risks.data(), 2 * worlds.size()) : std::span<float>{});
  }
  if (!losses) return nb::cast(actions.release());
  return nb::make_tuple(actions.release(), risks.release());
}

class py_batch final : public xla::games {
 public:
  py_batch(nb::handle num_envs, nb::handle threads, const std::string& autoreset,
           const nb::kwargs& settings) {
    env::batch_config c;
    c.num_envs = count_of("num_envs", num_envs, std::numeric_limits<int>::max());
    c.threads = count_of("threads", threads, max_threads);
    c.autoreset_mode = autoreset_of(autoreset);
    c.game = config_of(settings);
    bool out_of_memory = false;
    {
      nb::gil_scoped_release unlocked;  // starting threads and making many games takes a while
      try {
        batch_ = std::make_unique<env::Batch>(c);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
    }
    if (out_of_memory) {
      PyErr_SetString(
          PyExc_MemoryError,
          ("Batch: not enough memory for " + std::to_string(c.num_envs) + " games").c_str());
      throw nb::python_error();
    }
  }

  py_batch(const py_batch&) = delete;
  py_batch& operator=(const py_batch&) = delete;
  ~py_batch() override { close(); }

  nb::object reset(std::optional<std::uint64_t> seed) {
    arrays a(*batch_);
    serialised(lock_, [&] {
      if (seed) {
        batch_->reset(*seed, a.out());
        last_reset_ = *seed;
      } else {
        batch_->reset(a.out());
        last_reset_ = std::monostate{};
      }
    });
    return a.observations();
  }

  // Game i seeded with seeds[i].
  nb::object reset_each(const std::vector<std::uint64_t>& seeds) {
    if (seeds.size() != std::size_t(batch_->size())) {
      throw nb::value_error(("expected " + std::to_string(batch_->size()) + " seeds, given " +
                             std::to_string(seeds.size()))
                                .c_str());
    }
    arrays a(*batch_);
    serialised(lock_, [&] {
      for (std::size_t i = 0; i < seeds.size(); ++i) batch_->reset_one(int(i), seeds[i], a.out());
      last_reset_ = seeds;
    });
    return a.observations();
  }

  // (observations, rewards, terminated, truncated, final observations,
  // episodes), new arrays filled by the games without the interpreter lock;
  // the final observations only under same-step autoreset (else None).
  // episodes: None when no game ended, else the ended episodes' (scores,
  // tick counts, printed last worlds or None) read under the same turn of
  // the lock as the step, so another thread's step cannot come between.
  nb::tuple step(nb::handle given_actions, bool final_states) {
    const input_array actions = actions_array(given_actions, "actions");
    arrays a(*batch_);
    std::vector<std::uint8_t> checked;
    const std::size_t shape[] = {a.n};
    checked_actions(actions, shape, "actions", checked);
    std::vector<std::string> texts;
    bool any_ended = false;
    fresh_array<double, 1> scores({a.n});
    fresh_array<std::int64_t, 1> ticks({a.n});
    fresh_array<std::int64_t, 1> steps({a.n});
    serialised(lock_, [&] {
      batch_->step(checked, a.out());
      for (std::size_t i = 0; i < a.n; ++i) {
        if (!a.terminated.data()[i] && !a.truncated.data()[i]) continue;
        any_ended = true;
        scores.data()[i] = batch_->final_score(int(i)).to_double();
        ticks.data()[i] = batch_->final_ticks(int(i));
        steps.data()[i] = batch_->final_steps(int(i));
        if (final_states) {
          texts.resize(a.n);
          texts[i] = main::to_text(batch_->final_state(int(i)));
        }
      }
    });
    nb::object episodes = nb::none();
    if (any_ended) {
      nb::object worlds = nb::none();
      if (final_states) {
        nb::list w;
        for (std::size_t i = 0; i < a.n; ++i) {
          const bool ended = a.terminated.data()[i] || a.truncated.data()[i];
          w.append(ended ? nb::object(nb::str(texts[i].c_str())) : nb::none());
        }
        worlds = w;
      }
      episodes = nb::make_tuple(scores.release(), ticks.release(), steps.release(), worlds);
    }
    nb::object finals = a.final_observations();
    return nb::make_tuple(a.observations(), a.rewards.release(), a.terminated.release<bool>(),
                          a.truncated.release<bool>(), finals, episodes);
  }

  // Resets the games `indices`: each seeded with its seed, or restored to its
  // snapshot (a save text) or started from its world (a State), or without
  // either going on with its draws; returns their new observations, a row each.
  nb::object reset_games(const std::vector<int>& indices,
                         const std::optional<std::vector<std::uint64_t>>& seeds,
                         const std::optional<nb::sequence>& states) {
    for (const int i : indices) index(i);
    if (seeds && states) throw nb::value_error("reset: give seeds or states, not both");
    const std::size_t given = seeds ? seeds->size() : states ? nb::len(*states) : indices.size();
    if (given != indices.size()) {
      throw nb::value_error(("reset: expected " + std::to_string(indices.size()) + " " +
                             (seeds ? "seeds" : "states") + ", one a game reset, given " +
                             std::to_string(given))
                                .c_str());
    }
    // The states read first, the interpreter's objects while its lock is held.
    std::vector<std::optional<env::Env::snapshot>> snapshots(indices.size());
    std::vector<std::optional<main::struct_state>> worlds(indices.size());
    if (states) {
      env::Env reader(batch_->settings().game);
      for (std::size_t j = 0; j < indices.size(); ++j) {
        nb::handle item = (*states)[j];
        if (nb::isinstance<py_state>(item)) {
          worlds[j] = nb::cast<const py_state&>(item).value;
        } else if (nb::isinstance<nb::str>(item)) {
          reader.restore_text(nb::cast<std::string>(item));
          snapshots[j] = reader.save();
        } else {
          throw nb::type_error(("states[" + std::to_string(j) +
                                "]: expected a State or a snapshot's text, given " +
                                given_type(item))
                                   .c_str());
        }
      }
    }
    // Checked before any game changes: a refused call changes none.
    const env::config& game = batch_->settings().game;
    for (std::size_t j = 0; j < indices.size(); ++j) {
      if (worlds[j]) {
        env::check_world(*worlds[j], "reset");
        if (main::invalid_state_p(*worlds[j]) || (game.ceiling && env::above_scene(*worlds[j]))) {
          throw nb::value_error(("reset: states[" + std::to_string(j) +
                                 "]: the world is over; a game starts only where one goes on")
                                    .c_str());
        }
      }
      if (snapshots[j] && (snapshots[j]->terminated || snapshots[j]->truncated)) {
        throw nb::value_error(("reset: states[" + std::to_string(j) +
                               "]: the snapshot's episode is over; a game starts only where "
                               "one goes on")
                                  .c_str());
      }
    }
    arrays a(*batch_);
    serialised(lock_, [&] {
      for (std::size_t j = 0; j < indices.size(); ++j) {
        if (seeds) {
          batch_->reset_one(indices[j], (*seeds)[j], a.out());
        } else if (snapshots[j]) {
          batch_->restore_one(indices[j], *snapshots[j], a.out());
        } else if (worlds[j]) {
          batch_->start_one(indices[j], *worlds[j], a.out());
        } else {
          batch_->reset_one(indices[j], a.out());
        }
      }
    });
    nb::object all = a.observations();
    nb::list rows;
    for (const int i : indices) rows.append(i);
    return all.attr("__getitem__")(nb::module_::import_("numpy").attr("asarray")(rows, "int64"));
  }

  // Par's first action from the current world of each game `indices` names
  // (the teacher's labels), planned on `threads` threads without the
  // interpreter lock; 0 for a game whose episode is over.
  nb::object par_actions(const std::vector<int>& indices, nb::handle threads, std::int64_t horizon,
                         bool losses) {
    for (const int i : indices) index(i);
    const int t = count_of("threads", threads, max_threads);
    std::vector<env::Env::snapshot> worlds(indices.size());
    serialised(lock_, [&] {
      for (std::size_t j = 0; j < indices.size(); ++j) worlds[j] = batch_->env(indices[j]).save();
    });
    return labels_of(batch_->settings().game, worlds, t, horizon, losses);
  }

  // Game i restored to a snapshot's text exactly, over or not (a copy of a batch).
  void load(int i, const std::string& text) {
    const int k = index(i);
    env::Env reader(batch_->settings().game);
    reader.restore_text(text);
    const env::Env::snapshot saved = reader.save();
    serialised(lock_, [&] { batch_->load_one(k, saved); });
  }

  // Every game's observation of its world as it stands, as a new array.
  nb::object observations() {
    arrays a(*batch_);
    serialised(lock_, [&] { batch_->observe(a.out()); });
    return a.observations();
  }

  // Everything game i depends on, as Env::save_text.
  std::string save(int i) {
    const int k = index(i);
    return serialised(lock_, [&] { return batch_->env(k).save_text(); });
  }

  // The score (as a float) and tick count of the episode each game last
  // ended (for the games whose last step ended one).
  nb::tuple scores_and_ticks() {
    const std::size_t n = std::size_t(batch_->size());
    fresh_array<double, 1> scores({n});
    fresh_array<std::int64_t, 1> ticks({n});
    serialised(lock_, [&] {
      for (std::size_t i = 0; i < n; ++i) {
        scores.data()[i] = batch_->final_score(int(i)).to_double();
        ticks.data()[i] = batch_->final_ticks(int(i));
      }
    });
    return nb::make_tuple(scores.release(), ticks.release());
  }

  // The same step, written into arrays of the caller's (slices of a rollout's
  // arrays, say): no array is made.
  void step_into(nb::handle given_actions, const any_array& observations, const any_array& rewards,
                 const any_array& terminated, const any_array& truncated,
                 const std::optional<any_array>& final_observations) {
    const std::size_t n = std::size_t(batch_->size());
    env::outputs o;
    const std::size_t length = n * batch_->observation_length();
    if (batch_->settings().game.obs_type == env::obs_kind::state) {
      o.states = output_buffer<float>(observations, "observations", length, "float32");
    } else {
      o.pixels = output_buffer<std::uint8_t>(observations, "observations", length, "uint8");
    }
    if (batch_->settings().autoreset_mode == env::autoreset::same_step) {
      if (!final_observations) {
        throw nb::value_error("final_observations: expected an array under same-step autoreset");
      }
      if (batch_->settings().game.obs_type == env::obs_kind::state) {
        o.final_states =
            output_buffer<float>(*final_observations, "final_observations", length, "float32");
      } else {
        o.final_pixels =
            output_buffer<std::uint8_t>(*final_observations, "final_observations", length, "uint8");
      }
    }
    o.rewards = output_buffer<double>(rewards, "rewards", n, "float64");
    o.terminated = as_bytes(output_buffer<bool>(terminated, "terminated", n, "bool"));
    o.truncated = as_bytes(output_buffer<bool>(truncated, "truncated", n, "bool"));
    std::vector<std::uint8_t> checked;
    const std::size_t shape[] = {n};
    checked_actions(actions_array(given_actions, "actions"), shape, "actions", checked);
    serialised(lock_, [&] { batch_->step(checked, o); });
  }

  int size() const { return batch_->size(); }
  int threads() const { return batch_->threads(); }

  // ---- the XLA handle (gapbird.jax) ----

  // This batch's id in the handle's registry, enrolled at the first call.
  std::uint32_t xla_id() {
    if (batch_->settings().autoreset_mode != env::autoreset::next_step) {
      throw nb::value_error(
          "xla: the handle steps games under next-step autoreset; make the env with "
          "autoreset_mode=AutoresetMode.NEXT_STEP (the default)");
    }
    if (xla_id_ == 0) xla_id_ = xla::enrol(*this);
    return xla_id_;
  }
  // The handle's calls fail from here on; Python's own calls go on.
  void close() {
    if (xla_id_ != 0) {
      nb::gil_scoped_release unlocked;  // a call in flight on XLA's threads ends first
      xla::withdraw(std::exchange(xla_id_, 0));
    }
  }

  const env::Batch& batch() const override { return *batch_; }

  void reset_as_last(const env::outputs& out) override {
    const std::unique_lock<std::mutex> held = lock_.acquire();
    if (const auto* seed = std::get_if<std::uint64_t>(&last_reset_)) {
      batch_->reset(*seed, out);
    } else if (const auto* seeds = std::get_if<std::vector<std::uint64_t>>(&last_reset_)) {
      for (std::size_t i = 0; i < seeds->size(); ++i) batch_->reset_one(int(i), (*seeds)[i], out);
    } else {
      batch_->reset(out);
    }
  }

  void step_for_xla(std::span<const std::uint8_t> actions, const env::outputs& out,
                    std::span<float> scores, std::span<std::int32_t> ticks) override {
    const std::unique_lock<std::mutex> held = lock_.acquire();
    batch_->step(actions, out);
    for (std::size_t i = 0; i < scores.size(); ++i) {
      const bool ended = out.terminated[i] || out.truncated[i];
      scores[i] = ended ? float(batch_->final_score(int(i)).to_double()) : 0.0f;
      ticks[i] = ended ? std::int32_t(batch_->final_ticks(int(i))) : 0;
    }
  }
  bool ended(int i) {
    const int k = index(i);
    return serialised(lock_, [&] { return batch_->ended(k); });
  }
  py_state state(int i) {
    const int k = index(i);
    return serialised(lock_, [&] { return py_state{batch_->env(k).state()}; });
  }
  py_state final_state(int i) {
    const int k = index(i);
    return serialised(lock_, [&] { return py_state{batch_->final_state(k)}; });
  }
  std::int64_t ticks(int i) {
    const int k = index(i);
    return serialised(lock_, [&] { return batch_->env(k).ticks(); });
  }
  nb::object score(int i) {
    const int k = index(i);
    return to_python(serialised(lock_, [&] { return batch_->env(k).state().score; }));
  }

 private:
  // The arrays one call fills: the observations of the batch's kind, and for
  // a step the rewards and the two end flags.
  struct arrays {
    explicit arrays(const env::Batch& b)
        : n(std::size_t(b.size())),
          observations_(b.settings().game, n),
          rewards({n}),
          terminated({n}),
          truncated({n}) {
      if (b.settings().autoreset_mode == env::autoreset::same_step) {
        finals_.emplace(b.settings().game, n);
      }
    }
    env::outputs out() {
      env::outputs o;
      o.states = observations_.states();
      o.pixels = observations_.pixels();
      if (finals_) {
        o.final_states = finals_->states();
        o.final_pixels = finals_->pixels();
      }
      o.rewards = rewards.span();
      o.terminated = terminated.span();
      o.truncated = truncated.span();
      return o;
    }
    nb::object observations() { return observations_.release(); }
    nb::object final_observations() { return finals_ ? finals_->release() : nb::none(); }

    std::size_t n;
    observation_array_of observations_;
    std::optional<observation_array_of> finals_;
    fresh_array<double, 1> rewards;
    fresh_array<std::uint8_t, 1> terminated;
    fresh_array<std::uint8_t, 1> truncated;
  };

  // A game's number, checked: the message says which games there are.
  int index(int i) const {
    if (i < 0 || i >= batch_->size()) {
      throw nb::index_error(
          ("game " + std::to_string(i) + ": expected 0 to " + std::to_string(batch_->size() - 1))
              .c_str());
    }
    return i;
  }

  std::unique_ptr<env::Batch> batch_;
  call_lock lock_;
  // How the last full reset seeded the games, which the handle's reset
  // repeats: one seed (game i gets seed + i), one a game, or none (the draws
  // go on).
  std::variant<std::monostate, std::uint64_t, std::vector<std::uint64_t>> last_reset_;
  std::uint32_t xla_id_ = 0;  // 0: not enrolled
};

}  // namespace

NB_MODULE(_gapbird, m) {
  m.doc() = "Gapbird's game model, frames, Env and Batch (the C++ libraries, bound)";

  nb::exception<gapbird::error>(m, "GameError", PyExc_RuntimeError);
  xla::bind(m);
  nb::exception<imagekit::error>(m, "ImageError", PyExc_RuntimeError);
  nb::exception<main::read_error>(m, "StateReadError", PyExc_ValueError);

  nb::exception<env::setting_error>(m, "SettingError", PyExc_ValueError);

  // The contract, exported so that Python builds its spaces, parameters and
  // defaults from the one home of each value.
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
      for (const auto& [name, value] : id.fixes) fixes[name.c_str()] = to_python(value);
      ids[id.name.c_str()] = fixes;
    }
    m.attr("ENV_IDS") = ids;
    m.attr("BENCHMARK_ID") = std::string(env::benchmark_id);
  }
  {
    // The planner behind par, for the records made with it (par's tables).
    const env::par_options planner_search;
    const env::closed_loop_options planner;
    nb::dict d;
    d["beam_width"] = planner_search.beam_width;
    d["max_beam_width"] = planner_search.max_beam_width;
    d["y_tolerance"] = planner_search.y_tolerance;
    d["v_tolerance"] = planner_search.v_tolerance;
    d["closed_loop_lookahead_ticks"] = planner.lookahead;
    d["closed_loop_window_ticks"] = planner.window;
    d["closed_loop_resolution_tenths"] = planner.rules.resolution;
    d["closed_loop_branch_within_ticks"] = planner.rules.branch_within;
    d["closed_loop_branch_ticks"] = planner.rules.branch_ticks;
    d["closed_loop_branch_depth"] = planner.rules.branch_depth;
    d["closed_loop_second_within_ticks"] = planner.rules.second_within;
    d["closed_loop_second_ticks"] = planner.rules.second_ticks;
    d["closed_loop_second_nearby_pixels"] = planner.rules.second_nearby;
    d["closed_loop_speed_weight"] = planner.rules.speed_weight;
    m.attr("PAR_PLANNER") = d;
  }
  m.attr("FRAME_WIDTH") = env::frame_width;
  m.attr("FRAME_HEIGHT") = env::frame_height;
  m.attr("FPS") = constants::fps.to_double();

  nb::class_<py_state>(m, "State", "A world: immutable; str() is its printed form")
      .def_prop_ro(
          "bird",
          [](const py_state& s) {
            return nb::make_tuple(to_python(s.value.bird.y), to_python(s.value.bird.v_y));
          },
          nb::sig("def bird(self) -> tuple[int | float, int | float]"))
      .def_prop_ro(
          "pipes",
          [](const py_state& s) {
            nb::list out;
            for (const main::struct_pipe& p : s.value.pipes) {
              out.append(nb::make_tuple(to_python(p.gap_y), to_python(p.x)));
            }
            return nb::tuple(out);
          },
          nb::sig("def pipes(self) -> tuple[tuple[int | float, int | float], ...]"))
      .def_prop_ro(
          "score", [](const py_state& s) { return to_python(s.value.score); },
          nb::sig("def score(self) -> int | float"))
      .def_prop_ro(
          "variables",
          [](const py_state& s) {
            const main::struct_variables& v = s.value.variables;
            return nb::make_tuple(to_python(v.gravity), to_python(v.momentum),
                                  to_python(v.scroll_speed));
          },
          nb::sig("def variables(self) -> tuple[int | float, int | float, int | float]"))
      .def_prop_ro("abilities",
                   [](const py_state& s) {
                     return nb::make_tuple(abilities_tuple(s.value.abilities.visible),
                                           abilities_tuple(s.value.abilities.active));
                   })
      .def("__str__", [](const py_state& s) { return main::to_text(s.value); })
      .def("__repr__",
           [](const py_state& s) { return "gapbird.State(" + main::to_text(s.value) + ")"; })
      .def("__eq__",
           [](const py_state& a, nb::handle b) {
             return nb::isinstance<py_state>(b) && a.value == nb::cast<const py_state&>(b).value;
           })
      .def("__hash__",
           [](const py_state& s) { return nb::hash(nb::str(main::to_text(s.value).c_str())); })
      .def("__reduce__", [](nb::handle self) {
        return nb::make_tuple(nb::module_::import_("gapbird").attr("_state_from_text"),
                              nb::make_tuple(nb::str(self)));
      });

  m.def(
      "read_state",
      [](std::string_view text) {
        // The printed form can spell NaN and the infinities (the soak tests
        // round-trip them), but a world that enters from Python must be
        // playable: a bird at NaN never dies and leaves the observation box.
        main::struct_state world = main::read_state(text);
        try {
          env::check_world(world, "read_state");
        } catch (const std::exception& e) {
          const std::string message = e.what();
          PyErr_SetString(nb::module_::import_("gapbird._gapbird").attr("StateReadError").ptr(),
                          message.c_str());
          throw nb::python_error();
        }
        return py_state{std::move(world)};
      },
      "text"_a, "The state a printed form stands for");
  m.def(
      "initial_state", [] { return py_state{main::get_initial_state()}; },
      "A new world (one draw of the uniform source)");
  m.def(
      "next_state", [](const py_state& s) { return py_state{main::next_state(s.value)}; },
      "state"_a, "The world one tick later");
  m.def(
      "change",
      [](const py_state& s, std::string_view key) { return py_state{main::change(s.value, key)}; },
      "state"_a, "key"_a, "A key press: \" \" flaps, \"s\" starts a new world");
  m.def(
      "invalid_state", [](const py_state& s) { return main::invalid_state_p(s.value); }, "state"_a,
      "Whether the game is over in this world");
  m.def(
      "draw_frame", [](const py_state& s) { return rgb_frame(s.value); }, "state"_a,
      "The 640 x 960 frame as an array (960, 640, 3) of uint8");
  m.def(
      "seed", [](std::uint64_t n) { random::seed(n); }, "n"_a,
      "Seeds the normal random sources (as gapbird-sim --seed)");
  m.def(
      "make_predictive",
      [](const nb::iterable& values) { random::make_predictive(script_values(values)); },
      "values"_a, "Scripted random draws (as gapbird-sim --script)");
  m.def(
      "remove_predictive", [] { random::remove_predictive(); }, "Back to the normal sources");

  nb::class_<env::Env>(m, "Env", "One game as an environment (C++ gapbird::env::Env)")
      .def(
          "__init__",
          [](env::Env* self, const nb::kwargs& settings) {
            new (self) env::Env(config_of(settings));
          },
          "settings"_a,
          "A game with these settings (SETTINGS lists them; the rest take their defaults)")
      .def(
          "reset",
          [](env::Env& e, std::optional<std::uint64_t> seed) {
            if (seed) {
              e.reset(*seed);
            } else {
              e.reset();
            }
            return nb::make_tuple(observation_of(e), step_info(e));
          },
          "seed"_a = nb::none(),
          nb::sig("def reset(self, seed: int | None = None) -> "
                  "tuple[numpy.typing.NDArray[numpy.float32] | "
                  "numpy.typing.NDArray[numpy.uint8], dict[str, typing.Any]]"),
          "A new episode (seeded, or the draws going on): (observation, info)")
      .def(
          "step",
          [](env::Env& e, nb::handle action) {
            const env::step_result r = e.step(action_of(action));
            nb::dict info = step_info(e);
            if (r.terminated || r.truncated) info["final_state"] = main::to_text(e.state());
            return nb::make_tuple(observation_of(e), r.reward, r.terminated, r.truncated, info);
          },
          "action"_a,
          nb::sig(
              "def step(self, action: typing.Any) -> tuple[numpy.typing.NDArray[numpy.float32] | "
              "numpy.typing.NDArray[numpy.uint8], float, bool, bool, dict[str, typing.Any]]"),
          "One step: (observation, reward, terminated, truncated, info)")
      .def(
          "observe", [](const env::Env& e) { return observation_of(e); },
          nb::sig("def observe(self) -> numpy.typing.NDArray[numpy.float32] | "
                  "numpy.typing.NDArray[numpy.uint8]"),
          "The observation of the env's kind (obs_type)")
      // A copy of the world is drawn: the frame is made with the interpreter
      // lock released, while another thread may step this env.
      .def("render_rgb",
           [](const env::Env& e) {
             const main::struct_state world = e.state();
             return rgb_frame(world);
           })
      .def_prop_ro("state", [](const env::Env& e) { return py_state{e.state()}; })
      .def(
          "set_state", [](env::Env& e, const py_state& s) { e.set_state(s.value); }, "state"_a,
          "Starts an episode from this world, the draws going on where they are")
      .def("save", &env::Env::save_text,
           "Everything the game depends on, as text (world, draws, ticks, end flags)")
      .def(
          "restore", [](env::Env& e, std::string_view t) { e.restore_text(t); }, "saved"_a,
          "Restores what save gave, exactly; a damaged text is refused and changes nothing")
      .def_prop_ro("ticks", &env::Env::ticks)
      .def_prop_ro("terminated", &env::Env::terminated)
      .def_prop_ro("truncated", &env::Env::truncated)
      .def_prop_ro(
          "score", [](const env::Env& e) { return to_python(e.state().score); },
          nb::sig("def score(self) -> int | float"));

  nb::class_<py_batch>(m, "Batch", "N games stepped together on threads (C++ gapbird::env::Batch)")
      .def(nb::init<nb::handle, nb::handle, const std::string&, const nb::kwargs&>(), "num_envs"_a,
           "threads"_a = 1, "autoreset"_a = "next_step", "settings"_a,
           nb::sig(
               "def __init__(self, num_envs: int, threads: int = 1, autoreset: str = 'next_step', "
               "**settings: typing.Any) -> None"))
      .def("reset", &py_batch::reset, "seed"_a = nb::none(),
           nb::sig("def reset(self, seed: int | None = None) -> "
                   "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]"))
      .def("reset_each", &py_batch::reset_each, "seeds"_a,
           nb::sig("def reset_each(self, seeds: collections.abc.Sequence[int]) -> "
                   "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]"))
      .def("step", &py_batch::step, "actions"_a, "final_states"_a = false,
           nb::sig("def step(self, actions: numpy.typing.NDArray[numpy.integer] | "
                   "numpy.typing.NDArray[numpy.bool_], final_states: bool = False) -> "
                   "tuple[numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8], "
                   "numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.bool_], "
                   "numpy.typing.NDArray[numpy.bool_], numpy.typing.NDArray[numpy.float32] | "
                   "numpy.typing.NDArray[numpy.uint8] | None, "
                   "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], "
                   "numpy.typing.NDArray[numpy.int64], list[str | None] | None] | None]"))
      .def("reset_games", &py_batch::reset_games, "indices"_a, "seeds"_a = nb::none(),
           "states"_a = nb::none(),
           nb::sig("def reset_games(self, indices: collections.abc.Sequence[int], "
                   "seeds: collections.abc.Sequence[int] | None = None, "
                   "states: collections.abc.Sequence[State | str] | None = None) -> "
                   "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]"))
      .def(
          "par_actions", &py_batch::par_actions, "indices"_a, "threads"_a = 1,
          "horizon"_a = env::teacher_options{}.horizon, "losses"_a = false,
          nb::sig("def par_actions(self, indices: collections.abc.Sequence[int], threads: int = 1, "
                  "horizon: int = 150, losses: bool = False) -> "
                  "numpy.typing.NDArray[numpy.uint8] | tuple[numpy.typing.NDArray[numpy.uint8], "
                  "numpy.typing.NDArray[numpy.float32]]"))
      .def("load", &py_batch::load, "index"_a, "text"_a,
           "Game `index` restored to a snapshot's text exactly, an ended episode included")
      .def("observations", &py_batch::observations,
           nb::sig("def observations(self) -> numpy.typing.NDArray[numpy.float32] | "
                   "numpy.typing.NDArray[numpy.uint8]"),
           "Every game's observation of its world as it stands")
      .def("save", &py_batch::save, "index"_a,
           "Everything game `index` depends on, as text (what Env.restore takes)")
      .def("step_into", &py_batch::step_into, "actions"_a, "observations"_a.noconvert(),
           "rewards"_a.noconvert(), "terminated"_a.noconvert(), "truncated"_a.noconvert(),
           "final_observations"_a.noconvert() = nb::none())
      .def("xla_id", &py_batch::xla_id,
           "This batch's id for the XLA handle (gapbird.jax), enrolled at the first call")
      .def("close", &py_batch::close, "The XLA handle's calls fail from here on")
      .def_prop_ro("size", &py_batch::size)
      .def_prop_ro("threads", &py_batch::threads)
      .def("ended", &py_batch::ended, "index"_a)
      .def("scores_and_ticks", &py_batch::scores_and_ticks,
           nb::sig("def scores_and_ticks(self) -> tuple[numpy.typing.NDArray[numpy.float64], "
                   "numpy.typing.NDArray[numpy.int64]]"))
      .def("state", &py_batch::state, "index"_a)
      .def("final_state", &py_batch::final_state, "index"_a)
      .def("ticks", &py_batch::ticks, "index"_a)
      .def("score", &py_batch::score, "index"_a,
           nb::sig("def score(self, index: int) -> int | float"));

  m.def(
      "par",
      [](std::uint64_t seed, const std::optional<py_state>& start, const nb::kwargs& settings) {
        const env::config c = config_of(settings);
        // The settings' limit, which par plays to (checked by the caller).
        const std::int64_t limit = c.max_episode_ticks;
        if (limit <= 0) throw nb::value_error("par: expected a tick limit of 1 or more");
        env::par_result r;
        try {
          nb::gil_scoped_release unlocked;  // minutes for long limits: other threads go on
          r = env::closed_loop_par_stoppable(c, seed, start ? &start->value : nullptr, limit,
                                             signals_checked());
        } catch (const env::cancelled&) {
          throw nb::python_error();  // the KeyboardInterrupt (or other signal's error) it met
        }
        fresh_array<std::uint8_t, 1> actions({r.actions.size()});
        std::memcpy(actions.data(), r.actions.data(), r.actions.size());
        return nb::make_tuple(r.ticks, r.score, actions.release(), r.over, r.reached_limit,
                              r.exact);
      },
      "seed"_a, "state"_a = nb::none(), "settings"_a,
      nb::sig("def par(seed: int, state: State | None = None, **settings: typing.Any) -> "
              "tuple[int, float, numpy.typing.NDArray[numpy.uint8], bool, bool, bool]"),
      "Par: (ticks, score, actions, over, reached_limit, exact) of the best game found; "
      "with sticky actions, of the closed-loop planner's game");

  m.def(
      "par_actions",
      [](const std::vector<std::string>& snapshots, nb::handle threads, std::int64_t horizon,
         bool losses, const nb::kwargs& settings) {
        const env::config c = config_of(settings);
        const int t = count_of("threads", threads, max_threads);
        env::Env reader(c);
        std::vector<env::Env::snapshot> worlds(snapshots.size());
        for (std::size_t j = 0; j < snapshots.size(); ++j) {
          reader.restore_text(snapshots[j]);
          worlds[j] = reader.save();
        }
        return labels_of(c, worlds, t, horizon, losses);
      },
      "snapshots"_a, "threads"_a = 1, "horizon"_a = env::teacher_options{}.horizon,
      "losses"_a = false, "settings"_a,
      nb::sig("def par_actions(snapshots: collections.abc.Sequence[str], threads: int = 1, "
              "horizon: int = 150, losses: bool = False, **settings: typing.Any) -> "
              "numpy.typing.NDArray[numpy.uint8] | tuple[numpy.typing.NDArray[numpy.uint8], "
              "numpy.typing.NDArray[numpy.float32]]"),
      "Par's action in each snapshot's world (the teacher's labels)");

  m.def(
      "survival_probability",
      [](std::uint64_t seed, std::int64_t limit, const nb::kwargs& settings) {
        const env::config c = config_of(settings);
        nb::gil_scoped_release unlocked;
        return env::survival_probability(c, seed, limit);
      },
      "seed"_a, "limit"_a, "settings"_a,
      nb::sig("def survival_probability(seed: int, limit: int, **settings: typing.Any) -> float"),
      "The exact programme's best chance of reaching `limit` ticks (games without pick-ups)");

  m.def(
      "pilot",
      [](const nb::ndarray<const float, nb::c_contig, nb::device::cpu>& observations) {
        const std::size_t dims = observations.ndim();
        const bool one = dims == 1;
        // (Shapes read only once their number of dimensions is known to be 1 or 2.)
        if (dims < 1 || dims > 2 || observations.shape(dims - 1) != env::observation_size) {
          throw nb::value_error(("pilot: expected state vectors, shape (" +
                                 std::to_string(env::observation_size) + ",) or (N, " +
                                 std::to_string(env::observation_size) + ")")
                                    .c_str());
        }
        const std::size_t rows = one ? 1 : observations.shape(0);
        fresh_array<std::uint8_t, 1> actions({rows});
        const float* data = observations.data();
        for (std::size_t i = 0; i < rows; ++i) {
          actions.data()[i] = std::uint8_t(
              env::pilot(std::span(data + i * env::observation_size, env::observation_size)));
        }
        nb::object out = nb::cast(actions.release());
        return one ? out.attr("__getitem__")(0).attr("__array__")() : out;
      },
      "observations"_a,
      nb::sig(
          "def pilot(observations: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.uint8]"),
      "The hand-written pilot's actions for state vectors, one (18,) or a batch (N, 18)");

  m.def(
      "as_actions",
      [](nb::handle actions, const std::vector<std::size_t>& shape, const std::string& where) {
        std::vector<std::uint8_t> checked;
        checked_actions(actions_array(actions, where), shape, where, checked);
        fresh_array<std::uint8_t, 1> flat({checked.size()});
        std::memcpy(flat.data(), checked.data(), checked.size());
        return nb::cast(flat.release()).attr("reshape")(nb::tuple(nb::cast(shape)));
      },
      "actions"_a, "shape"_a, "where"_a = "actions",
      nb::sig("def as_actions(actions: numpy.typing.NDArray[numpy.integer] | "
              "numpy.typing.NDArray[numpy.bool_], "
              "shape: collections.abc.Sequence[int], where: str = 'actions') -> "
              "numpy.typing.NDArray[numpy.uint8]"),
      "Actions checked against a shape (integers or bools, each 0 or 1), as uint8");
}
