/*
 * Wraps the game's world as a Python object that cannot be changed, and the rules as functions
 * that take a world and return a new one. Properties build their numbers and tuples from the C++
 * value on each read, while str, repr, hash and pickling go through the text of main::to_text.
 * Text comes back in through read_state, which refuses worlds that env::check_world rejects. The
 * random sources are state outside any State: seed, make_predictive and remove_predictive set them
 * for the draws that follow. Everything here runs with the interpreter lock held.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrays.hpp"
#include "env/env.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "game/random.hpp"
#include "game/reader.hpp"
#include "state.hpp"
#include "values.hpp"
#include "view/view.hpp"

namespace gapbird::binding {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A missing point becomes None, so Python can tell it from a point at (0, 0).
nb::object point_or_none(const std::optional<Point>& p) {
  if (!p) return nb::none();
  return nb::make_tuple(to_python(p->x), to_python(p->y));
}

// Gives (image label, time, position or None, name of next). The following ability goes in by name
// only, so the tuple does not nest.
nb::tuple ability_tuple(const main::struct_ability& a) {
  return nb::make_tuple(std::string(a.image.label()), to_python(a.time), point_or_none(a.pos),
                        std::string(a.next.name()));
}

// Collected in a list because tuples cannot grow, then frozen so that a caller cannot alter what a
// property returned. An empty vector gives ().
nb::tuple abilities_tuple(const std::vector<main::struct_ability>& list) {
  nb::list out;
  for (const main::struct_ability& a : list) out.append(ability_tuple(a));
  return nb::tuple(out);
}

}  // namespace

void bind_model(nb::module_& m) {
  // No constructor is bound: Python gets a State only from functions that return one, which is why
  // pickling needs its own __reduce__ below.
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
                     // A pair of tuples, visible first and active second; callers tell them apart
                     // by position alone.
                     return nb::make_tuple(abilities_tuple(s.value.abilities.visible),
                                           abilities_tuple(s.value.abilities.active));
                   })
      .def("__str__", [](const py_state& s) { return main::to_text(s.value); })
      .def("__repr__",
           [](const py_state& s) { return "gapbird.State(" + main::to_text(s.value) + ")"; })
      .def("__eq__",
           [](const py_state& a, nb::handle b) {
             // The type is tested first because nb::cast throws on a foreign object; with the
             // test, comparing a State with, say, 3 is simply False.
             return nb::isinstance<py_state>(b) && a.value == nb::cast<const py_state&>(b).value;
           })
      .def("__hash__",
           [](const py_state& s) { return nb::hash(nb::str(main::to_text(s.value).c_str())); })
      .def("__reduce__", [](nb::handle self) {
        // Pickle stores a function and its arguments: loading calls gapbird._state_from_text with
        // the printed form. That name must stay importable from the package, or older pickles stop
        // loading.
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
        // A refused world is raised as StateReadError, the same type module.cpp gives
        // main::read_error, so callers catch one exception for unreadable text and for unplayable
        // worlds.
        try {
          env::check_world(world, "read_state");
        } catch (const std::exception& e) {
          const std::string message = e.what();
          PyErr_SetString(nb::module_::import_("gapbird._gapbird").attr("StateReadError").ptr(),
                          message.c_str());
          // python_error takes over the error already set in the interpreter, so PyErr_SetString
          // has to come first.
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
  // The iterable is read to values before the source is switched, so an error raised while reading
  // it leaves the current source in place.
  m.def(
      "make_predictive",
      [](const nb::iterable& values) { random::make_predictive(script_values(values)); },
      "values"_a, "Scripted random draws (as gapbird-sim --script)");
  m.def(
      "remove_predictive", [] { random::remove_predictive(); }, "Back to the normal sources");
}

}  // namespace gapbird::binding
