/*
 * Connects XLA custom calls to live game batches. The reset and step handlers both go through
 * with_games, which turns the id in a uint32 buffer into a locked batch, and a body then checks
 * each array before the batch runs and writes into XLA's output buffers. The bindings near the end
 * pair the handlers with typed arguments, and bind() hands their addresses to Python. The registry
 * is shared by all threads: enrol() must come before an id is used, and withdraw() must return
 * before the batch is destroyed, since entries hold a plain pointer to it.
 */
#include "xla.hpp"

#include <nanobind/stl/string.h>

#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "arrays.hpp"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;
namespace nb = nanobind;

namespace gapbird::xla {
namespace {

// One live batch. The entry's mutex is held for the whole of a call, so a
// batch that withdraws waits for the call in flight and no call starts on
// a batch that has gone.
struct entry {
  // Guards owner as well: with_games reads it and withdraw() clears it only while holding this.
  std::mutex in_use;
  games* owner = nullptr;  // null once withdrawn
};

// The mutex covers the map and the counter, not what the entries hold. It is released before an
// entry's mutex is taken, so a long call on one env does not block lookups for the others.
struct registry {
  std::mutex m;
  std::unordered_map<std::uint32_t, std::shared_ptr<entry>> live;
  std::uint32_t next = 1;  // 0 is never an id: an array of zeros is no handle
};

// The first caller builds the registry; C++ initialises a local static once even when threads
// race, so they all get the same one.
registry& the_registry() {
  static registry* r = new registry;  // never destroyed: handlers may run at exit
  return *r;
}

// Returns a shared pointer, not a reference into the map, so the entry and its mutex outlive an
// erase by withdraw() once the registry lock is gone. Null for an unknown id.
std::shared_ptr<entry> find(std::uint32_t id) {
  registry& r = the_registry();
  const std::lock_guard<std::mutex> held(r.m);
  const auto it = r.live.find(id);
  return it == r.live.end() ? nullptr : it->second;
}

std::string env_name(std::uint32_t id) { return "env " + std::to_string(id); }

ffi::Error refused(std::string_view call, const std::string& why) {
  return ffi::Error::InvalidArgument(std::string(call) + ": " + why);
}

// Runs f(owner, id) with the entry of the env the handle names held; an error
// for a handle that is not one, or names an env that is gone.
template <class F>
ffi::Error with_games(std::string_view call, ffi::Buffer<ffi::U32> handle, F&& f) {
  // The count is checked before element 0 is read, because an empty buffer has no such element.
  if (handle.element_count() != 1) {
    return refused(call, "expected a handle of one uint32 (what xla() returned)");
  }
  const std::uint32_t id = handle.typed_data()[0];
  const auto closed = [&] {
    return refused(call, env_name(id) + " is closed; make a new env and call its xla()");
  };
  // Two checks are needed. A null entry means the id was not in the map; a null owner, seen only
  // under the entry's lock, means withdraw() ran between the lookup and the lock.
  const std::shared_ptr<entry> e = find(id);
  if (!e) return closed();
  const std::lock_guard<std::mutex> held(e->in_use);
  if (e->owner == nullptr) return closed();
  // Errors that f returns pass through unchanged; a standard exception thrown by the batch is
  // turned into an error result here instead of unwinding into XLA.
  try {
    return f(*e->owner, id);
  } catch (const std::exception& error) {
    return ffi::Error::Internal(std::string(call) + ": " + error.what());
  }
}

// Copies the dimensions into size_t values, so the shape reads the same in messages as the batch's
// own shape does.
std::string shape_text(ffi::AnyBuffer::Dimensions dims) {
  std::vector<std::size_t> shape(dims.begin(), dims.end());
  return binding::shape_text(shape);
}

std::string type_text(ffi::DataType t) {
  return t == ffi::DataType::F32 ? "float32" : t == ffi::DataType::U8 ? "uint8" : "of another type";
}

// The observations' buffer against the batch the handle names: traced for
// another env's games (a handle given to the functions of an env of another
// size or kind), it is refused before any game moves.
ffi::Error observation_outputs(std::string_view call, std::uint32_t id, const games& g,
                               ffi::AnyBuffer obs, env::outputs& out) {
  // State observations are expected as float32 and the other kinds as uint8. The same flag later
  // picks which span of `out` is filled, so type check and cast agree.
  const env::Batch& b = g.batch();
  const std::span<const std::size_t> wanted = g.observations_shape();
  const bool states = b.settings().game.obs_type == env::obs_kind::state;
  const ffi::DataType type = states ? ffi::DataType::F32 : ffi::DataType::U8;
  const ffi::AnyBuffer::Dimensions dims = obs.dimensions();
  bool fits = obs.element_type() == type && dims.size() == wanted.size();
  // The rank was compared first and `fits` stops the loop, so dims[d] is not read past the end of
  // a shorter shape.
  for (std::size_t d = 0; fits && d < wanted.size(); ++d) fits = std::size_t(dims[d]) == wanted[d];
  if (!fits) {
    return refused(call, "the handle names " + env_name(id) + ", whose observations are " +
                             binding::shape_text(wanted) + " " + type_text(type) +
                             ", and this call was traced for " + shape_text(dims) + " " +
                             type_text(obs.element_type()) +
                             "; pass each env's handle to the reset and step its xla() gave");
  }
  // Counted in elements, not bytes: the whole batch's observations lie in one run, so 4 games of
  // 10 values give a span of 40.
  const std::size_t length = std::size_t(b.size()) * b.observation_length();
  if (states) {
    out.states = {static_cast<float*>(obs.untyped_data()), length};
  } else {
    out.pixels = {static_cast<std::uint8_t*>(obs.untyped_data()), length};
  }
  return ffi::Error::Success();
}

// Integers of any width, read as their values: `accept(i, v)` says whether
// value v of item i may be used, else the error it gives.
template <class T, class Accept>
ffi::Error each_integer(const void* data, std::size_t n, Accept&& accept) {
  const T* a = static_cast<const T*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    // Stops at the first refused item. Items before it have already been passed to accept, so its
    // output is only partly filled when an error comes back.
    if (ffi::Error e = accept(i, a[i]); !e.success()) return e;
  }
  return ffi::Error::Success();
}

// Picks the C++ type from the buffer's run-time type, so accept must be generic over its value.
// Signedness is kept: the byte 0xFF arrives as -1 from S8 and as 255 from U8. Bools are read as
// bytes. The caller must have checked that the buffer holds at least n items.
template <class Accept>
ffi::Error integers(std::string_view call, const char* what, ffi::AnyBuffer a, std::size_t n,
                    Accept&& accept) {
  const void* d = a.untyped_data();
  switch (a.element_type()) {
    case ffi::DataType::PRED:
    case ffi::DataType::U8:
      return each_integer<std::uint8_t>(d, n, accept);
    case ffi::DataType::S8:
      return each_integer<std::int8_t>(d, n, accept);
    case ffi::DataType::U16:
      return each_integer<std::uint16_t>(d, n, accept);
    case ffi::DataType::S16:
      return each_integer<std::int16_t>(d, n, accept);
    case ffi::DataType::U32:
      return each_integer<std::uint32_t>(d, n, accept);
    case ffi::DataType::S32:
      return each_integer<std::int32_t>(d, n, accept);
    case ffi::DataType::U64:
      return each_integer<std::uint64_t>(d, n, accept);
    case ffi::DataType::S64:
      return each_integer<std::int64_t>(d, n, accept);
    default:
      return refused(call, std::string("expected integer or bool ") + what);
  }
}

// The actions as the batch takes them: N integers (or bools), each 0 or 1.
ffi::Error actions_of(std::string_view call, ffi::AnyBuffer actions, std::size_t n,
                      std::vector<std::uint8_t>& out) {
  const ffi::AnyBuffer::Dimensions dims = actions.dimensions();
  if (dims.size() != 1 || std::size_t(dims[0]) != n) {
    return refused(call, "expected actions of shape (" + std::to_string(n) +
                             ",), one a game, given " + shape_text(dims));
  }
  // Resized before the scan because the lambda writes by index. On an error the contents are
  // unusable, and step_impl returns before handing them to the batch.
  out.resize(n);
  return integers(call, "actions, each 0 or 1", actions, n, [&](std::size_t i, auto v) {
    if (v != 0 && v != 1) {
      return refused(call, "game " + std::to_string(i) + "'s action is " + std::to_string(v) +
                               "; expected 0 or 1");
    }
    out[i] = std::uint8_t(v);
    return ffi::Error::Success();
  });
}

// The seeds of a reset, one a game: none (each game as it last started), one
// (game i gets seed + i) or N, given as integers of any width or as uint32
// (high, low) words, which carry 64-bit seeds where JAX has no 64-bit types.
ffi::Error seeds_of(std::string_view call, ffi::AnyBuffer seeds, std::size_t n,
                    std::vector<std::uint64_t>& out) {
  const ffi::AnyBuffer::Dimensions dims = seeds.dimensions();
  // Only a uint32 array of shape (k, 2) counts as word pairs. A flat uint32 array of shape (2,) is
  // two separate seeds.
  const bool words = dims.size() == 2 && dims[1] == 2 && seeds.element_type() == ffi::DataType::U32;
  // A scalar has no dims[0] to read and counts as one seed.
  const std::size_t given = dims.size() == 0 ? 1 : std::size_t(dims[0]);
  out.clear();
  // Must precede the count check, which would refuse a shape such as (0,). The empty `out` is what
  // tells the batch to restart games as they last started.
  if (seeds.element_count() == 0) return ffi::Error::Success();
  if ((dims.size() > 1 && !words) || (given != 1 && given != n)) {
    return refused(call, "expected one seed or " + std::to_string(n) + ", one a game, given " +
                             shape_text(dims));
  }
  out.resize(given);
  if (words) {
    const std::uint32_t* w = static_cast<const std::uint32_t*>(seeds.untyped_data());
    // The high word comes first: the pair (1, 5) gives 4294967296 + 5 = 4294967301. Widening
    // before the shift keeps the high bits.
    for (std::size_t i = 0; i < given; ++i) out[i] = std::uint64_t(w[2 * i]) << 32 | w[2 * i + 1];
  } else {
    const ffi::Error e = integers(call, "seeds", seeds, given, [&](std::size_t i, auto v) {
      // Unsigned values cannot be negative, so the test is compiled for signed types only. Without
      // it, the cast below would turn -1 into 18446744073709551615.
      if constexpr (std::is_signed_v<decltype(v)>) {
        if (v < 0) {
          const std::string whose =
              given == 1 ? "the seed" : "game " + std::to_string(i) + "'s seed";
          return refused(call, whose + " is " + std::to_string(v) +
                                   "; expected a seed from 0 to 18446744073709551615");
        }
      }
      out[i] = std::uint64_t(v);
      return ffi::Error::Success();
    });
    if (!e.success()) return e;
  }
  if (given == 1 && n > 1) {
    // The largest first seed for which seed + n - 1 still fits in 64 bits. With 4 games it is
    // 18446744073709551612, and game 3 then gets 18446744073709551615; one more would wrap to 0.
    const std::uint64_t last_first = std::numeric_limits<std::uint64_t>::max() - (n - 1);
    if (out[0] > last_first) {
      return refused(call, "game i is seeded with seed + i, so with " + std::to_string(n) +
                               " games the seed must be at most " + std::to_string(last_first) +
                               ", given " + std::to_string(out[0]));
    }
    out.resize(n);
    // Starts at 1 because out[0] already holds the given seed: seed 7 with 3 games becomes 7, 8,
    // 9.
    for (std::size_t i = 1; i < n; ++i) out[i] = out[0] + i;
  }
  return ffi::Error::Success();
}

// Makes no copy: `out` views XLA's own buffer and must not be kept beyond the call.
ffi::Error flags_of(std::string_view call, const char* name, ffi::Buffer<ffi::PRED> flags,
                    std::size_t n, std::span<const std::uint8_t>& out) {
  if (flags.element_count() != n) {
    return refused(call, std::string("expected ") + name + " of shape (" + std::to_string(n) +
                             ",), one a game, given " + shape_text(flags.dimensions()));
  }
  // The bools are viewed as bytes, which needs one byte a flag.
  static_assert(sizeof(bool) == 1);
  out = {reinterpret_cast<const std::uint8_t*>(flags.typed_data()), n};
  return ffi::Error::Success();
}

// Every check comes before reset_for_xla, so a refused call leaves all games as they were. The
// lambda runs with the env's entry locked.
ffi::Error reset_impl(ffi::Buffer<ffi::U32> handle, ffi::Buffer<ffi::PRED> mask,
                      ffi::AnyBuffer seeds, ffi::Buffer<ffi::PRED> seeded,
                      ffi::Result<ffi::Buffer<ffi::U32>> handle_out,
                      ffi::Result<ffi::AnyBuffer> obs) {
  return with_games("reset", handle, [&](games& g, std::uint32_t id) {
    const env::Batch& b = g.batch();
    const std::size_t n = std::size_t(b.size());
    env::outputs out;
    if (ffi::Error e = observation_outputs("reset", id, g, *obs, out); !e.success()) return e;
    std::span<const std::uint8_t> which, with_seed;
    if (ffi::Error e = flags_of("reset", "a mask", mask, n, which); !e.success()) return e;
    if (ffi::Error e = flags_of("reset", "seeded", seeded, n, with_seed); !e.success()) return e;
    std::vector<std::uint64_t> chosen;
    if (ffi::Error e = seeds_of("reset", seeds, n, chosen); !e.success()) return e;
    g.reset_for_xla(which, chosen, with_seed, out);
    // The id is also a result, so a program that feeds it to its next call makes that call depend
    // on this one, and XLA must run them in that order.
    handle_out->typed_data()[0] = id;
    return ffi::Error::Success();
  });
}

// Follows the same order as reset_impl: check everything, move the games once, then fill what is
// left of the results.
ffi::Error step_impl(ffi::Buffer<ffi::U32> handle, ffi::AnyBuffer actions,
                     ffi::Result<ffi::Buffer<ffi::U32>> handle_out, ffi::Result<ffi::AnyBuffer> obs,
                     ffi::Result<ffi::Buffer<ffi::F32>> rewards,
                     ffi::Result<ffi::Buffer<ffi::PRED>> terminated,
                     ffi::Result<ffi::Buffer<ffi::PRED>> truncated,
                     ffi::Result<ffi::Buffer<ffi::F32>> scores,
                     ffi::Result<ffi::Buffer<ffi::S32>> ticks) {
  return with_games("step", handle, [&](games& g, std::uint32_t id) {
    const env::Batch& b = g.batch();
    const std::size_t n = std::size_t(b.size());
    // Kept between calls: a step of a few microseconds a game has no room for allocations.
    thread_local std::vector<std::uint8_t> checked;
    // One per thread, because calls on different envs hold different locks and may run at the same
    // time.
    thread_local std::vector<double> wide;
    env::outputs out;
    if (ffi::Error e = observation_outputs("step", id, g, *obs, out); !e.success()) return e;
    if (ffi::Error e = actions_of("step", actions, n, checked); !e.success()) return e;
    // The batch gets raw spans of n items over these buffers, so a shorter one would be written
    // past its end. Their element types are already fixed by the binding.
    if (rewards->element_count() != n || terminated->element_count() != n ||
        truncated->element_count() != n || scores->element_count() != n ||
        ticks->element_count() != n) {
      return refused("step", "the results' buffers do not fit this env");
    }
    // The batch writes doubles; the handle's rewards are float32, what a
    // jitted trainer computes in, rounded to the nearest (a reward of 0.4 is
    // no float32).
    wide.resize(n);
    out.rewards = wide;
    static_assert(sizeof(bool) == 1);
    out.terminated = {reinterpret_cast<std::uint8_t*>(terminated->typed_data()), n};
    out.truncated = {reinterpret_cast<std::uint8_t*>(truncated->typed_data()), n};
    // Flags, scores and ticks go straight into XLA's buffers; only the rewards take the detour
    // through `wide`.
    g.step_for_xla(checked, out, {scores->typed_data(), n}, {ticks->typed_data(), n});
    float* r = rewards->typed_data();
    for (std::size_t i = 0; i < n; ++i) r[i] = float(wide[i]);
    handle_out->typed_data()[0] = id;
    return ffi::Error::Success();
  });
}

}  // namespace

