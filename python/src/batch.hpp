// N games stepped together on threads (C++ env::Batch), as the vector env,
// the SB3 adapter and the Ray rollouts drive them, and as the XLA handle
// steps them from inside jit.
//
// Every call reads its arguments with the interpreter lock held, then runs
// through `unlocked` (calls.hpp) under the batch's own lock, after the
// handle's jitted work in flight: so Python's calls and the handle's take
// turns on the same games, in the order the program made them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "calls.hpp"
#include "env/batch.hpp"
#include "starts.hpp"
#include "state.hpp"
#include "xla.hpp"

namespace gapbird::binding {

namespace nb = nanobind;

class py_batch final : public xla::games {
 public:
  py_batch(nb::handle num_envs, nb::handle threads, const std::string& autoreset,
           const nb::kwargs& settings);
  py_batch(const py_batch&) = delete;
  py_batch& operator=(const py_batch&) = delete;
  ~py_batch() override { withdraw(); }

  nb::object reset(std::optional<std::uint64_t> seed);
  // Game i seeded with seeds[i].
  nb::object reset_each(const std::vector<std::uint64_t>& seeds);
  // (observations, rewards, terminated, truncated, final observations,
  // episodes), new arrays filled by the games without the interpreter lock;
  // the final observations only under same-step autoreset (else None).
  // episodes: None when no game ended, else the ended episodes' (scores,
  // tick counts, step counts, printed last worlds or None) read under the
  // same turn of the lock as the step, so another thread's step cannot come
  // between.
  nb::tuple step(nb::handle given_actions, bool final_states);
  // The same step, written into arrays of the caller's (slices of a rollout's
  // arrays, say): no array is made.
  void step_into(nb::handle given_actions, const any_array& observations, const any_array& rewards,
                 const any_array& terminated, const any_array& truncated,
                 const std::optional<any_array>& final_observations);
  // Resets the games `indices`: each seeded with its seed, or restored to its
  // snapshot (a save text) or started from its world (a State), or without
  // either going on with its draws; returns their new observations, a row each.
  nb::object reset_games(const std::vector<int>& indices,
                         const std::optional<std::vector<std::uint64_t>>& seeds,
                         const std::optional<nb::sequence>& states);
  // Par's first action from the current world of each game `indices` names
  // (the teacher's labels), planned on `threads` threads without the
  // interpreter lock; 0 for a game whose episode is over.
  nb::object par_actions(const std::vector<int>& indices, nb::handle threads, std::int64_t horizon,
                         bool losses);
  // Game i restored to a snapshot's text exactly, over or not (a copy of a batch).
  void load(int i, const std::string& text);
  // Every game's observation of its world as it stands, as a new array.
  nb::object observations();
  // Everything game i depends on, as Env::save_text.
  std::string save(int i);
  // The score (as a float) and tick count of the episode each game last
  // ended (for the games whose last step ended one).
  nb::tuple scores_and_ticks();

  int size() const { return batch_->size(); }
  int threads() const { return batch_->threads(); }
  bool ended(int i);
  py_state state(int i);
  py_state final_state(int i);
  std::int64_t ticks(int i);
  nb::object score(int i);

  // ---- the XLA handle (gapbird.jax) ----

  // This batch's id in the handle's registry, enrolled at the first call;
  // from then on every Python call first calls `wait_for_jitted` (the
  // handle's jitted work in flight done).
  std::uint32_t xla_id(nb::object wait_for_jitted);
  // The handle's calls fail from here on, after the jitted work in flight,
  // and xla_id is refused; Python's own calls go on.
  void close();

  const env::Batch& batch() const override { return *batch_; }
  std::span<const std::size_t> observations_shape() const override { return observations_shape_; }
  void reset_for_xla(std::span<const std::uint8_t> mask, std::span<const std::uint64_t> seeds,
                     std::span<const std::uint8_t> seeded, const env::outputs& out) override;
  void step_for_xla(std::span<const std::uint8_t> actions, const env::outputs& out,
                    std::span<float> scores, std::span<std::int32_t> ticks) override;

 private:
  // A game's number, checked: the message says which games there are.
  int index(int i) const;
  // Withdraws from the handle's registry (waiting for a call in flight).
  void withdraw();

  std::unique_ptr<env::Batch> batch_;
  call_lock lock_;
  // How each game last started at a reset of Python's or the handle's,
  // which the handle's reset repeats.
  std::vector<game_start> last_starts_;
  std::vector<std::size_t> observations_shape_;  // (N, ...), which the handle's arrays must have
  std::uint32_t xla_id_ = 0;                     // 0: not enrolled
  bool closed_ = false;
};

void bind_batch(nb::module_& m);

}  // namespace gapbird::binding
