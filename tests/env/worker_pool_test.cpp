// The threads a batch steps on: a fork, a thread that cannot start, and a
// failing share of a call never hang or abort the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "env/batch.hpp"
#include "env/worker_pool.hpp"
#include "game/error.hpp"

using namespace gapbird;

namespace {

// Runs `child` in a forked process; its exit status, or -1 if it was still
// running after `limit` (then it is killed): a hang shows as a failure, not
// as a test run that never ends.
template <class F>
int in_child(F child, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = child();
    } catch (...) {
      status = 99;
    }
    ::_exit(status);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct stepper {
  env::Batch batch;
  env::batch_buffers buffers;
  env::outputs out;
  std::vector<std::uint8_t> actions;

  explicit stepper(int threads)
      : batch(config(threads)), buffers(batch.make_buffers()), out(buffers.view()) {
    actions.resize(std::size_t(batch.size()));
    batch.reset(3, out);
  }
  static env::batch_config config(int threads) {
    env::batch_config c;
    c.num_envs = 64;
    c.threads = threads;
    c.game.max_episode_ticks = 50;
    return c;
  }
  // Steps with a fixed pattern of flaps; the observations written last.
  std::vector<float> run(int steps) {
    for (int s = 0; s < steps; ++s) {
      for (std::size_t i = 0; i < actions.size(); ++i) actions[i] = (s + i) % 7 == 0;
      batch.step(actions, out);
    }
    return buffers.states;
  }
};

}  // namespace

TEST(WorkerPool, ABatchSteppedBeforeAForkWorksInTheChild) {
  stepper s(2);
  s.run(20);
  stepper reference(1);
  reference.run(20);
  const std::vector<float> expected = reference.run(100);
  // The child steps the batch its parent had stepped on two threads; its
  // workers exist only in the parent, so it must start its own.
  EXPECT_EQ(in_child([&] { return s.run(100) == expected ? 0 : 1; }), 0);
  // And the parent's batch goes on as before.
  EXPECT_EQ(s.run(100), expected);
}

TEST(WorkerPool, ABatchMadeInAChildOfAChildWorks) {
  stepper s(2);
  s.run(5);
  EXPECT_EQ(in_child([&] {
              s.run(5);
              return in_child([&] {
                stepper inner(2);
                inner.run(30);
                s.run(30);
                return 0;
              });
            }),
            0);
}

TEST(WorkerPool, AFailingShareIsRethrownOnTheCallersThreadAndThePoolGoesOn) {
  env::worker_pool pool(3);
  std::atomic<int> calls{0};
  auto failing = [&](int k) {
    calls.fetch_add(1);
    if (k == 2) throw error("share 2 failed");
  };
  EXPECT_THROW(pool.run(failing), error);
  EXPECT_EQ(calls.load(), 3);
  auto fine = [&](int) { calls.fetch_add(1); };
  pool.run(fine);
  EXPECT_EQ(calls.load(), 6);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(WorkerPool, AThreadThatCannotStartIsAnErrorNamingTheCause) {
  // Under an address-space limit a few hundred threads' stacks do not fit:
  // the workers already started must be stopped, not destroyed while
  // running (which ends the process), and the error must say why.
  const int status = in_child([] {
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = rlim_t{1} << 30;  // 1 GiB: about a hundred 8 MiB stacks
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    try {
      env::batch_config c;
      c.num_envs = 2000;
      c.threads = 1000;
      env::Batch b(c);
    } catch (const error& e) {
      const std::string what = e.what();
      return what.find("could not start worker thread") != std::string::npos ? 0 : 3;
    } catch (const std::bad_alloc&) {
      return 4;
    }
    return 5;
  });
  EXPECT_EQ(status, 0);
}
#endif
