#pragma once
// A virtual X display for one test: an Xvfb of its own, stopped with the
// object. Xvfb picks a free display number and reports it once it accepts
// connections, so tests may run side by side.
#include <chrono>
#include <string>

#include "child_process.hpp"

namespace gapbird::testing {

class virtual_display {
 public:
  // Starts Xvfb with one 24-bit screen of `width` x `height` and waits up to
  // `patience` for it to be ready; throws std::runtime_error when it is not.
  explicit virtual_display(std::chrono::milliseconds patience, int width = 1024, int height = 1024);

  // The display's name, ":N".
  const std::string& name() const { return name_; }

 private:
  child_process server_;
  std::string name_;
};

}  // namespace gapbird::testing
