/*
 * Lets Python drive many games at once through one env::Batch. A call checks its arguments while
 * it still holds the interpreter lock, then runs the games inside `unlocked`, and only afterwards
 * builds Python objects from the results. Calls that reach the games pass lock_ along, and nothing
 * in their lambdas may touch a Python object. The results go into a call_arrays made for that one
 * call, or, in step_into, straight into the caller's buffers. Each reset also records in
 * last_starts_ how a game was started, so that list has to change together with the games.
 */
#include "batch.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <limits>
#include <utility>

#include "game/printer.hpp"
#include "par.hpp"
#include "settings.hpp"
#include "values.hpp"

namespace gapbird::binding {

using namespace nb::literals;

namespace {

// The arrays one call fills: the observations of the batch's kind, and for
// a step the rewards and the two end flags.
struct call_arrays {
  // Every array is sized for the whole batch, even when a call restarts only a few games, because
  // results are placed by game number.
  explicit call_arrays(const env::Batch& b)
      : n(std::size_t(b.size())),
        observations_(b.settings().game, n),
        rewards({n}),
        terminated({n}),
        truncated({n}) {
    // Only same-step autoreset has a second set of observations. In other modes finals_ stays
    // empty, its spans in out() stay unset, and final_observations() gives None.
    if (b.settings().autoreset_mode == env::autoreset::same_step) {
      finals_.emplace(b.settings().game, n);
    }
  }
  // The result holds views, not memory, so it can be built as often as needed, but only until one
  // of the arrays is released. Both kinds of observation are passed on, and the span of the unused
  // kind is empty.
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

  // Has to stay the first member: members are initialised in the order of declaration, and the
  // arrays below take their size from it.
  std::size_t n;
  observation_array_of observations_;
  std::optional<observation_array_of> finals_;
  fresh_array<double, 1> rewards;
  fresh_array<std::uint8_t, 1> terminated;
  fresh_array<std::uint8_t, 1> truncated;
};

}  // namespace

py_batch::py_batch(nb::handle num_envs, nb::handle threads, const std::string& autoreset,
                   const nb::kwargs& settings) {
  env::batch_config c;
  // The counts arrive as plain Python handles and are converted here, each with its own upper
  // limit, before any game or thread exists.
  c.num_envs = count_of("num_envs", num_envs, std::numeric_limits<int>::max());
  c.threads = count_of("threads", threads, max_threads);
  c.autoreset_mode = autoreset_of(autoreset);
  c.game = config_of(settings);
  // Starting threads and making many games takes a while: other threads go on.
  unlocked("Batch", std::to_string(c.num_envs) + " games", [&] {
    // No lock_ is passed here, as no other caller can reach the object before its constructor
    // returns. last_starts_ gets one entry per game, and the methods below index it by game number
    // without checking again.
    batch_ = std::make_unique<env::Batch>(c);
    last_starts_.resize(std::size_t(c.num_envs));
  });
  observations_shape_ = observation_shape(c.game);
  // Puts the number of games in front: 8 games observed as (4, 84, 84) give (8, 4, 84, 84).
  observations_shape_.insert(observations_shape_.begin(), std::size_t(c.num_envs));
}

nb::object py_batch::reset(std::optional<std::uint64_t> seed) {
  call_arrays a(*batch_);
  unlocked("reset", lock_, [&] {
    if (seed) {
      batch_->reset(*seed, a.out());
      // One seed serves the whole batch by counting up: seed 7 with three games is recorded as 7,
      // 8 and 9. The sum is unsigned 64-bit, so it wraps to 0 after the largest value.
      for (std::size_t i = 0; i < a.n; ++i) last_starts_[i] = *seed + i;
    } else {
      batch_->reset(a.out());
      // The empty alternative records that a game was started without a seed of the caller's.
      for (game_start& s : last_starts_) s = std::monostate{};
    }
  });
  return a.observations();
}

nb::object py_batch::reset_each(const std::vector<std::uint64_t>& seeds) {
  // Checked before any game is touched, so a list of the wrong length leaves the whole batch as it
  // was.
  if (seeds.size() != std::size_t(batch_->size())) {
    refuse_value("expected " + std::to_string(batch_->size()) + " seeds, given " +
                 std::to_string(seeds.size()));
  }
  call_arrays a(*batch_);
  unlocked("reset", lock_, [&] {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      // Each game is restarted alone, yet gets the views of the full arrays along with its number
      // i.
      batch_->reset_one(int(i), seeds[i], a.out());
      last_starts_[i] = seeds[i];
    }
  });
  return a.observations();
}

