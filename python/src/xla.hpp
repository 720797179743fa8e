// The XLA handle on a batch: FFI handlers that JAX calls from inside jit
// (gapbird.jax), on XLA's own threads and without the interpreter lock.
//
// A handle is a small number, never a pointer: each batch that offers one
// enrols under a fresh id, every call looks up the id its handle holds in
// the registry of live batches, and a batch withdraws when it closes or goes
// away. The id travels as the handle's value, not as part of the compiled
// program, so the envs of one id and shape share one program. A closed env,
// a handle of an env whose games do not fit the call's arrays or a wrong
// array therefore ends the call with an error that says so, and never
// touches freed or foreign memory.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>

#include "env/batch.hpp"

namespace gapbird::xla {

// What a handle's calls need of a batch (the binding's Batch). Each call is
// made under the batch's own lock, so Python's calls and the handle's take
// turns on the same games.
class games {
 public:
  virtual ~games() = default;
  virtual const env::Batch& batch() const = 0;
  // The shape of every game's observations together, (N, ...).
  virtual std::span<const std::size_t> observations_shape() const = 0;
  // The games whose `mask` flag is set (one a game) restarted: with no
  // `seeds`, each as its last reset started it; else game i from seeds[i],
  // or its draws going on where seeded[i] is 0. Every game's observation
  // into `out` (the others' as their worlds stand).
  virtual void reset_for_xla(std::span<const std::uint8_t> mask,
                             std::span<const std::uint64_t> seeds,
                             std::span<const std::uint8_t> seeded, const env::outputs& out) = 0;
  // One step of every game; for a game whose episode ended at it, its score
  // and tick count into `scores` and `ticks` (0 for the others).
  virtual void step_for_xla(std::span<const std::uint8_t> actions, const env::outputs& out,
                            std::span<float> scores, std::span<std::int32_t> ticks) = 0;
};

// A fresh id for `g`, which stays valid until withdraw(id).
std::uint32_t enrol(games& g);
// The id's calls fail from here on ("closed"); waits for a call in flight.
void withdraw(std::uint32_t id);

// _gapbird.xla_targets(): the handlers' names and capsules, for
// jax.ffi.register_ffi_target.
void bind(nanobind::module_& m);

}  // namespace gapbird::xla
