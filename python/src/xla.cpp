#include "xla.hpp"

#include <nanobind/stl/string.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;
namespace nb = nanobind;

namespace gapbird::xla {
namespace {

// One live batch. The entry's mutex is held for the whole of a call, so a
// batch that withdraws waits for the call in flight and no call starts on
// a batch that has gone.
struct entry {
  std::mutex in_use;
  games* owner = nullptr;  // null once withdrawn
};

struct registry {
  std::mutex m;
  std::unordered_map<std::uint32_t, std::shared_ptr<entry>> live;
  std::uint32_t next = 1;  // 0 is never an id: an array of zeros is no handle
};

registry& the_registry() {
  static registry* r = new registry;  // never destroyed: handlers may run at exit
  return *r;
}

std::shared_ptr<entry> find(std::uint32_t id) {
  registry& r = the_registry();
  const std::lock_guard<std::mutex> held(r.m);
  const auto it = r.live.find(id);
  return it == r.live.end() ? nullptr : it->second;
}

std::string env_name(std::uint32_t id) { return "env " + std::to_string(id); }

// The handle given against the env the call was made for (its attribute).
ffi::Error check_handle(std::string_view call, std::int64_t env, ffi::Buffer<ffi::U32> handle) {
  if (handle.element_count() != 1) {
    return ffi::Error::InvalidArgument(std::string(call) +
                                       ": expected a handle of one uint32 (what xla() returned)");
  }
  const std::uint32_t given = handle.typed_data()[0];
  if (given != std::uint32_t(env)) {
    return ffi::Error::InvalidArgument(std::string(call) + ": the handle is " + env_name(given) +
                                       "'s, and this call is " + env_name(std::uint32_t(env)) +
                                       "'s; pass each env's handle to its own reset and step");
  }
  return ffi::Error::Success();
}

// Runs f(owner) with the env's entry held; an error for an env that is gone.
template <class F>
ffi::Error with_games(std::string_view call, std::int64_t env, F&& f) {
  const std::shared_ptr<entry> e = find(std::uint32_t(env));
  if (!e) {
    return ffi::Error::InvalidArgument(std::string(call) + ": " + env_name(std::uint32_t(env)) +
                                       " is closed; make a new env and call its xla()");
  }
  const std::lock_guard<std::mutex> held(e->in_use);
  if (e->owner == nullptr) {
    return ffi::Error::InvalidArgument(std::string(call) + ": " + env_name(std::uint32_t(env)) +
                                       " is closed; make a new env and call its xla()");
  }
  try {
    return f(*e->owner);
  } catch (const std::exception& error) {
    return ffi::Error::Internal(std::string(call) + ": " + error.what());
  }
}

std::string shape_text(ffi::AnyBuffer::Dimensions dims) {
  std::string s = "(";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + (dims.size() == 1 ? ",)" : ")");
}

// The observations' buffer of the batch's kind, checked against its size.
ffi::Error observation_outputs(std::string_view call, const env::Batch& b, ffi::AnyBuffer obs,
                               env::outputs& out) {
  const std::size_t length = std::size_t(b.size()) * b.observation_length();
  const bool states = b.settings().game.obs_type == env::obs_kind::state;
  const ffi::DataType wanted = states ? ffi::DataType::F32 : ffi::DataType::U8;
  if (obs.element_type() != wanted || obs.element_count() != length) {
    return ffi::Error::InvalidArgument(std::string(call) +
                                       ": the observations' buffer does not fit this env (was "
                                       "the env's handle made by another version of xla()?)");
  }
  if (states) {
    out.states = {static_cast<float*>(obs.untyped_data()), length};
  } else {
    out.pixels = {static_cast<std::uint8_t*>(obs.untyped_data()), length};
  }
  return ffi::Error::Success();
}

// The actions as the batch takes them: N integers (or bools), each 0 or 1.
template <class T>
ffi::Error copy_actions(std::string_view call, const void* data, std::size_t n,
                        std::vector<std::uint8_t>& out) {
  const T* a = static_cast<const T*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != T(0) && a[i] != T(1)) {
      return ffi::Error::InvalidArgument(std::string(call) + ": game " + std::to_string(i) +
                                         "'s action is " + std::to_string(a[i]) +
                                         "; expected 0 or 1");
    }
    out[i] = std::uint8_t(a[i]);
  }
  return ffi::Error::Success();
}

ffi::Error actions_of(std::string_view call, ffi::AnyBuffer actions, std::size_t n,
                      std::vector<std::uint8_t>& out) {
  const ffi::AnyBuffer::Dimensions dims = actions.dimensions();
  if (dims.size() != 1 || std::size_t(dims[0]) != n) {
    return ffi::Error::InvalidArgument(std::string(call) + ": expected actions of shape (" +
                                       std::to_string(n) + ",), one a game, given " +
                                       shape_text(dims));
  }
  out.resize(n);
  const void* d = actions.untyped_data();
  switch (actions.element_type()) {
    case ffi::DataType::PRED:
    case ffi::DataType::U8:
      return copy_actions<std::uint8_t>(call, d, n, out);
    case ffi::DataType::S8:
      return copy_actions<std::int8_t>(call, d, n, out);
    case ffi::DataType::S32:
      return copy_actions<std::int32_t>(call, d, n, out);
    case ffi::DataType::U32:
      return copy_actions<std::uint32_t>(call, d, n, out);
    case ffi::DataType::S64:
      return copy_actions<std::int64_t>(call, d, n, out);
    default:
      return ffi::Error::InvalidArgument(std::string(call) +
                                         ": expected integer or bool actions, each 0 or 1");
  }
}

