#include "env/batch.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GAPBIRD_PAUSE() _mm_pause()
#else
#define GAPBIRD_PAUSE() ((void)0)
#endif

namespace gapbird::env {

namespace {

// A step of a thousand games takes tens of microseconds, and a caller in
// Python takes about as long between two steps: a waiting thread spins for
// up to this long before it sleeps, so that handing a step out and
// collecting it costs no system calls (and no wait to be scheduled again)
// while steps follow each other. With more threads than processors a
// spinning thread would only keep the one it waits for off the processor, so
// then it sleeps at once.
constexpr auto spin_time = std::chrono::microseconds(200);

bool spin_allowed(int threads) {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 || unsigned(threads) <= processors;
}

template <class T>
void wait_while_equal(const std::atomic<T>& value, T old, bool spin) {
  if (spin) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (int i = 0;; ++i) {
      if (value.load(std::memory_order_acquire) != old) return;
      GAPBIRD_PAUSE();
      if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) break;
    }
  }
  while (value.load(std::memory_order_acquire) == old) value.wait(old, std::memory_order_acquire);
}

}  // namespace

Batch::Batch(batch_config settings) : settings_(std::move(settings)) {
  if (settings_.num_envs <= 0) throw error("Batch: expected at least one game");
  if (settings_.threads <= 0) throw error("Batch: expected at least one thread");
  settings_.threads = std::min(settings_.threads, settings_.num_envs);
  spin_ = spin_allowed(settings_.threads);
  envs_.reserve(std::size_t(settings_.num_envs));
  for (int i = 0; i < settings_.num_envs; ++i)
    envs_.push_back(std::make_unique<Env>(settings_.game));
  ended_.assign(std::size_t(settings_.num_envs), 0);
  failures_.resize(std::size_t(settings_.threads));
  for (int w = 1; w < settings_.threads; ++w) workers_.emplace_back(&Batch::worker, this, w);
}

Batch::~Batch() {
  stopping_.store(true, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  generation_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::size_t Batch::observation_length() const noexcept {
  switch (settings_.observations) {
    case obs_kind::state:
      return observation_size;
    case obs_kind::pixels:
      return std::size_t(settings_.game.small_width) * std::size_t(settings_.game.small_height);
    case obs_kind::rgb:
      return frame_bytes;
  }
  return 0;
}

void Batch::check(const outputs& out, bool with_rewards) const {
  const std::size_t n = envs_.size();
  const std::size_t length = n * observation_length();
  const bool room = settings_.observations == obs_kind::state ? out.states.size() >= length
                                                              : out.pixels.size() >= length;
  if (!room) throw error("Batch: the observation buffer holds less than " + std::to_string(length));
  if (with_rewards &&
      (out.rewards.size() < n || out.terminated.size() < n || out.truncated.size() < n)) {
    throw error("Batch: the reward and flag buffers hold fewer than " + std::to_string(n) +
                " values");
  }
}

void Batch::write_observation(int i, const outputs& out) const {
  const Env& e = *envs_[std::size_t(i)];
  const std::size_t length = observation_length();
  const std::size_t at = std::size_t(i) * length;
  switch (settings_.observations) {
    case obs_kind::state:
      e.observe(out.states.subspan(at, length));
      return;
    case obs_kind::pixels:
      e.render_small(out.pixels.subspan(at, length));
      return;
    case obs_kind::rgb:
      e.render_rgb(out.pixels.subspan(at, length));
      return;
  }
}

void Batch::reset(std::uint64_t seed, const outputs& out) {
  check(out, false);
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

void Batch::step_range(int first, int last, std::span<const std::uint8_t> actions,
                       const outputs& out) {
  const bool state_obs = settings_.observations == obs_kind::state;
  for (int i = first; i < last; ++i) {
    const std::size_t k = std::size_t(i);
    Env& e = *envs_[k];
    if (ended_[k]) {
      e.reset();
      ended_[k] = 0;
      write_observation(i, out);
      out.rewards[k] = 0.0f;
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
    out.rewards[k] = static_cast<float>(r.reward);
    out.terminated[k] = r.terminated;
    out.truncated[k] = r.truncated;
    ended_[k] = r.terminated || r.truncated;
  }
}

void Batch::step(std::span<const std::uint8_t> actions, const outputs& out) {
  if (actions.size() < envs_.size()) {
    throw error("Batch: expected " + std::to_string(envs_.size()) + " actions, given " +
                std::to_string(actions.size()));
  }
  for (std::size_t k = 0; k < envs_.size(); ++k) {
    if (actions[k] > 1 && !ended_[k]) {
      throw error("Batch: expected actions 0 or 1; game " + std::to_string(k) + " was given " +
                  std::to_string(int(actions[k])));
    }
  }
  check(out, true);
  run_all(actions, out);
}

void Batch::run_all(std::span<const std::uint8_t> actions, const outputs& out) {
  const int t = settings_.threads;
  const int n = size();
  if (t == 1) {
    step_range(0, n, actions, out);
    return;
  }
  job_actions_ = actions;
  job_out_ = &out;
  pending_.store(t - 1, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  generation_.notify_all();
  try {
    step_range(0, n / t, actions, out);
  } catch (...) {
    failures_[0] = std::current_exception();
  }
  for (int left = pending_.load(std::memory_order_acquire); left != 0;
       left = pending_.load(std::memory_order_acquire)) {
    wait_while_equal(pending_, left, spin_);
  }
  for (std::exception_ptr& f : failures_) {
    if (f) {
      std::exception_ptr first = f;
      for (std::exception_ptr& g : failures_) g = nullptr;
      std::rethrow_exception(first);
    }
  }
}

void Batch::worker(int index) {
  std::uint64_t seen = 0;
  for (;;) {
    wait_while_equal(generation_, seen, spin_);
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    const int t = settings_.threads;
    const int n = size();
    try {
      step_range(n * index / t, n * (index + 1) / t, job_actions_, *job_out_);
    } catch (...) {
      failures_[std::size_t(index)] = std::current_exception();
    }
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    pending_.notify_all();
  }
}

}  // namespace gapbird::env
