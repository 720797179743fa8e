#include "virtual_display.hpp"

#include <stdexcept>

namespace gapbird::testing {

namespace {

std::vector<std::string> xvfb_command(int width, int height) {
  return {"Xvfb", "-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
          "-nolisten", "tcp"};
}

}  // namespace

virtual_display::virtual_display(std::chrono::milliseconds patience, int width, int height)
    : server_(xvfb_command(width, height), {}) {
  bool ready = server_.wait_for_output(
      [](const std::string& out) { return out.find('\n') != std::string::npos; }, patience);
  if (!ready) throw std::runtime_error("Xvfb reported no display: " + server_.errors());
  name_ = std::string(":").append(server_.output(), 0, server_.output().find('\n'));
}

}  // namespace gapbird::testing