// Arguments and results are matched to reset_impl's parameters by position, so both lists must
// change together. AnyBuffer stands where the element type varies, for seeds and observations, and
// is checked in the body instead.
XLA_FFI_DEFINE_HANDLER_SYMBOL(gapbird_reset, reset_impl,
                              ffi::Ffi::Bind()
                                  .Arg<ffi::Buffer<ffi::U32>>()
                                  .Arg<ffi::Buffer<ffi::PRED>>()
                                  .Arg<ffi::AnyBuffer>()
                                  .Arg<ffi::Buffer<ffi::PRED>>()
                                  .Ret<ffi::Buffer<ffi::U32>>()
                                  .Ret<ffi::AnyBuffer>());

// The order must match step_impl's parameters: two arguments, then the handle, observations,
// rewards, terminated, truncated, scores and ticks.
XLA_FFI_DEFINE_HANDLER_SYMBOL(gapbird_step, step_impl,
                              ffi::Ffi::Bind()
                                  .Arg<ffi::Buffer<ffi::U32>>()
                                  .Arg<ffi::AnyBuffer>()
                                  .Ret<ffi::Buffer<ffi::U32>>()
                                  .Ret<ffi::AnyBuffer>()
                                  .Ret<ffi::Buffer<ffi::F32>>()
                                  .Ret<ffi::Buffer<ffi::PRED>>()
                                  .Ret<ffi::Buffer<ffi::PRED>>()
                                  .Ret<ffi::Buffer<ffi::F32>>()
                                  .Ret<ffi::Buffer<ffi::S32>>());

