#pragma once
// What the loop waits for: a clock and the player's events. A window backend
// provides them; the tests provide a scripted source with a fake clock.
#include <limits>
#include <optional>
#include <string>

#include "platform/worldloop/rate.hpp"

namespace worldloop {

// A deadline that never comes: the loop waits for events only.
inline constexpr millis never = std::numeric_limits<millis>::max();

struct event {
  enum class kind { key_press, window_closed };
  kind what;
  std::string key;  // the key's name, for a key press

  static event key_press(std::string name) { return {kind::key_press, std::move(name)}; }
  static event window_closed() { return {kind::window_closed, {}}; }
};

class event_source {
 public:
  virtual ~event_source() = default;

  // Milliseconds on a monotonic clock; only differences matter.
  virtual millis now() = 0;

  // The next event, waiting for one until the clock reaches `deadline`; empty
  // when the deadline passed without one. A deadline already past still
  // returns an event that is waiting, so events are never starved by a loop
  // that is behind. Key releases and anything else the loop does not act on
  // are consumed here and never returned.
  virtual std::optional<event> wait_until(millis deadline) = 0;
};

}  // namespace worldloop
