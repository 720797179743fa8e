/*
 * Gives Python the planners and the pilot: the best game found for a seed, a game planned with
 * limited sight, action labels for snapshots, a survival chance and actions for state vectors. The
 * searches share one path: settings and arguments are turned into C++ values with the interpreter
 * lock held, the work runs through `unlocked`, and the results become Python objects once the lock
 * is back. They take no call_lock, since each works on values of its own call. The pilot keeps the
 * interpreter lock throughout.
 */
#include "par.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "arrays.hpp"
#include "calls.hpp"
#include "env/par.hpp"
#include "env/pilot.hpp"
#include "env/sight.hpp"
#include "settings.hpp"
#include "starts.hpp"
#include "state.hpp"
#include "values.hpp"

namespace gapbird::binding {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What a long search asks now and then, with the interpreter's lock released:
// every 50 ms it takes the lock and lets the interpreter run its signal
// handlers (Ctrl-C), which only the main thread does; false once one raised.
std::function<bool()> signals_checked() {
  // The deadline sits behind a shared_ptr because std::function copies what it holds: all copies
  // then share one deadline. It also lets the lambda, whose call operator is const, move the time
  // on.
  auto next = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  return [next] {
    const auto now = std::chrono::steady_clock::now();
    // The usual way out, without touching the interpreter lock, so a search can ask often at
    // little cost.
    if (now < *next) return true;
    *next = now + std::chrono::milliseconds(50);
    nb::gil_scoped_acquire locked;
    // When a handler raises, its error stays set in this thread; `unlocked` picks it up once the
    // search ends with env::cancelled. Clearing it here would leave that step with no error to
    // raise.
    return PyErr_CheckSignals() == 0;
  };
}

// The planner behind par, for the records made with it (par's tables).
nb::dict planner_table() {
  // Both structs are default-constructed, so the table follows the planner's defaults. `par`
  // passes no planner options of its own; a caller that began to would make this table wrong for
  // its records.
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
  return d;
}

// More worlds pictured a decision than this is a mistake (each is a plan).
constexpr int max_samples = 1024;

}  // namespace

// Call with the interpreter lock held: the arrays are Python objects, made before `unlocked` lets
// go of the lock and released to Python after it. `worlds` is used by reference during the work
// and must not change meanwhile.
nb::object labels_of(const env::config& game, const std::vector<env::Env::snapshot>& worlds,
                     int threads, std::int64_t horizon, bool losses) {
  env::teacher_options options;
  options.horizon = horizon;
  if (horizon <= 0) refuse_value("par_actions: expected a positive horizon");
  // One action a world and two floats a world: 3 worlds give 3 actions and a (3, 2) array of
  // risks. The work writes straight into this memory, so nothing is copied afterwards.
  fresh_array<std::uint8_t, 1> actions({worlds.size()});
  fresh_array<float, 2> risks({worlds.size(), std::size_t{2}});
  unlocked("par_actions", [&] {
    env::par_actions(
        game, worlds, std::span<std::uint8_t>(actions.data(), worlds.size()), options, threads,
        losses ? std::span<float>(risks.data(), 2 * worlds.size()) : std::span<float>{});
  });
  // Without losses the risks were never handed to the search, which got an empty span, so only the
  // actions are returned, as a bare array and not a tuple of one.
  if (!losses) return nb::cast(actions.release());
  return nb::make_tuple(actions.release(), risks.release());
}

