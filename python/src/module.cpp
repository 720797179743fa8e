// _gapbird: the Python face of the same C++ libraries the game, the tools and
// the tests use. The package gapbird (python/gapbird) builds its Gymnasium
// environments on it; nothing here is a second copy of a rule.
//
// One file a concern: values.hpp (Python's values as the game's), calls.hpp
// (what every call does around its C++ work), arrays.hpp (arrays and their
// checks), settings.hpp (settings and the exported contract), model.cpp (State
// and the rules), starts.hpp (where a game starts: seeds, snapshots, worlds),
// single_env.hpp, batch.hpp (and batch_xla.cpp), par.hpp (par and the pilot),
// xla.hpp (the XLA handlers).
#include <nanobind/nanobind.h>

#include "arrays.hpp"
#include "batch.hpp"
#include "env/settings.hpp"
#include "game/error.hpp"
#include "game/reader.hpp"
#include "par.hpp"
#include "platform/imagekit/error.hpp"
#include "settings.hpp"
#include "single_env.hpp"
#include "state.hpp"
#include "xla.hpp"

namespace nb = nanobind;
using namespace gapbird;

NB_MODULE(_gapbird, m) {
  m.doc() = "Gapbird's game model, frames, Env and Batch (the C++ libraries, bound)";

  nb::exception<gapbird::error>(m, "GameError", PyExc_RuntimeError);
  xla::bind(m);
  nb::exception<imagekit::error>(m, "ImageError", PyExc_RuntimeError);
  nb::exception<main::read_error>(m, "StateReadError", PyExc_ValueError);
  nb::exception<env::setting_error>(m, "SettingError", PyExc_ValueError);

  binding::bind_contract(m);
  binding::bind_model(m);
  binding::bind_single_env(m);
  binding::bind_batch(m);
  binding::bind_par(m);
  binding::bind_arrays(m);
}
