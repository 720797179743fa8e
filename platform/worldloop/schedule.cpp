/*
 * Alternates between one blocking wait and one step: a wait ends with an event or at the planned
 * tick, and the step's result decides whether the loop stops or owes a frame.
 */
#include "platform/worldloop/schedule.hpp"

namespace worldloop {

loop_end drive(event_source& events, std::optional<millis> interval, loop_steps& steps) {
  millis next_tick = interval ? add_saturating(events.now(), *interval) : never;
  bool unshown = false;
  for (;;) {
    // Several changed steps in a row end in one present, of the latest state.
    if (unshown && events.now() < next_tick) {
      steps.present();
      unshown = false;
    }
    std::optional<event> next = events.wait_until(next_tick);
    step_result result;
    if (next) {
      if (next->what == event::kind::window_closed) return loop_end::closed;
      result = steps.key(next->key);
    } else {
      if (events.now() < next_tick) continue;  // woke before the deadline
      result = steps.tick();
      // With interval 30, a tick planned for 100 that ends at 170 leaves 130 and 160 overdue; both
      // run before the frame is presented, then 190 is awaited.
      next_tick = add_saturating(next_tick, *interval);
    }
    if (result == step_result::stopped) return loop_end::stopped;
    if (result == step_result::changed) unshown = true;
  }
}

void wait_for_close(event_source& events) {
  for (;;) {
    std::optional<event> next = events.wait_until(never);
    // An empty result is possible here too, so it just waits again.
    if (next && next->what == event::kind::window_closed) return;
  }
}

}  // namespace worldloop
