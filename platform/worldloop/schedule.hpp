#pragma once
// When the loop does what: the timing and the event waiting, independent of
// the state's and the frame's types (loop.hpp supplies the typed steps).
#include <optional>
#include <string>

#include "platform/worldloop/events.hpp"

namespace worldloop {

enum class step_result {
  unchanged,  // nothing was called: there is no new state to show
  changed,    // a new state, not a stopping one, with its frame drawn
  stopped,    // a new state for which the stop predicate holds
};

// The typed half of the loop: each call runs the callbacks for one tick or
// one key press and says what came of it.
class loop_steps {
 public:
  virtual step_result tick() = 0;
  virtual step_result key(const std::string& name) = 0;
  // Shows the frame of the latest state.
  virtual void present() = 0;

 protected:
  ~loop_steps() = default;
};

enum class loop_end { stopped, closed };

// Runs ticks every `interval` ms (none when empty) and key presses as they
// come, one at a time, until a step stops the game or the window is closed.
//
// Ticks keep their pace: each tick is planned one interval after the
// previous tick's planned time, not after the moment it actually ran, so a
// slow callback or a slow frame does not push later ticks back. Ticks that
// fell due meanwhile run back to back. Events that are waiting are taken
// before an overdue tick. The latest frame is presented only when no tick is
// overdue, so a loop that is behind catches up without showing stale frames.
loop_end drive(event_source& events, std::optional<millis> interval, loop_steps& steps);

// After a stop that leaves the window open: waits until the player closes
// it, ignoring keys.
void wait_for_close(event_source& events);

}  // namespace worldloop
