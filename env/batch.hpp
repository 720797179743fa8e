#pragma once
// N games stepped together: one call takes N actions and writes N
// observations, rewards and end flags into contiguous buffers that the caller
// owns (so the results of one step stay valid while the next is made, and
// bindings can hand out arrays without copying). Worker threads share the
// games out; every game is independent, so the results are the same for any
// thread count. In the steady state a step allocates nothing.
//
// One caller at a time: a Batch is not for concurrent calls from several
// threads (the Python binding serialises them with a lock of its own). It
// may be used in a forked child: its workers start again there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "env/env.hpp"
#include "env/worker_pool.hpp"

namespace gapbird::env {

// What a game whose episode ended becomes, in the two conventions of vector
// environments.
enum class autoreset {
  // The step after the end resets the game (its action unused): that step
  // returns the new episode's first observation, reward 0, both flags clear.
  next_step,
  // The step that ends the episode resets the game at once: it returns the
  // end's reward and flags with the new episode's first observation, and the
  // final observation in `outputs::final_states` / `final_pixels`.
  same_step,
};

struct batch_config {
  int num_envs = 1;
  int threads = 1;  // threads that step the games, the caller's included
  autoreset autoreset_mode = autoreset::next_step;
  config game;  // every game's settings, the kind of observation among them
};

// Where a call writes its results, N of each (one game after another).
// Only the buffers of the batch's kind of observation are needed, and the
// final ones only under same-step autoreset.
struct outputs {
  std::span<float> states{};         // N x observation_size     (obs_kind::state)
  std::span<std::uint8_t> pixels{};  // N x bytes of one frame   (obs_kind::grey, rgb)
  std::span<double> rewards{};       // N (not written by reset)
  std::span<std::uint8_t> terminated{};
  std::span<std::uint8_t> truncated{};
  // Same-step autoreset: a game whose episode ended at this step has its
  // final observation here, at its place (the others' are left as they are).
  std::span<float> final_states{};
  std::span<std::uint8_t> final_pixels{};
};

// Buffers that hold every result of a call, owned: `view()` is the outputs
// to hand to reset and step. Made by Batch::make_buffers with the sizes the
// batch writes.
struct batch_buffers {
  std::vector<float> states;
  std::vector<std::uint8_t> pixels;
  std::vector<double> rewards;
  std::vector<std::uint8_t> terminated, truncated;
  std::vector<float> final_states;
  std::vector<std::uint8_t> final_pixels;

  outputs view() {
    return outputs{states, pixels, rewards, terminated, truncated, final_states, final_pixels};
  }
  // Game i's state-vector observation.
  std::span<const float> state(int i) const {
    return std::span<const float>(states).subspan(std::size_t(i) * observation_size,
                                                  observation_size);
  }
};

class Batch {
 public:
  explicit Batch(batch_config settings);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  int size() const noexcept { return static_cast<int>(envs_.size()); }
  int threads() const noexcept { return pool_.threads(); }
  const batch_config& settings() const noexcept { return settings_; }
  // Bytes (or floats, for the state vector) of one game's observation.
  std::size_t observation_length() const noexcept;
  // Buffers of the right sizes for this batch's calls.
  batch_buffers make_buffers() const;

  // New worlds in every game, game i seeded with seed + i (a scripted game
  // starts its script again); observations written to `out`. An error if
  // seed + i would pass the largest seed, 2^64 - 1.
  void reset(std::uint64_t seed, const outputs& out);
  // New worlds in every game, the draws going on where they stand.
  void reset(const outputs& out);
  // One game only, seeded with `seed`; its observation written to `out` at
  // its place.
  void reset_one(int i, std::uint64_t seed, const outputs& out);
  // One game only, its draws going on where they stand.
  void reset_one(int i, const outputs& out);
  // One game only, restored to a snapshot: the episode that restoring it in
  // an Env plays. An error for a snapshot whose episode is over.
  void restore_one(int i, const Env::snapshot& saved, const outputs& out);
  // One game only, restored to a snapshot as it was saved, an episode that
  // is over included (the next step resets it, as after the step that ended
  // it): what a copy of the batch is made of.
  void load_one(int i, const Env::snapshot& saved);
  // One game only, a new episode from `world`, its draws going on where they
  // stand (Env::set_state). An error for a world that is over.
  void start_one(int i, const main::struct_state& world, const outputs& out);

  // Every game's observation of its world as it stands, into `out` (what
  // the last call gave, for the games it did not change since).
  void observe(const outputs& out) const;

  // One step of every game. A game whose episode ends is reset (its draws
  // going on) as the batch's autoreset mode says: on the next step (its
  // action unused) or on this one.
  void step(std::span<const std::uint8_t> actions, const outputs& out);

  Env& env(int i) { return *envs_.at(std::size_t(i)); }
  const Env& env(int i) const { return *envs_.at(std::size_t(i)); }

  // Whether game i's last step ended its episode, and that episode's final
  // world (its last state), score, tick and step counts. Under next-step autoreset
  // the game is reset on its next step; under same-step it already was.
  bool ended(int i) const { return ended_.at(std::size_t(i)) != 0; }
  const main::struct_state& final_state(int i) const;
  const Number& final_score(int i) const { return final_state(i).score; }
  std::int64_t final_ticks(int i) const { return final_ticks_.at(std::size_t(i)); }
  std::int64_t final_steps(int i) const { return final_steps_.at(std::size_t(i)); }

 private:
  void check(const outputs& out, bool with_rewards) const;
  void write_observation(int i, std::span<float> states, std::span<std::uint8_t> pixels) const;
  void write_observation(int i, const outputs& out) const {
    write_observation(i, out.states, out.pixels);
  }
  void step_range(int first, int last, std::span<const std::uint8_t> actions, const outputs& out);

  batch_config settings_;
  // Started before the games are made: a process short of memory fails
  // here, with a clear error, rather than in a thread's first breath.
  worker_pool pool_;
  std::vector<std::unique_ptr<Env>> envs_;
  std::vector<std::uint8_t> ended_;
  std::vector<std::int64_t> final_ticks_;
  std::vector<std::int64_t> final_steps_;
  std::vector<main::struct_state> finals_;  // same-step: the ended episodes' last worlds
};

}  // namespace gapbird::env
