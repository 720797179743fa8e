// One game as an environment: env::Env, bound.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "arrays.hpp"
#include "env/env.hpp"
#include "game/printer.hpp"
#include "settings.hpp"
#include "single_env.hpp"
#include "state.hpp"
#include "values.hpp"

namespace gapbird::binding {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The observation of an env in its kind, as a new array.
nb::object observation_of(const env::Env& e) {
  // Pixel observations take a separate path, drawn from a copy of the world, so a step by another
  // thread during the drawing cannot change the frame.
  if (e.settings().obs_type == env::obs_kind::rgb) {
    const main::struct_state world = e.state();  // drawn unlocked: see render_rgb
    return nb::cast(rgb_frame(world));
  }
  // The other kinds are written straight into a newly allocated array laid out from the env's
  // settings; release then hands that array to Python, so later steps do not overwrite an
  // observation already returned.
  observation_array_of a(e.settings(), std::nullopt);
  e.write_observation(a.states(), a.pixels());
  return a.release();
}

// What reset and step report of a game besides its observation.
nb::dict step_info(const env::Env& e) {
  nb::dict info;
  // Always a float here, even for a whole score, whereas the score property keeps the int or float
  // kind through to_python.
  info["score"] = e.state().score.to_double();
  info["ticks"] = e.ticks();
  return info;
}

}  // namespace

// Binds the env's methods around two helpers: reset and step return observation_of's array
// together with step_info's dict, and observe gives the array alone without advancing the game.
void bind_single_env(nb::module_& m) {
  nb::class_<env::Env>(m, "Env", "One game as an environment (C++ gapbird::env::Env)")
      .def(
          "__init__",
          [](env::Env* self, const nb::kwargs& settings) {
            // nanobind supplies the raw storage and the constructor builds the Env in place.
            // config_of runs first, so a refused setting raises before any Env exists.
            new (self) env::Env(config_of(settings));
          },
          "settings"_a,
          "A game with these settings (SETTINGS lists them; the rest take their defaults)")
      .def(
          "reset",
          [](env::Env& e, std::optional<std::uint64_t> seed) {
            // A seed of 0 is still a seed, because the test is whether the optional holds a value;
            // only None takes the unseeded reset.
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
            // action_of converts the Python object before step is entered, so an action it refuses
            // leaves the game where it was.
            const env::step_result r = e.step(action_of(action));
            // Read after the step, so score and ticks already include it.
            nb::dict info = step_info(e);
            // Present only on the step that ends the episode, by termination or truncation, so
            // callers must test for the key.
            if (r.terminated || r.truncated) info["final_state"] = main::to_text(e.state());
            // The info and final state were collected before observation_of, which may release the
            // interpreter lock to draw; they therefore describe this step even if another thread
            // moves the env meanwhile.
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
}

}  // namespace gapbird::binding
