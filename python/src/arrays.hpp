// Arrays between Python and the games: new ones that C++ fills in place and
// hands to NumPy without a copy, the caller's buffers that C++ writes into
// (checked to be exactly what is written), and actions read from any array
// of integers or bools, each checked to be 0 or 1.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "env/env.hpp"
#include "game/records.hpp"
#include "values.hpp"

namespace gapbird::binding {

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

// The 640 x 960 frame of a world, (960, 640, 3) uint8, drawn without the
// interpreter lock.
nb::ndarray<nb::numpy, std::uint8_t> rgb_frame(const main::struct_state& s);

// The shape of one observation of these settings.
std::vector<std::size_t> observation_shape(const env::config& c);

// A new array for `count` observations of these settings (no count: one);
// C++ fills it in place.
class observation_array_of {
 public:
  observation_array_of(const env::config& c, std::optional<std::size_t> count);
  std::span<float> states() { return floats_; }
  std::span<std::uint8_t> pixels() { return bytes_; }
  // Hands the memory to a NumPy array (no copy).
  nb::object release();

 private:
  template <class T>
  nb::object hand_over(std::vector<T>&& v);

  std::vector<std::size_t> shape_;
  std::vector<float> floats_;
  std::vector<std::uint8_t> bytes_;
};

using any_array = nb::ndarray<nb::device::cpu>;
// An array C++ only reads (actions): read-only arrays too (a JAX array's
// view, np.broadcast_to's).
using input_array = nb::ndarray<nb::ro, nb::device::cpu>;

std::string dtype_name(nb::dlpack::dtype t);
std::string shape_text(std::span<const std::size_t> shape);

// A buffer of the caller's that C++ writes into: it must be exactly the
// type and layout written, or the results would go into a temporary copy
// and the caller's array would never see them.
void check_output_buffer(const any_array& a, const char* name, std::size_t length,
                         nb::dlpack::dtype type, const char* expected);

template <class T>
std::span<T> output_buffer(const any_array& a, const char* name, std::size_t length,
                           const char* expected) {
  check_output_buffer(a, name, length, nb::dtype<T>(), expected);
  return std::span<T>(static_cast<T*>(a.data()), length);
}

// A bool array as the bytes C++ writes its flags into (0 or 1, one a game).
inline std::span<std::uint8_t> as_bytes(std::span<bool> flags) {
  static_assert(sizeof(bool) == 1);
  return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(flags.data()), flags.size());
}

// Actions: integers or bools, each 0 or 1. Anything else (a float array, 257
// or -1, which a conversion to bytes would wrap) is an error that names the
// place: the game of a step, or the step and game of a rollout's actions.
//
// An array of actions as given; what is not one (or is one of strings,
// which no array protocol carries) is a TypeError that says what it was.
input_array actions_array(nb::handle h, const std::string& where);
// The actions of `a`, checked against `shape`, as bytes into `to`.
void checked_actions(const input_array& a, std::span<const std::size_t> shape,
                     const std::string& where, std::vector<std::uint8_t>& to);
// One game's action: an int, a bool, or a NumPy integer or bool (an array of
// one too, of any shape, as a policy's batch of one gives). Anything else, 0.9
// or "1" say, is an error rather than a guess.
int action_of(nb::handle h);

// _gapbird.as_actions: the actions check for Python's own callers.
void bind_arrays(nb::module_& m);

}  // namespace gapbird::binding
