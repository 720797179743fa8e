#include "env/worker_pool.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

#include "game/error.hpp"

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

worker_pool::worker_pool(int threads) : threads_(threads), pid_(::getpid()) {
  if (threads_ <= 0) throw error("worker_pool: expected at least one thread");
  spin_ = spin_allowed(threads_);
  failures_.resize(std::size_t(threads_));
  start_workers();
}

worker_pool::~worker_pool() {
  // Workers of the process that forked us are not ours to stop (and do not
  // exist here); only this process's own are joined.
  if (::getpid() == pid_) stop_workers();
}

void worker_pool::start_workers() {
  stopping_.store(false, std::memory_order_release);
  workers_.reserve(std::size_t(threads_ - 1));
  // Each worker waits for the generation after this one: a call handed out
  // before a new worker first looks is still seen.
  const std::uint64_t now = generation_.load(std::memory_order_acquire);
  for (int w = 1; w < threads_; ++w) {
    try {
      workers_.emplace_back(&worker_pool::worker, this, w, now);
    } catch (const std::system_error& e) {
      // A std::thread destroyed while joinable ends the process: stop the
      // ones already running before reporting.
      stop_workers();
      throw error("could not start worker thread " + std::to_string(w) + " of " +
                  std::to_string(threads_ - 1) + ": " + e.what() + " (try fewer threads)");
    }
  }
}

void worker_pool::stop_workers() noexcept {
  stopping_.store(true, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  generation_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void worker_pool::run_erased(void* job, thunk call) {
  if (threads_ == 1) {
    call(job, 0);
    return;
  }
  if (const pid_t now = ::getpid(); now != pid_) {
    // The first call in a forked child. The std::thread objects name threads
    // of the parent: they can be neither joined nor destroyed here (a
    // joinable std::thread ends the process when destroyed), so their
    // handful of bytes is left behind on purpose, and new workers start.
    new std::vector<std::thread>(std::move(workers_));
    workers_.clear();
    pending_.store(0, std::memory_order_relaxed);
    for (std::exception_ptr& f : failures_) f = nullptr;
    pid_ = now;
    start_workers();
  }
  job_ = job;
  call_ = call;
  pending_.store(threads_ - 1, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  generation_.notify_all();
  try {
    call(job, 0);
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

void worker_pool::worker(int index, std::uint64_t seen) {
  for (;;) {
    wait_while_equal(generation_, seen, spin_);
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    try {
      call_(job_, index);
    } catch (...) {
      failures_[std::size_t(index)] = std::current_exception();
    }
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    pending_.notify_all();
  }
}

}  // namespace gapbird::env
