#pragma once
// The threads a Batch steps its games on: the caller's thread and T - 1
// workers that wait for a call, each run their share of it and report back.
// Handing a call out allocates nothing. Two situations that would otherwise
// hang or abort a process are handled here, because a thread pool is where
// they arise:
//  - a worker that cannot start (too many threads, no memory for a stack):
//    the workers already started are stopped and joined, and the error names
//    the cause; nothing is left running;
//  - a fork: the child has only the forking thread, so a pool used in a child
//    starts its workers again on its first call there instead of waiting for
//    workers that do not exist.
// One caller at a time: a pool is not for concurrent calls (Batch's users
// serialise them; the Python binding does it with a lock of its own).
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace gapbird::env {

class worker_pool {
 public:
  // `threads` counts the caller's thread too (so 1 starts no worker).
  explicit worker_pool(int threads);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  int threads() const noexcept { return threads_; }

  // Calls job(k) once for every k from 0 to threads() - 1, k = 0 on the
  // caller's thread, the others on the workers; returns when all are done,
  // rethrowing the first exception one of them threw.
  template <class Job>
  void run(Job& job) {
    run_erased(&job, [](void* j, int k) { (*static_cast<Job*>(j))(k); });
  }

 private:
  using thunk = void (*)(void*, int);
  void run_erased(void* job, thunk call);
  void start_workers();
  void stop_workers() noexcept;
  void worker(int index, std::uint64_t seen);

  int threads_;
  bool spin_ = false;  // whether a waiting thread spins a while before it sleeps
  pid_t pid_;          // the process the workers belong to
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> pending_{0};
  std::atomic<bool> stopping_{false};
  void* job_ = nullptr;
  thunk call_ = nullptr;
  std::vector<std::exception_ptr> failures_;
};

}  // namespace gapbird::env
