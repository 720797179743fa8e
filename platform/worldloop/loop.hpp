#pragma once
// The world loop: owns a state and runs it in a window, calling the given
// functions on every tick, key press and redraw until the game stops or the
// player closes the window; then returns the final state.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/worldloop/backend.hpp"
#include "platform/worldloop/rate.hpp"
#include "platform/worldloop/schedule.hpp"

namespace worldloop {

template <class State, class Frame>
struct settings {
  // The next state after one tick. Without it the clock does nothing.
  std::function<State(const State&)> on_tick;
  // Seconds between ticks: a positive finite number. Required (the game
  // passes one over its ticks per second); the default 0 is refused. The
  // timer counts whole milliseconds, rate x 1000 rounded down.
  double rate = 0;
  // The picture of a state. Required.
  std::function<Frame(const State&)> to_draw;
  // The next state after a key press, given the key's name (" ", "s", "S",
  // "up", "escape", ...). Without it keys are ignored. Releases call nothing.
  std::function<State(const State&, const std::string&)> on_key;
  // Whether a new state ends the game. Never asked of the initial state.
  // Without it the game ends only when the player closes the window.
  std::function<bool(const State&)> stop_when;
  // On a stop: close the window at once (true), or draw the final state
  // and keep it on show until the player closes the window (false).
  bool close_on_stop = true;
  std::string title = "World";
};

namespace detail {

template <class State, class Frame>
class stepper final : public loop_steps {
 public:
  stepper(const settings<State, Frame>& s, backend<Frame>& window, const State& initial)
      : settings_(s), window_(window), state_(initial), frame_(s.to_draw(*state_)) {}

  step_result tick() override { return advance(settings_.on_tick(*state_)); }

  step_result key(const std::string& name) override {
    if (!settings_.on_key) return step_result::unchanged;
    return advance(settings_.on_key(*state_, name));
  }

  void present() override { window_.show(*frame_); }

  void draw() { frame_.emplace(settings_.to_draw(*state_)); }
  const Frame& frame() const { return *frame_; }
  const State& state() const { return *state_; }

 private:
  // The new state replaces the current one; the stop predicate is asked of
  // it, and only a state that goes on is drawn.
  step_result advance(State next) {
    state_.emplace(std::move(next));
    if (settings_.stop_when && settings_.stop_when(*state_)) return step_result::stopped;
    draw();
    return step_result::changed;
  }

  const settings<State, Frame>& settings_;
  backend<Frame>& window_;
  // Held in optionals so that neither type needs to be assignable.
  std::optional<State> state_;
  std::optional<Frame> frame_;
};

// Closes the window however run() is left, so that an exception from a
// callback reaches the caller with the window already gone.
template <class Frame>
class closer {
 public:
  explicit closer(backend<Frame>& window) : window_(window) {}
  ~closer() { window_.close(); }
  closer(const closer&) = delete;
  closer& operator=(const closer&) = delete;

 private:
  backend<Frame>& window_;
};

}  // namespace detail

// Runs the world from `initial` in `window` and returns the final state.
//
// - The rate is checked first (invalid_rate); nothing is called before that.
// - to_draw is called for the initial state; its frame opens the window and
//   fixes the size of its drawing area.
// - Every interval on_tick, and on every key press on_key, is called with
//   the current state; its result becomes the current state. After every
//   new state stop_when is asked; if it holds, no callback runs any more,
//   the window closes at once (close_on_stop) and that state is returned.
//   Otherwise to_draw is called for the new state, and its frame is shown
//   unless the loop is behind and a tick is already overdue, in which case
//   the frame after the catch-up ticks is shown instead.
// - When the player closes the window, the current state is returned.
// - One callback runs at a time, on the calling thread, each given the
//   state the previous one returned.
// - An exception from a callback or the backend leaves run() after the
//   window has been closed.
template <class State, class Frame>
State run(const State& initial, const settings<State, Frame>& s, backend<Frame>& window) {
  const millis interval = tick_interval_ms(s.rate);
  if (!s.to_draw) throw std::invalid_argument("to_draw: expected a function, given none");

  detail::stepper<State, Frame> steps(s, window, initial);
  detail::closer<Frame> closing(window);
  window.open(s.title, steps.frame());

  std::optional<millis> tick_every;
  if (s.on_tick) tick_every = interval;
  loop_end end = drive(window, tick_every, steps);

  if (end == loop_end::stopped && !s.close_on_stop) {
    steps.draw();
    window.show(steps.frame());
    wait_for_close(window);
  }
  window.close();
  return steps.state();
}

}  // namespace worldloop