ffi::Error reset_impl(std::int64_t env, ffi::Buffer<ffi::U32> handle,
                      ffi::Result<ffi::Buffer<ffi::U32>> handle_out,
                      ffi::Result<ffi::AnyBuffer> obs) {
  if (ffi::Error e = check_handle("reset", env, handle); !e.success()) return e;
  return with_games("reset", env, [&](games& g) {
    env::outputs out;
    if (ffi::Error e = observation_outputs("reset", g.batch(), *obs, out); !e.success()) return e;
    g.reset_as_last(out);
    handle_out->typed_data()[0] = std::uint32_t(env);
    return ffi::Error::Success();
  });
}

ffi::Error step_impl(std::int64_t env, ffi::Buffer<ffi::U32> handle, ffi::AnyBuffer actions,
                     ffi::Result<ffi::Buffer<ffi::U32>> handle_out, ffi::Result<ffi::AnyBuffer> obs,
                     ffi::Result<ffi::Buffer<ffi::F32>> rewards,
                     ffi::Result<ffi::Buffer<ffi::PRED>> terminated,
                     ffi::Result<ffi::Buffer<ffi::PRED>> truncated,
                     ffi::Result<ffi::Buffer<ffi::F32>> scores,
                     ffi::Result<ffi::Buffer<ffi::S32>> ticks) {
  if (ffi::Error e = check_handle("step", env, handle); !e.success()) return e;
  return with_games("step", env, [&](games& g) {
    const env::Batch& b = g.batch();
    const std::size_t n = std::size_t(b.size());
    // Kept between calls: a step of a few microseconds a game has no room for allocations.
    thread_local std::vector<std::uint8_t> checked;
    thread_local std::vector<double> wide;
    if (ffi::Error e = actions_of("step", actions, n, checked); !e.success()) return e;
    env::outputs out;
    if (ffi::Error e = observation_outputs("step", b, *obs, out); !e.success()) return e;
    if (rewards->element_count() != n || terminated->element_count() != n ||
        truncated->element_count() != n || scores->element_count() != n ||
        ticks->element_count() != n) {
      return ffi::Error::InvalidArgument("step: the results' buffers do not fit this env");
    }
    // The batch writes doubles; XLA's rewards are float32 (a score step is
    // a small multiple of a half: exact either way).
    wide.resize(n);
    out.rewards = wide;
    static_assert(sizeof(bool) == 1);
    out.terminated = {reinterpret_cast<std::uint8_t*>(terminated->typed_data()), n};
    out.truncated = {reinterpret_cast<std::uint8_t*>(truncated->typed_data()), n};
    g.step_for_xla(checked, out, {scores->typed_data(), n}, {ticks->typed_data(), n});
    float* r = rewards->typed_data();
    for (std::size_t i = 0; i < n; ++i) r[i] = float(wide[i]);
    handle_out->typed_data()[0] = std::uint32_t(env);
    return ffi::Error::Success();
  });
}

}  // namespace

XLA_FFI_DEFINE_HANDLER_SYMBOL(gapbird_reset, reset_impl,
                              ffi::Ffi::Bind()
                                  .Attr<std::int64_t>("env")
                                  .Arg<ffi::Buffer<ffi::U32>>()
                                  .Ret<ffi::Buffer<ffi::U32>>()
                                  .Ret<ffi::AnyBuffer>());

XLA_FFI_DEFINE_HANDLER_SYMBOL(gapbird_step, step_impl,
                              ffi::Ffi::Bind()
                                  .Attr<std::int64_t>("env")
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
  const std::uint32_t id = r.next++;
  auto e = std::make_shared<entry>();
  e->owner = &g;
  r.live.emplace(id, std::move(e));
  return id;
}

void withdraw(std::uint32_t id) {
  std::shared_ptr<entry> e;
  {
    registry& r = the_registry();
    const std::lock_guard<std::mutex> held(r.m);
    const auto it = r.live.find(id);
    if (it == r.live.end()) return;
    e = std::move(it->second);
    r.live.erase(it);
  }
  const std::lock_guard<std::mutex> held(e->in_use);  // a call in flight ends first
  e->owner = nullptr;
}

void bind(nb::module_& m) {
  m.def(
      "xla_targets",
      [] {
        nb::dict targets;
        targets["gapbird_reset"] = nb::capsule(reinterpret_cast<void*>(&gapbird_reset));
        targets["gapbird_step"] = nb::capsule(reinterpret_cast<void*>(&gapbird_step));
        return targets;
      },
      "The XLA FFI handlers of a batch's handle, by name (gapbird.jax registers them)");
}

}  // namespace gapbird::xla
