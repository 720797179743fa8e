#pragma once
// A virtual X display for one test: an Xvfb of its own, stopped with the
// object. Xvfb picks a free display number and reports it once it accepts
// connections, so tests may run side by side.
#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace gapbird::testing {

class virtual_display {
 public:
  // Starts Xvfb with one 24-bit screen of `width` x `height` and waits up to
  // `patience` for it to be ready; throws std::runtime_error when it is not.
  explicit virtual_display(std::chrono::milliseconds patience, int width = 1024, int height = 1024);

  ~virtual_display();
  virtual_display(const virtual_display&) = delete;
  virtual_display& operator=(const virtual_display&) = delete;

  // The display's name, ":N".
  const std::string& name() const { return name_; }

  // The test's own connection to the display (X errors are ignored on it:
  // a window may go away between two requests).
  Display* connection() const { return x_; }

  // The environment for a program shown on this display: DISPLAY set, no
  // other window system or headless driver, leak reports limited to our code.
  std::vector<env_change> program_env() const;

  // A pixel of a window, 0xRRGGBB; ~0 when it cannot be read.
  unsigned long pixel(Window w, int x, int y) const;

  // What a window manager's close button sends.
  void ask_to_close(Window w) const;

 private:
  child_process server_;
  std::string name_;
  Display* x_ = nullptr;
};

}  // namespace gapbird::testing
