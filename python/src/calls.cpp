#include "calls.hpp"

#include "game/error.hpp"

namespace gapbird::binding {

std::unique_lock<std::mutex> call_lock::acquire() {
  if (const pid_t now = ::getpid(); pid_.load(std::memory_order_acquire) != now) after_fork(now);
  std::unique_lock<std::mutex> held(*mutex_);
  if (forked_in_use_) {
    throw gapbird::error(
        "this object was in use by another thread when the process forked, so its games may "
        "be half-stepped; make a new one in the child");
  }
  return held;
}

void call_lock::after_fork(pid_t now) {
  static std::mutex fixing;  // only ever taken in a child, for the moment of the fix
  std::lock_guard<std::mutex> fix(fixing);
  if (pid_.load(std::memory_order_acquire) == now) return;
  if (mutex_->try_lock()) {
    mutex_->unlock();
  } else {
    // Held by a thread that does not exist here: left as it is, for good.
    (void)mutex_.release();
    mutex_ = std::make_unique<std::mutex>();
    forked_in_use_ = true;
  }
  pid_.store(now, std::memory_order_release);
}

void raise_out_of_memory(std::string_view call, std::string_view making) {
  std::string message = std::string(call) + ": not enough memory";
  if (!making.empty()) message += " for " + std::string(making);
  PyErr_SetString(PyExc_MemoryError, message.c_str());
  throw nb::python_error();
}

}  // namespace gapbird::binding