// Steps every game once and returns new arrays: observations, rewards, the two end flags, final
// observations or None, and the finished episodes or None. Scores and final worlds are collected
// in the same locked section as the step, so that no other call on this batch can come between
// them.
nb::tuple py_batch::step(nb::handle given_actions, bool final_states) {
  const input_array actions = actions_array(given_actions, "actions");
  call_arrays a(*batch_);
  std::vector<std::uint8_t> checked;
  // One axis with one action per game, so an array of shape (n, 1) is refused.
  const std::size_t shape[] = {a.n};
  // Runs before the step, so one bad action stops the call while no game has moved yet.
  checked_actions(actions, shape, "actions", checked);
  std::vector<std::string> texts;
  bool any_ended = false;
  // These three start out as zeros and keep them for games that did not end, so a reader has to
  // consult the end flags to tell a score of 0 from no score.
  fresh_array<double, 1> scores({a.n});
  fresh_array<std::int64_t, 1> ticks({a.n});
  fresh_array<std::int64_t, 1> steps({a.n});
  unlocked("step", lock_, [&] {
    batch_->step(checked, a.out());
    for (std::size_t i = 0; i < a.n; ++i) {
      if (!a.terminated.data()[i] && !a.truncated.data()[i]) continue;
      any_ended = true;
      scores.data()[i] = batch_->final_score(int(i)).to_double();
      ticks.data()[i] = batch_->final_ticks(int(i));
      steps.data()[i] = batch_->final_steps(int(i));
      // The list grows to full size at the first ended game, and later resizes change nothing. The
      // worlds are written as C++ strings here, since making Python strings needs the interpreter
      // lock.
      if (final_states) {
        texts.resize(a.n);
        texts[i] = main::to_text(batch_->final_state(int(i)));
      }
    }
  });
  nb::object episodes = nb::none();
  // When no game ended, episodes stays None and the three arrays are simply freed with this call.
  if (any_ended) {
    nb::object worlds = nb::none();
    if (final_states) {
      nb::list w;
      for (std::size_t i = 0; i < a.n; ++i) {
        // Reads the flags through data(), so this loop has to come before the release of
        // terminated and truncated, which sets their pointers to null. If only the second of three
        // games ended, the list is None, text, None.
        const bool ended = a.terminated.data()[i] || a.truncated.data()[i];
        w.append(ended ? nb::object(nb::str(texts[i].c_str())) : nb::none());
      }
      worlds = w;
    }
    episodes = nb::make_tuple(scores.release(), ticks.release(), steps.release(), worlds);
  }
  nb::object finals = a.final_observations();
  // The flags were written as bytes of 0 or 1, and release<bool> relabels the same memory as NumPy
  // bools without copying it.
  return nb::make_tuple(a.observations(), a.rewards.release(), a.terminated.release<bool>(),
                        a.truncated.release<bool>(), finals, episodes);
}

