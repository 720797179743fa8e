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
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "env/batch.hpp"
#include "env/env.hpp"
#include "env/par.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "game/random.hpp"
#include "game/reader.hpp"
#include "platform/imagekit/error.hpp"
#include "view/view.hpp"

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

nb::ndarray<nb::numpy, float> observation_array(const env::observation& o) {
  fresh_array<float, 1> a({env::observation_size});
  std::memcpy(a.data(), o.data(), sizeof(float) * env::observation_size);
  return a.release();
}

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

// The observation kinds by their names at every layer.
constexpr std::array<std::pair<const char*, env::obs_kind>, 3> obs_kinds = {{
    {"state", env::obs_kind::state},
    {"grey", env::obs_kind::grey},
    {"rgb", env::obs_kind::rgb},
}};

env::obs_kind obs_kind_of(const std::string& name) {
  for (const auto& [n, kind] : obs_kinds) {
    if (name == n) return kind;
  }
  throw nb::value_error(
      ("obs_type: expected \"state\", \"grey\" or \"rgb\", given \"" + name + "\"").c_str());
}

// A game's settings from the keywords the Python classes share.
env::config game_config(bool bonus, std::int64_t max_episode_steps,
                        const std::optional<nb::iterable>& script, const std::string& obs_type,
                        int grey_width, int grey_height, int frame_stack, bool ceiling) {
  env::config c;
  c.bonus = bonus;
  c.max_episode_steps = max_episode_steps;
  if (script) c.script = script_values(*script);
  c.observations = obs_kind_of(obs_type);
  c.grey_width = grey_width;
  c.grey_height = grey_height;
  c.frame_stack = frame_stack;
  c.ceiling = ceiling;
  return c;
}

