// _gapbird: the Python face of the same C++ libraries the game, the tools and
// the tests use. The package gapbird (python/gapbird) builds its Gymnasium
// environments on it; nothing here is a second copy of a rule.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "env/batch.hpp"
#include "env/env.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "game/random.hpp"
#include "game/reader.hpp"
#include "platform/imagekit/render.hpp"
#include "platform/worldloop/window.hpp"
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

std::vector<Number> numbers(const nb::iterable& values) {
  std::vector<Number> out;
  for (nb::handle v : values) out.push_back(from_python(v));
  return out;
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

// ---- the game window ---------------------------------------------------------------

class window {
 public:
  void open() {
    if (open_) return;
    screen_.open("World", worldloop::frame_size{env::frame_width, env::frame_height});
    open_ = true;
  }
  // Shows the frame of a state; false once the player has closed the window.
  bool show(const main::struct_state& s) {
    open();
    const imagekit::image frame = main::draw_frame(s);
    screen_.show(worldloop::frame_size{env::frame_width, env::frame_height},
                 [&](const worldloop::canvas& c) {
                   imagekit::render(frame, c.pixels, c.width, c.height, c.stride_bytes);
                 });
    for (;;) {
      const std::optional<worldloop::event> e = screen_.wait_until(screen_.now());
      if (!e) return true;
      if (e->what == worldloop::event::kind::window_closed) {
        close();
        return false;
      }
    }
  }
  void close() {
    if (open_) screen_.close();
    open_ = false;
  }
  bool is_open() const { return open_; }

 private:
  worldloop::sdl_screen screen_;
  bool open_ = false;
};

env::obs_kind obs_kind_of(const std::string& name) {
  if (name == "state") return env::obs_kind::state;
  if (name == "pixels") return env::obs_kind::pixels;
  if (name == "rgb") return env::obs_kind::rgb;
  throw nb::value_error(
      ("obs_type: expected \"state\", \"pixels\" or \"rgb\", given \"" + name + "\"").c_str());
}

env::config game_config(bool bonus, std::int64_t tick_limit,
                        const std::optional<nb::iterable>& script, int small_width,
                        int small_height) {
  env::config c;
  c.bonus = bonus;
  c.tick_limit = tick_limit;
  if (script) c.script = numbers(*script);
  c.small_width = small_width;
  c.small_height = small_height;
  return c;
}

// The observation of an env in its kind, as a new array.
nb::object observation_of(const env::Env& e, env::obs_kind kind) {
  switch (kind) {
    case env::obs_kind::state:
      return nb::cast(observation_array(e.observe()));
    case env::obs_kind::pixels: {
      fresh_array<std::uint8_t, 2> a(std::array<std::size_t, 2>{
          std::size_t(e.settings().small_height), std::size_t(e.settings().small_width)});
      e.render_small(a.span());
      return nb::cast(a.release());
    }
    case env::obs_kind::rgb:
      return nb::cast(rgb_frame(e.state()));
  }
  return nb::none();
}

// ---- a batch, with the arrays of one call ---------------------------------------------

class py_batch {
 public:
  py_batch(int num_envs, int threads, const std::string& obs_type, bool bonus,
           std::int64_t tick_limit, const std::optional<nb::iterable>& script, int small_width,
           int small_height) {
    env::batch_config c;
    c.num_envs = num_envs;
    c.threads = threads;
    c.observations = obs_kind_of(obs_type);
    c.game = game_config(bonus, tick_limit, script, small_width, small_height);
    batch_ = std::make_unique<env::Batch>(c);
  }

  nb::object reset(std::optional<std::uint64_t> seed) {
    arrays a(*batch_);
    {
      nb::gil_scoped_release unlocked;
      if (seed) {
        batch_->reset(*seed, a.out());
      } else {
        batch_->reset(a.out());
      }
    }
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
    {
      nb::gil_scoped_release unlocked;
      for (std::size_t i = 0; i < seeds.size(); ++i) batch_->reset_one(int(i), seeds[i], a.out());
    }
    return a.observations();
  }

  // (observations, rewards, terminated, truncated), new arrays filled by the
  // games without the interpreter lock.
  nb::tuple step(
      nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> actions) {
    if (actions.shape(0) != std::size_t(batch_->size())) {
      throw nb::value_error(("expected " + std::to_string(batch_->size()) + " actions, given " +
                             std::to_string(actions.shape(0)))
                                .c_str());
    }
    arrays a(*batch_);
    {
      nb::gil_scoped_release unlocked;
      batch_->step(std::span<const std::uint8_t>(actions.data(), actions.shape(0)), a.out());
    }
    return nb::make_tuple(a.observations(), a.rewards.release(), a.terminated.release<bool>(),
                          a.truncated.release<bool>());
  }

  // Every game's score (as a float) and tick count, for the ones that ended.
  nb::tuple scores_and_ticks() const {
    const std::size_t n = std::size_t(batch_->size());
    fresh_array<double, 1> scores({n});
    fresh_array<std::int64_t, 1> ticks({n});
    for (std::size_t i = 0; i < n; ++i) {
      scores.data()[i] = batch_->env(int(i)).state().score.to_double();
      ticks.data()[i] = batch_->env(int(i)).ticks();
    }
    return nb::make_tuple(scores.release(), ticks.release());
  }

  // The same step, written into arrays of the caller's (slices of a rollout's
  // arrays, say): no array is made.
  void step_into(
      nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> actions,
      nb::ndarray<nb::c_contig, nb::device::cpu> observations,
      nb::ndarray<float, nb::ndim<1>, nb::c_contig, nb::device::cpu> rewards,
      nb::ndarray<bool, nb::ndim<1>, nb::c_contig, nb::device::cpu> terminated,
      nb::ndarray<bool, nb::ndim<1>, nb::c_contig, nb::device::cpu> truncated) {
    const std::size_t n = std::size_t(batch_->size());
    if (actions.shape(0) != n || rewards.shape(0) != n || terminated.shape(0) != n ||
        truncated.shape(0) != n) {
      throw nb::value_error(("expected arrays of " + std::to_string(n) + " values").c_str());
    }
    env::outputs o;
    const std::size_t length = n * batch_->observation_length();
    if (batch_->settings().observations == env::obs_kind::state) {
      if (observations.dtype() != nb::dtype<float>() || observations.size() != length) {
        throw nb::value_error("observations: expected a float32 array of one observation a game");
      }
      o.states = std::span<float>(static_cast<float*>(observations.data()), length);
    } else {
      if (observations.dtype() != nb::dtype<std::uint8_t>() || observations.size() != length) {
        throw nb::value_error("observations: expected a uint8 array of one frame a game");
      }
      o.pixels = std::span<std::uint8_t>(static_cast<std::uint8_t*>(observations.data()), length);
    }
    o.rewards = std::span<float>(rewards.data(), n);
    o.terminated = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(terminated.data()), n);
    o.truncated = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(truncated.data()), n);
    nb::gil_scoped_release unlocked;
    batch_->step(std::span<const std::uint8_t>(actions.data(), n), o);
  }

  int size() const { return batch_->size(); }
  int threads() const { return batch_->threads(); }
  bool ended(int i) const { return batch_->ended(i); }
  py_state state(int i) const { return py_state{batch_->env(i).state()}; }
  std::int64_t ticks(int i) const { return batch_->env(i).ticks(); }
  nb::object score(int i) const { return to_python(batch_->env(i).state().score); }

 private:
  // The arrays one call fills: the observations of the batch's kind, and for
  // a step the rewards and the two end flags.
  struct arrays {
    explicit arrays(const env::Batch& b)
        : n(std::size_t(b.size())), rewards({n}), terminated({n}), truncated({n}) {
      const env::config& g = b.settings().game;
      switch (b.settings().observations) {
        case env::obs_kind::state:
          state_obs = std::make_unique<fresh_array<float, 2>>(
              std::array<std::size_t, 2>{n, env::observation_size});
          break;
        case env::obs_kind::pixels:
          pixel_obs = std::make_unique<fresh_array<std::uint8_t, 3>>(std::array<std::size_t, 3>{
              n, std::size_t(g.small_height), std::size_t(g.small_width)});
          break;
        case env::obs_kind::rgb:
          rgb_obs = std::make_unique<fresh_array<std::uint8_t, 4>>(std::array<std::size_t, 4>{
              n, std::size_t(env::frame_height), std::size_t(env::frame_width), 3});
          break;
      }
    }
    env::outputs out() {
      env::outputs o;
      if (state_obs) o.states = state_obs->span();
      if (pixel_obs) o.pixels = pixel_obs->span();
      if (rgb_obs) o.pixels = rgb_obs->span();
      o.rewards = rewards.span();
      o.terminated = terminated.span();
      o.truncated = truncated.span();
      return o;
    }
    nb::object observations() {
      if (state_obs) return nb::cast(state_obs->release());
      if (pixel_obs) return nb::cast(pixel_obs->release());
      return nb::cast(rgb_obs->release());
    }

    std::size_t n;
    std::unique_ptr<fresh_array<float, 2>> state_obs;
    std::unique_ptr<fresh_array<std::uint8_t, 3>> pixel_obs;
    std::unique_ptr<fresh_array<std::uint8_t, 4>> rgb_obs;
    fresh_array<float, 1> rewards;
    fresh_array<std::uint8_t, 1> terminated;
    fresh_array<std::uint8_t, 1> truncated;
  };

  std::unique_ptr<env::Batch> batch_;
};

}  // namespace