// Does the work of step without allocating result arrays. Every buffer and action is checked
// before the games move, so a refusal leaves both the batch and the caller's arrays unchanged.
// Nothing is returned, so finished episodes have to be read afterwards, for example through
// scores_and_ticks.
void py_batch::step_into(nb::handle given_actions, const any_array& observations,
                         const any_array& rewards, const any_array& terminated,
                         const any_array& truncated,
                         const std::optional<any_array>& final_observations) {
  const std::size_t n = std::size_t(batch_->size());
  const bool states = batch_->settings().game.obs_type == env::obs_kind::state;
  env::outputs o;
  // Counted in items, not bytes, over all games together. The buffers may have any shape with that
  // many items.
  const std::size_t length = n * batch_->observation_length();
  if (states) {
    o.states = output_buffer<float>(observations, "observations", length, "float32");
  } else {
    o.pixels = output_buffer<std::uint8_t>(observations, "observations", length, "uint8");
  }
  if (batch_->settings().autoreset_mode == env::autoreset::same_step) {
    // The argument may be left out in general, but this mode has to write somewhere. In the other
    // modes an array given here is ignored.
    if (!final_observations) {
      refuse_value("final_observations: expected an array under same-step autoreset");
    }
    if (states) {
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
  unlocked("step", lock_, [&] { batch_->step(checked, o); });
}

// Restarts the chosen games from seeds, from states, or from neither, and returns one observation
// row for each index, in the order given. All arguments are checked and all states read before the
// first game is restarted.
nb::object py_batch::reset_games(const std::vector<int>& indices,
                                 const std::optional<std::vector<std::uint64_t>>& seeds,
                                 const std::optional<nb::sequence>& states) {
  for (const int i : indices) index(i);
  if (seeds && states) refuse_value("reset: give seeds or states, not both");
  // With neither seeds nor states the count is taken from the indices themselves, so the
  // comparison below cannot fail and the starts keep their default value.
  const std::size_t given = seeds ? seeds->size() : states ? nb::len(*states) : indices.size();
  if (given != indices.size()) {
    refuse_value("reset: expected " + std::to_string(indices.size()) + " " +
                 (seeds ? "seeds" : "states") + ", one a game reset, given " +
                 std::to_string(given));
  }
  std::vector<game_start> starts =
      states ? starts_of(*states, batch_->settings().game) : std::vector<game_start>(given);
  if (seeds) {
    for (std::size_t j = 0; j < given; ++j) starts[j] = (*seeds)[j];
  }
  call_arrays a(*batch_);
  unlocked("reset", lock_, [&] {
    // An index that appears twice restarts its game twice, and the later start is the one that
    // stays recorded.
    for (std::size_t j = 0; j < indices.size(); ++j) {
      start_game(*batch_, indices[j], starts[j], a.out());
      last_starts_[std::size_t(indices[j])] = starts[j];
    }
  });
  nb::object all = a.observations();
  nb::list rows;
  for (const int i : indices) rows.append(i);
  // Indexing with an array copies out just the wanted rows: indices 5 and 2 give two rows, game 5
  // first. The explicit int64 matters for an empty list, which NumPy would otherwise make a float
  // array, and that cannot be used as an index.
  return all.attr("__getitem__")(nb::module_::import_("numpy").attr("asarray")(rows, "int64"));
}

// Holds lock_ only long enough to take a snapshot of each chosen game. The labels are then worked
// out from those copies, so steps made in the meantime do not affect them, and the batch stays
// usable during a long search.
nb::object py_batch::par_actions(const std::vector<int>& indices, nb::handle threads,
                                 std::int64_t horizon, bool losses) {
  for (const int i : indices) index(i);
  const int t = count_of("threads", threads, max_threads);
  std::vector<env::Env::snapshot> worlds(indices.size());
  unlocked("par_actions", lock_, [&] {
    for (std::size_t j = 0; j < indices.size(); ++j) worlds[j] = batch_->env(indices[j]).save();
  });
  return labels_of(batch_->settings().game, worlds, t, horizon, losses);
}

void py_batch::load(int i, const std::string& text) {
  const int k = index(i);
  // The text is read before lock_ is involved, so text that cannot be read raises its error with
  // the game unchanged.
  const env::Env::snapshot saved = snapshot_reader(batch_->settings().game)(text);
  unlocked("load", lock_, [&] { batch_->load_one(k, saved); });
}

nb::object py_batch::observations() {
  call_arrays a(*batch_);
  unlocked("observations", lock_, [&] { batch_->observe(a.out()); });
  return a.observations();
}

std::string py_batch::save(int i) {
  const int k = index(i);
  // Only the C++ string is made inside. Its conversion to a Python string follows after the
  // return, when the interpreter lock is held again.
  return unlocked("save", lock_, [&] { return batch_->env(k).save_text(); });
}

nb::tuple py_batch::scores_and_ticks() {
  const std::size_t n = std::size_t(batch_->size());
  fresh_array<double, 1> scores({n});
  fresh_array<std::int64_t, 1> ticks({n});
  unlocked("scores_and_ticks", lock_, [&] {
    for (std::size_t i = 0; i < n; ++i) {
      // Every score becomes a double so that all fit in one array, unlike score(), which converts
      // a single value through to_python.
      scores.data()[i] = batch_->final_score(int(i)).to_double();
      ticks.data()[i] = batch_->final_ticks(int(i));
    }
  });
  return nb::make_tuple(scores.release(), ticks.release());
}

bool py_batch::ended(int i) {
  const int k = index(i);
  return unlocked("ended", lock_, [&] { return batch_->ended(k); });
}

// Asks the game itself for its present world, while final_state below asks the batch for the world
// it kept.
py_state py_batch::state(int i) {
  const int k = index(i);
  return unlocked("state", lock_, [&] { return py_state{batch_->env(k).state()}; });
}

py_state py_batch::final_state(int i) {
  const int k = index(i);
  return unlocked("final_state", lock_, [&] { return py_state{batch_->final_state(k)}; });
}

std::int64_t py_batch::ticks(int i) {
  const int k = index(i);
  return unlocked("ticks", lock_, [&] { return batch_->env(k).ticks(); });
}

nb::object py_batch::score(int i) {
  const int k = index(i);
  // The score is fetched inside and converted outside, because to_python makes a Python object and
  // so needs the interpreter lock.
  return to_python(unlocked("score", lock_, [&] { return batch_->env(k).state().score; }));
}

// Unlike a Python index, a negative number does not count from the end: with 4 games, -1 and 4 are
// both refused with "expected 0 to 3". Methods call this before entering `unlocked`, so the code
// inside can use the number as it is.
int py_batch::index(int i) const {
  if (i < 0 || i >= batch_->size()) {
    refuse_index("game " + std::to_string(i) + ": expected 0 to " +
                 std::to_string(batch_->size() - 1));
  }
  return i;
}

void bind_batch(nb::module_& m) {
  // The nb::sig texts are written by hand, so a change to a method's arguments has to be repeated
  // there. The one for par_actions spells out a horizon of 150, while the real default comes from
  // env::teacher_options. The noconvert marks on step_into make nanobind pass the caller's own
  // arrays, since results written into a converted copy would be lost.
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
      .def(
          "xla_id", &py_batch::xla_id, "wait_for_jitted"_a,
          nb::sig("def xla_id(self, wait_for_jitted: collections.abc.Callable[[], object]) -> int"),
          "This batch's id for the XLA handle (gapbird.jax), enrolled at the first call; every "
          "Python call then first calls wait_for_jitted (the handle's jitted work in flight done)")
      .def("close", &py_batch::close,
           "The XLA handle's calls fail from here on (after its work in flight), and xla_id too")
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
}

}  // namespace gapbird::binding
