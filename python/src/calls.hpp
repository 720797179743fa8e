// What every call of the binding does around its C++ work, in one place.
//
// A call reads and checks its arguments first, with the interpreter lock
// held (Python's objects are read only then: values.hpp, arrays.hpp,
// settings.hpp). Its work (games stepped, frames drawn, plans searched)
// then runs through `unlocked`: without the interpreter lock, so other
// Python threads go on meanwhile; under the object's own `call_lock` when
// the object has one, so two threads sharing it take turns, after whatever
// jitted work of the object's XLA handle is in flight; and with the C++
// errors that nanobind does not translate by itself raised as Python's.
// The results become Python objects after, with the interpreter lock again.
#pragma once

#include <nanobind/nanobind.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "env/par.hpp"

namespace gapbird::binding {

namespace nb = nanobind;

// One caller at a time on one object, in the order its callers' programs
// make their calls.
//
// Serialises the calls that release the interpreter lock, so that two
// Python threads sharing a batch take turns instead of stepping the same
// games at once. Taken with the interpreter lock released (a thread waiting
// for it keeps no other Python thread from running).
//
// JAX runs a jitted program after the call that dispatched it returns: a
// Python call on the games made then would land inside the program's steps.
// An object whose games an XLA handle steps is given the way to wait for the
// dispatched programs (`wait_for_jitted`), and every Python call waits for
// them before its turn, so the games see the calls in the program's order.
//
// After a fork the child has only the forking thread: a lock held then by
// another thread would never be released. The first call in a child notices
// the new process; if the object was in use at the fork, its games may be
// half-stepped, and every call says so instead of hanging.
class call_lock {
 public:
  // Call with the interpreter lock released.
  std::unique_lock<std::mutex> acquire();

  // From here on, every call through `unlocked` first calls `wait` (a
  // Python callable, with the interpreter lock held).
  void wait_for_jitted(nb::object wait) { wait_ = std::move(wait); }
  // Call with the interpreter lock held.
  void wait_for_jitted_work() const {
    if (wait_.is_valid()) wait_();
  }

 private:
  void after_fork(pid_t now);

  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::atomic<pid_t> pid_{::getpid()};
  bool forked_in_use_ = false;
  nb::object wait_;
};

// MemoryError("CALL: not enough memory[ for MAKING]"). Called with the
// interpreter lock held.
[[noreturn]] void raise_out_of_memory(std::string_view call, std::string_view making);

// Runs f without the interpreter lock. The errors its C++ work can end with
// that nanobind would not put in the call's words: running out of memory
// names the call and what it was making (`making`, may be empty), and a
// search that a signal stopped raises that signal's error (KeyboardInterrupt);
// the rest reach Python as the module's exceptions (module.cpp).
template <class F>
auto unlocked(std::string_view call, std::string_view making, F&& f) -> decltype(f()) {
  try {
    nb::gil_scoped_release released;
    return f();
  } catch (const std::bad_alloc&) {
    raise_out_of_memory(call, making);
  } catch (const env::cancelled&) {
    throw nb::python_error();  // the KeyboardInterrupt (or other signal's error) it met
  }
}

template <class F>
auto unlocked(std::string_view call, F&& f) -> decltype(f()) {
  return unlocked(call, {}, std::forward<F>(f));
}

// The same, after the object's jitted work in flight and with its lock held.
template <class F>
auto unlocked(std::string_view call, call_lock& lock, F&& f) -> decltype(f()) {
  lock.wait_for_jitted_work();
  return unlocked(call, {}, [&]() -> decltype(f()) {
    const std::unique_lock<std::mutex> held = lock.acquire();
    return f();
  });
}

}  // namespace gapbird::binding
