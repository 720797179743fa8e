/*
 * Steps a set of independent games as one, writing each game's results at its own place in the
 * caller's buffers. Calls that write results check the buffer sizes before any game changes; step
 * also checks the actions, then splits the games into ranges that the pool's threads run through
 * step_range. The ended_ flags link one call to the next: step_range sets them when an episode
 * ends, and under next-step autoreset the following step reads them to reset instead of play.
 * Resets, restores and starts clear them, so the next step plays the game.
 */
#include "env/batch.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace gapbird::env {

namespace {

// Refuses counts below one and caps the threads at the number of games, so 8 threads for 3 games
// become 3 and no thread is left without a game.
batch_config checked(batch_config settings) {
  if (settings.num_envs <= 0) throw error("Batch: expected at least one game");
  if (settings.threads <= 0) throw error("Batch: expected at least one thread");
  settings.threads = std::min(settings.threads, settings.num_envs);
  return settings;
}

}  // namespace

// The settings are checked while settings_ is initialised, ahead of pool_, so the pool is built
// with the capped thread count.
Batch::Batch(batch_config settings)
    : settings_(checked(std::move(settings))), pool_(settings_.threads) {
  envs_.reserve(std::size_t(settings_.num_envs));
  for (int i = 0; i < settings_.num_envs; ++i)
    envs_.push_back(std::make_unique<Env>(settings_.game));
  // One byte per game, so threads stepping neighbouring games can write their flags at the same
  // time; the packed bits of a vector<bool> would not allow that.
  ended_.assign(std::size_t(settings_.num_envs), 0);
  final_ticks_.assign(std::size_t(settings_.num_envs), 0);
  final_steps_.assign(std::size_t(settings_.num_envs), 0);
  if (settings_.autoreset_mode == autoreset::same_step) finals_.resize(envs_.size());
}

Batch::~Batch() = default;

// Asking the first game is enough: all are made from the same settings, and checked guarantees
// there is at least one.
std::size_t Batch::observation_length() const noexcept {
  return envs_.front()->observation_length();
}

batch_buffers Batch::make_buffers() const {
  const std::size_t n = envs_.size();
  const std::size_t length = n * observation_length();
  const bool same_step = settings_.autoreset_mode == autoreset::same_step;
  batch_buffers b;
  if (settings_.game.obs_type == obs_kind::state) {
    b.states.resize(length);
    if (same_step) b.final_states.resize(length);
  } else {
    b.pixels.resize(length);
    if (same_step) b.final_pixels.resize(length);
  }
  b.rewards.resize(n);
  b.terminated.resize(n);
  b.truncated.resize(n);
  return b;
}

// Under same-step autoreset the game has already moved on to a new episode, so the copy kept by
// step_range is returned. Under next-step it still stands in its last world until the next step
// resets it.
const main::struct_state& Batch::final_state(int i) const {
  if (settings_.autoreset_mode == autoreset::same_step) return finals_.at(std::size_t(i));
  return env(i).state();
}

void Batch::check(const outputs& out, bool with_rewards) const {
  const std::size_t n = envs_.size();
  const std::size_t length = n * observation_length();
  const bool room = settings_.game.obs_type == obs_kind::state ? out.states.size() >= length
                                                               : out.pixels.size() >= length;
  if (!room) throw error("Batch: the observation buffer holds less than " + std::to_string(length));
  if (with_rewards &&
      (out.rewards.size() < n || out.terminated.size() < n || out.truncated.size() < n)) {
    throw error("Batch: the reward and flag buffers hold fewer than " + std::to_string(n) +
                " values");
  }
  if (with_rewards && settings_.autoreset_mode == autoreset::same_step) {
    const bool final_room = settings_.game.obs_type == obs_kind::state
                                ? out.final_states.size() >= length
                                : out.final_pixels.size() >= length;
    if (!final_room) {
      throw error("Batch: the final-observation buffer holds less than " + std::to_string(length));
    }
  }
}

// Game 2 starts at twice the observation length. Only the span of the batch's own kind is cut; the
// other may be empty, and taking a subspan past its end would be undefined.
void Batch::write_observation(int i, std::span<float> states,
                              std::span<std::uint8_t> pixels) const {
  const std::size_t length = observation_length();
  const std::size_t at = std::size_t(i) * length;
  const bool state_obs = settings_.game.obs_type == obs_kind::state;
  envs_[std::size_t(i)]->write_observation(state_obs ? states.subspan(at, length) : states,
                                           state_obs ? pixels : pixels.subspan(at, length));
}

void Batch::reset(std::uint64_t seed, const outputs& out) {
  check(out, false);
  // The largest seed whose last game still fits: with 4 games, the maximum minus 3. Subtracting
  // here avoids computing seed + i, which would wrap round to small seeds.
  const std::uint64_t last_first =
      std::numeric_limits<std::uint64_t>::max() - std::uint64_t(size() - 1);
  if (seed > last_first) {
    throw error("Batch: game i is seeded with seed + i, so with " + std::to_string(size()) +
                " games the seed must be at most " + std::to_string(last_first) + ", given " +
                std::to_string(seed));
  }
  for (int i = 0; i < size(); ++i) {
    envs_[std::size_t(i)]->reset(seed + std::uint64_t(i));
    ended_[std::size_t(i)] = 0;
    write_observation(i, out);
  }
}

