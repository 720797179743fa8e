// Once games are under way, a step allocates nothing: this program counts
// every allocation made through operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "env/batch.hpp"
#include "env/env.hpp"

namespace {
// Shared by both tests and never set back, so a test compares the count before and after a stretch
// of steps. Atomic, because a batch with two threads may allocate from either.
std::atomic<long> allocations{0};
}  // namespace

// malloc(0) may return null without having failed, so an empty request asks for one byte, and a
// null then means real failure.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Memory from the malloc above has to go back through free, whichever of these forms of delete is
// called.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

int flap_low(const float* o) { return o[0] > 0.5f && o[1] > 0.0f ? 1 : 0; }

}  // namespace

TEST(Allocation, NoneInTheSteadyStateOfABatch) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    gapbird::env::batch_config c;
    c.num_envs = 64;
    c.threads = threads;
    // With at most 500 ticks to an episode, 5000 steps see each game end at least nine times.
    c.game.max_episode_ticks = 500;  // many ends and resets on the way
    gapbird::env::Batch b(c);
    const std::size_t n = 64;
    gapbird::env::batch_buffers buffers = b.make_buffers();
    const gapbird::env::outputs out = buffers.view();
    std::vector<std::uint8_t> actions(n);
    b.reset(5, out);
    const auto run = [&](int steps) {
      for (int s = 0; s < steps; ++s) {
        for (std::size_t i = 0; i < n; ++i) {
          actions[i] = std::uint8_t(flap_low(buffers.state(int(i)).data()));
        }
        b.step(actions, out);
      }
    };
    run(5000);  // warm-up: the lists grow to what the games need
    const long before = allocations.load();
    run(5000);
    EXPECT_EQ(allocations.load() - before, 0);
  }
}

TEST(Allocation, NoneInTheSteadyStateOfOneEnv) {
  gapbird::env::Env e;
  e.reset(9);
  const auto run = [&](int steps) {
    gapbird::env::observation o = e.observe();
    for (int s = 0; s < steps; ++s) {
      const gapbird::env::step_result r = e.step(flap_low(o.data()));
      o = r.terminated || r.truncated ? e.reset() : r.obs;
    }
  };
  run(20000);
  const long before = allocations.load();
  run(20000);
  EXPECT_EQ(allocations.load() - before, 0);
}
