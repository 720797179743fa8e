#pragma once
// A backend is the loop's window: it shows frames and supplies the clock and
// the player's events. The SDL window (window.hpp) is one; tests script one.
#include <string>

#include "platform/worldloop/events.hpp"

namespace worldloop {

template <class Frame>
class backend : public event_source {
 public:
  // Opens the one window, titled `title`, its drawing area the size of
  // `first` for as long as it is open, and shows `first` in it.
  virtual void open(const std::string& title, const Frame& first) = 0;

  // Shows a frame in the open window.
  virtual void show(const Frame& frame) = 0;

  // Closes the window at once. Safe to call when it is not open, and more
  // than once.
  virtual void close() noexcept = 0;
};

}  // namespace worldloop