void bind_par(nb::module_& m) {
  // Built once, when the module is imported.
  m.attr("PAR_PLANNER") = planner_table();

  m.def(
      "par",
      [](std::uint64_t seed, const std::optional<py_state>& start, const nb::kwargs& settings) {
        const env::config c = config_of(settings);
        // The settings' limit, which par plays to (checked by the caller).
        const std::int64_t limit = c.max_episode_ticks;
        if (limit <= 0) refuse_value("par: expected a tick limit of 1 or more");
        // Minutes for long limits: other threads go on, and Ctrl-C stops it.
        const env::par_result r = unlocked("par", [&] {
          // The pointer refers to the world inside the `start` argument, which outlives the
          // search; null means that no starting world was given.
          return env::closed_loop_par_stoppable(c, seed, start ? &start->value : nullptr, limit,
                                                signals_checked());
        });
        // The interpreter lock is held again here, as making an array needs. The actions are
        // copied, one byte each, so the array does not depend on `r`, which ends with this call.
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
      "sighted_par",
      [](std::uint64_t seed, const std::string& sees, nb::handle samples,
         const nb::kwargs& settings) {
        const env::config c = config_of(settings);
        const std::int64_t limit = c.max_episode_ticks;
        if (limit <= 0) refuse_value("par: expected a tick limit of 1 or more");
        env::sighted_options options;
        // The text and the count are turned into options before the lock is released, so a bad
        // argument ends the call before any search starts.
        options.sees = env::sight_of(sees);
        options.samples = count_of("samples", samples, max_samples);
        // The 50 ms start to run here; the search calls this from inside `unlocked`, without the
        // interpreter lock, as signals_checked expects.
        options.planner.keep_going = signals_checked();
        const env::par_result r =
            unlocked("par", [&] { return env::sighted_par(c, seed, limit, options); });
        fresh_array<std::uint8_t, 1> actions({r.actions.size()});
        std::memcpy(actions.data(), r.actions.data(), r.actions.size());
        // The last item is the number of restarts, where `par` has its `exact` flag, so the two
        // tuples are not interchangeable.
        return nb::make_tuple(r.ticks, r.score, actions.release(), r.over, r.reached_limit,
                              r.restarts);
      },
      "seed"_a, "sees"_a, "samples"_a, "settings"_a,
      nb::sig("def sighted_par(seed: int, sees: str, samples: int, **settings: typing.Any) -> "
              "tuple[int, float, numpy.typing.NDArray[numpy.uint8], bool, bool, int]"),
      "The closed-loop planner playing as a player who sees only `sees` of the game: (ticks, "
      "score, actions, over, reached_limit, plans)");

  m.def(
      "par_actions",
      [](const std::vector<std::string>& snapshots, nb::handle threads, std::int64_t horizon,
         bool losses, const nb::kwargs& settings) {
        const env::config c = config_of(settings);
        // `threads` arrives as a plain handle, so its check and its error message are count_of's
        // and not nanobind's.
        const int t = count_of("threads", threads, max_threads);
        snapshot_reader read(c);
        // Every snapshot is read before planning begins: one that cannot be read ends the call
        // with no labels made. The reader is built from the same config that the planner then
        // gets.
        std::vector<env::Env::snapshot> worlds;
        worlds.reserve(snapshots.size());
        for (const std::string& text : snapshots) worlds.push_back(read(text));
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
        // The probability is a plain C++ number when `unlocked` returns; nanobind makes the Python
        // float afterwards, with the lock held.
        return unlocked("survival_probability",
                        [&] { return env::survival_probability(c, seed, limit); });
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
          refuse_value("pilot: expected state vectors, shape (" +
                       std::to_string(env::observation_size) + ",) or (N, " +
                       std::to_string(env::observation_size) + ")");
        }
        // A shape of (18,) counts as one row and (4, 18) as four. A batch of (0, 18) passes the
        // check too, skips the loop and gives an empty array.
        const std::size_t rows = one ? 1 : observations.shape(0);
        fresh_array<std::uint8_t, 1> actions({rows});
        const float* data = observations.data();
        for (std::size_t i = 0; i < rows; ++i) {
          // Rows lie end to end because the argument type demands C-contiguous data, so row 2
          // starts at element 2 * 18 = 36. Without that demand this arithmetic would read the
          // wrong values.
          actions.data()[i] = std::uint8_t(
              env::pilot(std::span(data + i * env::observation_size, env::observation_size)));
        }
        nb::object out = nb::cast(actions.release());
        // Indexing a one-row result gives a NumPy scalar; __array__ turns it into an array of no
        // dimensions, so the caller gets an array for a single vector as well as for a batch.
        return one ? out.attr("__getitem__")(0).attr("__array__")() : out;
      },
      "observations"_a,
      nb::sig(
          "def pilot(observations: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.uint8]"),
      "The hand-written pilot's actions for state vectors, one (18,) or a batch (N, 18)");
}

}  // namespace gapbird::binding