void Batch::reset(const outputs& out) {
  check(out, false);
  for (int i = 0; i < size(); ++i) {
    envs_[std::size_t(i)]->reset();
    ended_[std::size_t(i)] = 0;
    write_observation(i, out);
  }
}

void Batch::reset_one(int i, std::uint64_t seed, const outputs& out) {
  check(out, false);
  env(i).reset(seed);
  ended_[std::size_t(i)] = 0;
  write_observation(i, out);
}

void Batch::reset_one(int i, const outputs& out) {
  check(out, false);
  env(i).reset();
  ended_[std::size_t(i)] = 0;
  write_observation(i, out);
}

void Batch::restore_one(int i, const Env::snapshot& saved, const outputs& out) {
  check(out, false);
  if (saved.terminated || saved.truncated) {
    throw error("restore: game " + std::to_string(i) +
                ": the snapshot's episode is over; a game starts only where one goes on");
  }
  Env& e = env(i);
  // Restoring or writing the observation may throw after the game has changed, so the old state is
  // saved first and put back. The ended flag is cleared only after success.
  const Env::snapshot before = e.save();
  try {
    e.restore(saved);
    write_observation(i, out);
  } catch (...) {
    e.restore(before);  // refused: the game as it was
    throw;
  }
  ended_[std::size_t(i)] = 0;
}

void Batch::start_one(int i, const main::struct_state& world, const outputs& out) {
  check(out, false);
  Env& e = env(i);
  const Env::snapshot before = e.save();
  try {
    e.set_state(world);
    // Whether the world is over is known only once the game has taken it on, so this test follows
    // set_state and relies on the catch below to undo it.
    if (e.terminated()) {
      throw error("start: game " + std::to_string(i) +
                  ": the world is over; a game starts only where one goes on");
    }
    write_observation(i, out);
  } catch (...) {
    e.restore(before);  // refused: the game as it was
    throw;
  }
  ended_[std::size_t(i)] = 0;
}

// Writes no observation; observe can fetch it afterwards. The final counts are copied even for a
// running episode, where the next end overwrites them.
void Batch::load_one(int i, const Env::snapshot& saved) {
  env(i).restore(saved);
  ended_[std::size_t(i)] = saved.terminated || saved.truncated;
  final_ticks_[std::size_t(i)] = saved.ticks;
  final_steps_[std::size_t(i)] = saved.steps;
}

void Batch::observe(const outputs& out) const {
  check(out, false);
  for (int i = 0; i < size(); ++i) write_observation(i, out);
}

// Runs on several threads at once without locks: each call touches only the games from first up
// to, but not including, last, and their places in the buffers.
void Batch::step_range(int first, int last, std::span<const std::uint8_t> actions,
                       const outputs& out) {
  const bool state_obs = settings_.game.obs_type == obs_kind::state;
  const bool same_step = settings_.autoreset_mode == autoreset::same_step;
  for (int i = first; i < last; ++i) {
    const std::size_t k = std::size_t(i);
    Env& e = *envs_[k];
    // Under same-step the flag stays set after the game was already reset, so it must not cause a
    // second reset here.
    if (ended_[k] && !same_step) {
      e.reset();
      ended_[k] = 0;
      write_observation(i, out);
      out.rewards[k] = 0.0;
      out.terminated[k] = 0;
      out.truncated[k] = 0;
      continue;
    }
    const step_result r = e.step(actions[k]);
    if (state_obs) {
      std::memcpy(out.states.data() + k * observation_size, r.obs.data(), sizeof r.obs);
    } else {
      write_observation(i, out);
    }
    out.rewards[k] = r.reward;
    out.terminated[k] = r.terminated;
    out.truncated[k] = r.truncated;
    ended_[k] = r.terminated || r.truncated;
    if (!ended_[k]) continue;
    final_ticks_[k] = e.ticks();
    final_steps_[k] = e.steps();
    // Order matters: the final observation and world are taken before the reset replaces them, and
    // the new episode's first observation then overwrites the one written above.
    if (same_step) {
      if (state_obs) {
        std::memcpy(out.final_states.data() + k * observation_size, r.obs.data(), sizeof r.obs);
      } else {
        write_observation(i, out.final_states, out.final_pixels);
      }
      finals_[k] = e.state();
      e.reset();
      write_observation(i, out);
    }
  }
}

void Batch::step(std::span<const std::uint8_t> actions, const outputs& out) {
  if (actions.size() < envs_.size()) {
    throw error("Batch: expected " + std::to_string(envs_.size()) + " actions, given " +
                std::to_string(actions.size()));
  }
  const bool same_step = settings_.autoreset_mode == autoreset::same_step;
  for (std::size_t k = 0; k < envs_.size(); ++k) {
    // All actions are checked before any game moves, so an error leaves the whole batch unstepped.
    // A game about to be reset ignores its action, so any value passes there.
    if (actions[k] > 1 && (same_step || !ended_[k])) {
      throw error("Batch: expected actions 0 or 1; game " + std::to_string(k) + " was given " +
                  std::to_string(int(actions[k])));
    }
  }
  check(out, true);
  const int t = pool_.threads();
  const int n = size();
  // Consecutive ranges that meet without gap or overlap: 10 games on 4 threads give 0-2, 2-5, 5-7
  // and 7-10, each end excluded, so sizes differ by at most one.
  auto share = [&](int k) { step_range(n * k / t, n * (k + 1) / t, actions, out); };
  pool_.run(share);
}

}  // namespace gapbird::env