NB_MODULE(_gapbird, m) {
  m.doc() = "Gapbird's game model, frames, Env and Batch (the C++ libraries, bound)";

  nb::exception<gapbird::error>(m, "GameError", PyExc_RuntimeError);
  nb::exception<imagekit::error>(m, "ImageError", PyExc_RuntimeError);
  nb::exception<main::read_error>(m, "StateReadError", PyExc_ValueError);
  nb::exception<worldloop::window_error>(m, "WindowError", PyExc_RuntimeError);

  m.attr("OBSERVATION_SIZE") = env::observation_size;
  m.attr("FRAME_WIDTH") = env::frame_width;
  m.attr("FRAME_HEIGHT") = env::frame_height;
  m.attr("FPS") = constants::fps.to_double();

  nb::class_<py_state>(m, "State", "A world: immutable; str() is its printed form")
      .def_prop_ro("bird",
                   [](const py_state& s) {
                     return nb::make_tuple(to_python(s.value.bird.y), to_python(s.value.bird.v_y));
                   })
      .def_prop_ro("pipes",
                   [](const py_state& s) {
                     nb::list out;
                     for (const main::struct_pipe& p : s.value.pipes) {
                       out.append(nb::make_tuple(to_python(p.gap_y), to_python(p.x)));
                     }
                     return nb::tuple(out);
                   })
      .def_prop_ro("score", [](const py_state& s) { return to_python(s.value.score); })
      .def_prop_ro("variables",
                   [](const py_state& s) {
                     const main::struct_variables& v = s.value.variables;
                     return nb::make_tuple(to_python(v.gravity), to_python(v.momentum),
                                           to_python(v.scroll_speed));
                   })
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
      [](const nb::iterable& values) { random::make_predictive(numbers(values)); }, "values"_a,
      "Scripted random draws (as gapbird-sim --script)");
  m.def(
      "remove_predictive", [] { random::remove_predictive(); }, "Back to the normal sources");

  nb::class_<env::Env>(m, "Env", "One game as an environment (C++ gapbird::env::Env)")
      .def(
          "__init__",
          [](env::Env* self, bool bonus, std::int64_t tick_limit,
             const std::optional<nb::iterable>& script, int small_width, int small_height) {
            new (self) env::Env(game_config(bonus, tick_limit, script, small_width, small_height));
          },
          "bonus"_a = true, "tick_limit"_a = 100000, "script"_a = nb::none(), "small_width"_a = 84,
          "small_height"_a = 84)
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
          "observe",
          [](const env::Env& e, const std::string& kind) {
            return observation_of(e, obs_kind_of(kind));
          },
          "kind"_a = "state")
      .def("render_rgb", [](const env::Env& e) { return rgb_frame(e.state()); })
      .def_prop_ro("state", [](const env::Env& e) { return py_state{e.state()}; })
      .def(
          "set_state", [](env::Env& e, const py_state& s) { e.set_state(s.value); }, "state"_a)
      .def(
          "set_state_text", [](env::Env& e, std::string_view t) { e.set_state(t); }, "text"_a)
      .def("save_text", &env::Env::save_text)
      .def(
          "restore_text", [](env::Env& e, std::string_view t) { e.restore_text(t); }, "text"_a)
      .def_prop_ro("ticks", &env::Env::ticks)
      .def_prop_ro("terminated", &env::Env::terminated)
      .def_prop_ro("truncated", &env::Env::truncated)
      .def_prop_ro("score", [](const env::Env& e) { return to_python(e.state().score); });

  nb::class_<py_batch>(m, "Batch", "N games stepped together on threads (C++ gapbird::env::Batch)")
      .def(nb::init<int, int, const std::string&, bool, std::int64_t,
                    const std::optional<nb::iterable>&, int, int>(),
           "num_envs"_a, "threads"_a = 1, "obs_type"_a = "state", "bonus"_a = true,
           "tick_limit"_a = 100000, "script"_a = nb::none(), "small_width"_a = 84,
           "small_height"_a = 84)
      .def("reset", &py_batch::reset, "seed"_a = nb::none())
      .def("reset_each", &py_batch::reset_each, "seeds"_a)
      .def("step", &py_batch::step, "actions"_a)
      .def("step_into", &py_batch::step_into, "actions"_a, "observations"_a, "rewards"_a,
           "terminated"_a, "truncated"_a)
      .def_prop_ro("size", &py_batch::size)
      .def_prop_ro("threads", &py_batch::threads)
      .def("ended", &py_batch::ended, "index"_a)
      .def("scores_and_ticks", &py_batch::scores_and_ticks)
      .def("state", &py_batch::state, "index"_a)
      .def("ticks", &py_batch::ticks, "index"_a)
      .def("score", &py_batch::score, "index"_a);

  nb::class_<window>(m, "Window", "The game's window, titled \"World\" (WorldLoop's SDL window)")
      .def(nb::init<>())
      .def("open", &window::open)
      .def(
          "show", [](window& w, const py_state& s) { return w.show(s.value); }, "state"_a)
      .def("close", &window::close)
      .def_prop_ro("is_open", &window::is_open);
}
