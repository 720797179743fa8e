/*
 * Moves numbers between NumPy and the games in both directions. Going out, memory is allocated in
 * C++, filled, and then given to an array whose capsule frees it once Python lets go. Coming in,
 * actions pass two stages: actions_array accepts the object by its kind of dtype without
 * converting it, then checked_actions compares the shape and copies each value out as a byte.
 * Buffers supplied by the caller are only verified here, and the writing happens elsewhere.
 */
#include "arrays.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstring>

#include "calls.hpp"
#include "view/view.hpp"

namespace gapbird::binding {

using namespace nb::literals;

nb::ndarray<nb::numpy, std::uint8_t> rgb_frame(const main::struct_state& s) {
  fresh_array<std::uint8_t, 3> a(
      {std::size_t(env::frame_height), std::size_t(env::frame_width), 3});
  unlocked("draw_frame", [&] { env::render_rgb(s, a.span()); });
  return a.release();
}

std::vector<std::size_t> observation_shape(const env::config& c) {
  switch (c.obs_type) {
    case env::obs_kind::state:
      return {env::observation_size};
    case env::obs_kind::grey:
      // The stack is the leading axis: a frame_stack of 4 with a grey_size of 84 and 84 gives (4,
      // 84, 84).
      return {std::size_t(c.frame_stack), std::size_t(c.grey_size[0]), std::size_t(c.grey_size[1])};
    case env::obs_kind::rgb:
      return {std::size_t(env::frame_height), std::size_t(env::frame_width), 3};
  }
  // Reached only for a value that no case names. The empty shape then counts as one item per
  // observation in the constructor below, since its product starts at 1.
  return {};
}

observation_array_of::observation_array_of(const env::config& c, std::optional<std::size_t> count) {
  // The count becomes the leading axis, so 8 observations of (4, 84, 84) make (8, 4, 84, 84),
  // which is 225792 items.
  if (count) shape_.push_back(*count);
  for (std::size_t d : observation_shape(c)) shape_.push_back(d);
  std::size_t size = 1;
  for (std::size_t d : shape_) size *= d;
  // Only the vector of the kind in use is filled. The other one stays empty, so a caller can take
  // both states() and pixels() without asking which kind applies.
  if (c.obs_type == env::obs_kind::state) {
    floats_.assign(size, 0.0f);
  } else {
    bytes_.assign(size, 0);
  }
}

nb::object observation_array_of::release() {
  // The filled vector tells the kind. Its items are moved out, so release() can hand them over
  // just once.
  if (!floats_.empty() || bytes_.empty()) return hand_over(std::move(floats_));
  return hand_over(std::move(bytes_));
}

template <class T>
nb::object observation_array_of::hand_over(std::vector<T>&& v) {
  // Moving the vector to the heap keeps its buffer, so the items stay at the address where they
  // were written. The capsule deletes the whole vector, not the bare items, because the vector
  // owns them.
  auto* owned = new std::vector<T>(std::move(v));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::cast(nb::ndarray<nb::numpy, T>(owned->data(), shape_.size(), shape_.data(), owner));
}

std::string dtype_name(nb::dlpack::dtype t) {
  const char* kind = t.code == uint8_t(nb::dlpack::dtype_code::Int)     ? "int"
                     : t.code == uint8_t(nb::dlpack::dtype_code::UInt)  ? "uint"
                     : t.code == uint8_t(nb::dlpack::dtype_code::Float) ? "float"
                     : t.code == uint8_t(nb::dlpack::dtype_code::Bool)  ? "bool"
                                                                        : "other";
  // A bool carries no width in its NumPy name, while the others do: 32 bits of float read
  // "float32".
  if (t.code == uint8_t(nb::dlpack::dtype_code::Bool)) return kind;
  return kind + std::to_string(t.bits);
}

std::string shape_text(std::span<const std::size_t> shape) {
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
  // Follows Python's tuple notation: one axis gives "(3,)", two give "(2, 3)" and none gives "()".
  return text + (shape.size() == 1 ? ",)" : ")");
}

namespace {

// Walks from the last axis to the first with the stride, counted in items, that a gapless array
// would have there. For shape (2, 3) it expects 1 and then 3. An axis of length 1 is never stepped
// along, so its stride may be anything.
template <class Array>
bool c_contiguous(const Array& a) {
  std::int64_t expected = 1;
  for (std::size_t d = a.ndim(); d-- > 0;) {
    if (a.shape(d) != 1 && a.stride(d) != expected) return false;
    expected *= std::int64_t(a.shape(d));
  }
  return true;
}

std::string action_place(const std::vector<std::size_t>& at) {
  if (at.size() == 1) return "game " + std::to_string(at[0]);
  if (at.size() == 2) return "step " + std::to_string(at[0]) + ", game " + std::to_string(at[1]);
  std::string text = "at (";
  for (std::size_t d = 0; d < at.size(); ++d) text += (d ? ", " : "") + std::to_string(at[d]);
  return text + ")";
}

// Needs `to` to have as many items as `a`, because its size drives the loop. `at` counts through
// the indices in C order whatever the memory layout, so transposed, reversed or broadcast arrays
// read correctly.
template <class T>
void copy_actions(const input_array& a, const std::string& where, std::span<std::uint8_t> to) {
  const T* from = static_cast<const T*>(a.data());
  std::vector<std::size_t> at(a.ndim(), 0);
  for (std::size_t i = 0; i < to.size(); ++i) {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < at.size(); ++d) offset += std::int64_t(at[d]) * a.stride(d);
    const T v = from[offset];
    // Compared in the array's own type, before narrowing: as a byte, 257 would already have become
    // 1.
    if (v != T(0) && v != T(1)) {
      refuse_value(where + ": expected 0 (nothing) or 1 (flap); " + action_place(at) +
                   " was given " + std::to_string(v));
    }
    to[i] = std::uint8_t(v);
    // Advances like an odometer: the last axis moves first, and an axis that reaches its end
    // returns to 0 and carries into the one before. For shape (2, 3), (0, 2) is followed by (1,
    // 0).
    for (std::size_t d = at.size(); d-- > 0;) {
      if (++at[d] < a.shape(d)) break;
      at[d] = 0;
    }
  }
}

}  // namespace