std::uint32_t enrol(games& g) {
  registry& r = the_registry();
  const std::lock_guard<std::mutex> held(r.m);
  // Ids count up and are not handed back on withdrawal, so an old handle does not come to name a
  // newer env.
  const std::uint32_t id = r.next++;
  auto e = std::make_shared<entry>();
  e->owner = &g;
  r.live.emplace(id, std::move(e));
  return id;
}

// An id that is not in the map, such as one already withdrawn, is ignored. Must not be called from
// inside a call on the same env: that thread already holds the entry's mutex and would wait for
// itself.
void withdraw(std::uint32_t id) {
  std::shared_ptr<entry> e;
  {
    registry& r = the_registry();
    const std::lock_guard<std::mutex> held(r.m);
    const auto it = r.live.find(id);
    if (it == r.live.end()) return;
    // Moved out before the erase, so the entry stays alive for the locking below, after the
    // registry's lock has been released.
    e = std::move(it->second);
    r.live.erase(it);
  }
  const std::lock_guard<std::mutex> held(e->in_use);  // a call in flight ends first
  // Calls that found the entry before the erase and are waiting on its mutex see this null and
  // report the env as closed.
  e->owner = nullptr;
}

void bind(nb::module_& m) {
  m.def(
      "xla_targets",
      [] {
        // The capsules carry plain function addresses and need no deleter. The keys are the names
        // under which Python sees the handlers.
        nb::dict targets;
        targets["gapbird_reset"] = nb::capsule(reinterpret_cast<void*>(&gapbird_reset));
        targets["gapbird_step"] = nb::capsule(reinterpret_cast<void*>(&gapbird_step));
        return targets;
      },
      "The XLA FFI handlers of a batch's handle, by name (gapbird.jax registers them)");
}

}  // namespace gapbird::xla