// The shape of one observation of these settings.
std::vector<std::size_t> observation_shape(const env::config& c) {
  switch (c.observations) {
    case env::obs_kind::state:
      return {env::observation_size};
    case env::obs_kind::grey:
      return {std::size_t(c.frame_stack), std::size_t(c.grey_height), std::size_t(c.grey_width)};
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
    if (c.observations == env::obs_kind::state) {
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
  if (e.settings().observations == env::obs_kind::rgb) {
    const main::struct_state world = e.state();  // drawn unlocked: see render_rgb
    return nb::cast(rgb_frame(world));
  }
  observation_array_of a(e.settings(), std::nullopt);
  e.write_observation(a.states(), a.pixels());
  return a.release();
}

// ---- a batch, with the arrays of one call ---------------------------------------------

using any_array = nb::ndarray<nb::device::cpu>;

std::string dtype_name(nb::dlpack::dtype t) {
  const char* kind = t.code == uint8_t(nb::dlpack::dtype_code::Int)     ? "int"
                     : t.code == uint8_t(nb::dlpack::dtype_code::UInt)  ? "uint"
                     : t.code == uint8_t(nb::dlpack::dtype_code::Float) ? "float"
                     : t.code == uint8_t(nb::dlpack::dtype_code::Bool)  ? "bool"
                                                                        : "other";
  if (t.code == uint8_t(nb::dlpack::dtype_code::Bool)) return kind;
  return kind + std::to_string(t.bits);
}

bool c_contiguous(const any_array& a) {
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

// The actions of a step: integers or bools, each 0 or 1. Anything else (a
// float array, 257 or -1, which a conversion to bytes would wrap) is an
// error that names the game.
template <class T>
void copy_actions(const any_array& a, std::size_t n, std::vector<std::uint8_t>& to) {
  const T* from = static_cast<const T*>(a.data());
  const std::int64_t stride = a.stride(0);
  for (std::size_t i = 0; i < n; ++i) {
    const T v = from[std::int64_t(i) * stride];
    if (v != T(0) && v != T(1)) {
      throw nb::value_error(("actions: expected 0 (nothing) or 1 (flap); game " +
                             std::to_string(i) + " was given " +
                             std::to_string(static_cast<long long>(v)))
                                .c_str());
    }
    to[i] = std::uint8_t(v);
  }
}

std::span<const std::uint8_t> checked_actions(const any_array& a, std::size_t n,
                                              std::vector<std::uint8_t>& scratch) {
  if (a.ndim() != 1 || a.shape(0) != n) {
    std::string shape = "(";
    for (std::size_t d = 0; d < a.ndim(); ++d)
      shape += (d ? ", " : "") + std::to_string(a.shape(d));
    shape += a.ndim() == 1 ? ",)" : ")";
    throw nb::value_error(
        ("actions: expected shape (" + std::to_string(n) + ",), given " + shape).c_str());
  }
  scratch.resize(n);
  const nb::dlpack::dtype t = a.dtype();
  if (t == nb::dtype<bool>() || t == nb::dtype<std::uint8_t>()) {
    copy_actions<std::uint8_t>(a, n, scratch);
  } else if (t == nb::dtype<std::int8_t>()) {
    copy_actions<std::int8_t>(a, n, scratch);
  } else if (t == nb::dtype<std::int16_t>()) {
    copy_actions<std::int16_t>(a, n, scratch);
  } else if (t == nb::dtype<std::uint16_t>()) {
    copy_actions<std::uint16_t>(a, n, scratch);
  } else if (t == nb::dtype<std::int32_t>()) {
    copy_actions<std::int32_t>(a, n, scratch);
  } else if (t == nb::dtype<std::uint32_t>()) {
    copy_actions<std::uint32_t>(a, n, scratch);
  } else if (t == nb::dtype<std::int64_t>()) {
    copy_actions<std::int64_t>(a, n, scratch);
  } else if (t == nb::dtype<std::uint64_t>()) {
    copy_actions<std::uint64_t>(a, n, scratch);
  } else {
    throw nb::type_error(
        ("actions: expected an integer or bool array of 0 and 1, given " + dtype_name(t)).c_str());
  }
  return scratch;
}

env::autoreset autoreset_of(const std::string& name) {
  if (name == "next_step") return env::autoreset::next_step;
  if (name == "same_step") return env::autoreset::same_step;
  throw nb::value_error(
      ("autoreset: expected \"next_step\" or \"same_step\", given \"" + name + "\"").c_str());
}

class py_batch {
 public:
  py_batch(int num_envs, int threads, bool bonus, std::int64_t max_episode_steps,
           const std::optional<nb::iterable>& script, const std::string& obs_type, int grey_width,
           int grey_height, int frame_stack, bool ceiling, const std::string& autoreset) {
    env::batch_config c;
    c.num_envs = num_envs;
    c.threads = threads;
    c.autoreset_mode = autoreset_of(autoreset);
    c.game = game_config(bonus, max_episode_steps, script, obs_type, grey_width, grey_height,
                         frame_stack, ceiling);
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
          ("Batch: not enough memory for " + std::to_string(num_envs) + " games").c_str());
      throw nb::python_error();
    }
  }

  nb::object reset(std::optional<std::uint64_t> seed) {
    arrays a(*batch_);
    serialised(lock_, [&] {
      if (seed) {
        batch_->reset(*seed, a.out());
      } else {
        batch_->reset(a.out());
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
    });
    return a.observations();
  }

  // (observations, rewards, terminated, truncated, final observations), new
  // arrays filled by the games without the interpreter lock; the final
  // observations only under same-step autoreset (else None).
  nb::tuple step(const any_array& actions) {
    arrays a(*batch_);
    serialised(lock_, [&] { batch_->step(checked_actions(actions, a.n, scratch_), a.out()); });
    nb::object finals = a.final_observations();
    return nb::make_tuple(a.observations(), a.rewards.release(), a.terminated.release<bool>(),
                          a.truncated.release<bool>(), finals);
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
  void step_into(const any_array& actions, const any_array& observations, const any_array& rewards,
                 const any_array& terminated, const any_array& truncated,
                 const std::optional<any_array>& final_observations) {
    const std::size_t n = std::size_t(batch_->size());
    env::outputs o;
    const std::size_t length = n * batch_->observation_length();
    if (batch_->settings().game.observations == env::obs_kind::state) {
      o.states = output_buffer<float>(observations, "observations", length, "float32");
    } else {
      o.pixels = output_buffer<std::uint8_t>(observations, "observations", length, "uint8");
    }
    if (batch_->settings().autoreset_mode == env::autoreset::same_step) {
      if (!final_observations) {
        throw nb::value_error("final_observations: expected an array under same-step autoreset");
      }
      if (batch_->settings().game.observations == env::obs_kind::state) {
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
    serialised(lock_, [&] { batch_->step(checked_actions(actions, n, scratch_), o); });
  }

  int size() const { return batch_->size(); }
  int threads() const { return batch_->threads(); }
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
  nb::object reset_one(int i, std::optional<std::uint64_t> seed) {
    const int k = index(i);
    arrays a(*batch_);
    serialised(lock_, [&] {
      if (seed) {
        batch_->reset_one(k, *seed, a.out());
      } else {
        batch_->reset_one(k, a.out());
      }
    });
    return a.single_observation(std::size_t(k));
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
    // Game i's observation alone, copied out of the whole.
    nb::object single_observation(std::size_t i) {
      return observations_.release().attr("__getitem__")(i).attr("copy")();
    }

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
  std::vector<std::uint8_t> scratch_;  // the checked actions of a call (under the lock)
};

}  // namespace

NB_MODULE(_gapbird, m) {
  m.doc() = "Gapbird's game model, frames, Env and Batch (the C++ libraries, bound)";

  nb::exception<gapbird::error>(m, "GameError", PyExc_RuntimeError);
  nb::exception<imagekit::error>(m, "ImageError", PyExc_RuntimeError);
  nb::exception<main::read_error>(m, "StateReadError", PyExc_ValueError);

  // The contract, exported so that Python builds its spaces and defaults
  // from the one home of each value.
  const env::config defaults;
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
    nb::list kinds;
    for (const auto& [name, kind] : obs_kinds) kinds.append(name);
    m.attr("OBS_TYPES") = nb::tuple(kinds);
    nb::dict d;
    d["bonus"] = defaults.bonus;
    d["max_episode_steps"] = defaults.max_episode_steps;
    d["grey_width"] = defaults.grey_width;
    d["grey_height"] = defaults.grey_height;
    d["frame_stack"] = defaults.frame_stack;
    d["ceiling"] = defaults.ceiling;
    m.attr("DEFAULTS") = d;
    m.attr("MAX_FRAME_STACK") = env::max_frame_stack;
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
      "read_state", [](std::string_view text) { return py_state{main::read_state(text)}; },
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
          [](env::Env* self, bool bonus, std::int64_t max_episode_steps,
             const std::optional<nb::iterable>& script, const std::string& obs_type, int grey_width,
             int grey_height, int frame_stack, bool ceiling) {
            new (self) env::Env(game_config(bonus, max_episode_steps, script, obs_type, grey_width,
                                            grey_height, frame_stack, ceiling));
          },
          "bonus"_a = defaults.bonus, "max_episode_steps"_a = defaults.max_episode_steps,
          "script"_a = nb::none(), "obs_type"_a = "state", "grey_width"_a = defaults.grey_width,
          "grey_height"_a = defaults.grey_height, "frame_stack"_a = defaults.frame_stack,
          "ceiling"_a = defaults.ceiling)
      .def(
          "reset",
          [](env::Env& e, std::optional<std::uint64_t> seed) {
            return observation_array(seed ? e.reset(*seed) : e.reset());
          },
          "seed"_a = nb::none())
      .def(
          "step",
          [](env::Env& e, int action) {
            const env::step_result r = e.step(action);
            return nb::make_tuple(observation_array(r.obs), r.reward, r.terminated, r.truncated);
          },
          "action"_a)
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
      .def(nb::init<int, int, bool, std::int64_t, const std::optional<nb::iterable>&,
                    const std::string&, int, int, int, bool, const std::string&>(),
           "num_envs"_a, "threads"_a = 1, "bonus"_a = defaults.bonus,
           "max_episode_steps"_a = defaults.max_episode_steps, "script"_a = nb::none(),
           "obs_type"_a = "state", "grey_width"_a = defaults.grey_width,
           "grey_height"_a = defaults.grey_height, "frame_stack"_a = defaults.frame_stack,
           "ceiling"_a = defaults.ceiling, "autoreset"_a = "next_step")
      .def("reset", &py_batch::reset, "seed"_a = nb::none(),
           nb::sig("def reset(self, seed: int | None = None) -> "
                   "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]"))
      .def("reset_each", &py_batch::reset_each, "seeds"_a,
           nb::sig("def reset_each(self, seeds: collections.abc.Sequence[int]) -> "
                   "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]"))
      .def("step", &py_batch::step, "actions"_a.noconvert(),
           nb::sig("def step(self, actions: numpy.typing.NDArray[numpy.integer] | "
                   "numpy.typing.NDArray[numpy.bool_]) -> "
                   "tuple[numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8], "
                   "numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.bool_], "
                   "numpy.typing.NDArray[numpy.bool_], numpy.typing.NDArray[numpy.float32] | "
                   "numpy.typing.NDArray[numpy.uint8] | None]"))
      .def("step_into", &py_batch::step_into, "actions"_a.noconvert(), "observations"_a.noconvert(),
           "rewards"_a.noconvert(), "terminated"_a.noconvert(), "truncated"_a.noconvert(),
           "final_observations"_a.noconvert() = nb::none())
      .def_prop_ro("size", &py_batch::size)
      .def_prop_ro("threads", &py_batch::threads)
      .def("ended", &py_batch::ended, "index"_a)
      .def("scores_and_ticks", &py_batch::scores_and_ticks,
           nb::sig("def scores_and_ticks(self) -> tuple[numpy.typing.NDArray[numpy.float64], "
                   "numpy.typing.NDArray[numpy.int64]]"))
      .def("state", &py_batch::state, "index"_a)
      .def("final_state", &py_batch::final_state, "index"_a)
      .def("reset_one", &py_batch::reset_one, "index"_a, "seed"_a = nb::none(),
           nb::sig("def reset_one(self, index: int, seed: int | None = None) -> "
                   "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]"))
      .def("ticks", &py_batch::ticks, "index"_a)
      .def("score", &py_batch::score, "index"_a,
           nb::sig("def score(self, index: int) -> int | float"));

  m.def(
      "par",
      [](std::uint64_t seed, std::int64_t max_episode_steps, bool bonus,
         const std::optional<nb::iterable>& script, const std::optional<py_state>& start) {
        env::config c;
        c.bonus = bonus;
        if (script) c.script = script_values(*script);
        env::par_result r;
        {
          nb::gil_scoped_release unlocked;  // minutes for long limits: other threads go on
          r = start ? env::par(c, seed, start->value, max_episode_steps)
                    : env::par(c, seed, max_episode_steps);
        }
        fresh_array<std::uint8_t, 1> actions({r.actions.size()});
        std::memcpy(actions.data(), r.actions.data(), r.actions.size());
        return nb::make_tuple(r.ticks, r.score, actions.release(), r.over, r.reached_limit,
                              r.exact);
      },
      "seed"_a, "max_episode_steps"_a, "bonus"_a = true, "script"_a = nb::none(),
      "state"_a = nb::none(),
      "Par: (ticks, score, actions, over, reached_limit, exact) of the best game found");
}