void check_output_buffer(const any_array& a, const char* name, std::size_t length,
                         nb::dlpack::dtype type, const char* expected) {
  if (a.dtype() != type) {
    refuse_type(std::string(name) + ": expected a " + expected +
                " array (written in place), given " + dtype_name(a.dtype()));
  }
  if (!c_contiguous(a)) {
    refuse_value(std::string(name) +
                 ": expected a C-contiguous array (written in place), given one with gaps "
                 "between its items; pass np.ascontiguousarray(...) and read it");
  }
  // Only the number of items counts, not the axes: for a length of 6, both (6,) and (2, 3) pass.
  if (a.size() != length) {
    refuse_value(std::string(name) + ": expected " + std::to_string(length) + " values, given " +
                 std::to_string(a.size()));
  }
}

input_array actions_array(nb::handle h, const std::string& where) {
  const std::string expected = where + ": expected an integer or bool array of 0 and 1, given ";
  if (nb::hasattr(h, "dtype")) {
    // The kind is looked at before the cast, so that an array of strings or floats is refused by
    // its dtype's name.
    const nb::object dtype = h.attr("dtype");
    const std::string kind = nb::cast<std::string>(nb::str(dtype.attr("kind")));
    if (kind != "b" && kind != "i" && kind != "u") {
      refuse_type(expected + "an array of " + nb::cast<std::string>(nb::str(dtype)));
    }
  }
  input_array a;
  // The false forbids implicit conversion, so a list is refused here instead of being turned into
  // an array.
  if (!nb::try_cast(h, a, false)) refuse_type(expected + given(h));
  return a;
}

void checked_actions(const input_array& a, std::span<const std::size_t> shape,
                     const std::string& where, std::vector<std::uint8_t>& to) {
  std::vector<std::size_t> given(a.ndim());
  for (std::size_t d = 0; d < a.ndim(); ++d) given[d] = a.shape(d);
  // The form with both end iterators also compares the number of axes, so (4, 1) does not pass for
  // (4,).
  if (!std::equal(given.begin(), given.end(), shape.begin(), shape.end())) {
    refuse_value(where + ": expected shape " + shape_text(shape) + ", given " + shape_text(given));
  }
  to.resize(a.size());
  const nb::dlpack::dtype t = a.dtype();
  // Bools are read as their single bytes. Each other type gets its own instantiation, so no value
  // is converted before it is checked.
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
    refuse_type(where + ": expected an integer or bool array of 0 and 1, given " + dtype_name(t));
  }
}

int action_of(nb::handle h) {
  if (nb::hasattr(h, "ndim") && nb::hasattr(h, "size") && nb::cast<int>(h.attr("ndim")) > 0) {
    if (nb::cast<long long>(h.attr("size")) != 1) {
      const nb::object shape = h.attr("shape");
      refuse_value("action: expected one action (0 or 1), given an array of shape " +
                   std::string(nb::repr(shape).c_str()));
    }
    // Reshaping to () leaves a zero-dimensional array, so the nested call skips this block and
    // goes no deeper.
    return action_of(h.attr("reshape")(nb::tuple()));
  }
  // Bools come before the index test and are taken by their truth value.
  if (nb::isinstance<nb::bool_>(h) || numpy_bool(h)) return nb::cast<bool>(nb::bool_(h)) ? 1 : 0;
  if (!PyIndex_Check(h.ptr()) || nb::isinstance<nb::float_>(h)) {
    refuse_type("action: expected 0 or 1 (an int), given " + given(h));
  }
  // A type may offer the index slot and still fail for this object, in which case Python's own
  // exception is passed on.
  const nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  long long v = 0;
  // An integer too large for long long fails the cast and gets the same refusal as 2 or -1.
  if (!nb::try_cast(index, v) || (v != 0 && v != 1)) {
    refuse_value("action: expected 0 (nothing) or 1 (flap), given " +
                 std::string(nb::repr(h).c_str()));
  }
  return int(v);
}

void bind_arrays(nb::module_& m) {
  m.def(
      "as_actions",
      [](nb::handle actions, const std::vector<std::size_t>& shape, const std::string& where) {
        std::vector<std::uint8_t> checked;
        checked_actions(actions_array(actions, where), shape, where, checked);
        fresh_array<std::uint8_t, 1> flat({checked.size()});
        std::memcpy(flat.data(), checked.data(), checked.size());
        // The checked bytes are flat, in C order, and take the requested shape only here.
        return nb::cast(flat.release()).attr("reshape")(nb::tuple(nb::cast(shape)));
      },
      "actions"_a, "shape"_a, "where"_a = "actions",
      nb::sig("def as_actions(actions: numpy.typing.NDArray[numpy.integer] | "
              "numpy.typing.NDArray[numpy.bool_], "
              "shape: collections.abc.Sequence[int], where: str = 'actions') -> "
              "numpy.typing.NDArray[numpy.uint8]"),
      "Actions checked against a shape (integers or bools, each 0 or 1), as uint8");
}

}  // namespace gapbird::binding
