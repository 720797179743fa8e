/*
 * Starts an Xvfb server, learns its display number from its standard output and opens a client
 * connection to it. The other methods use that name and connection to set up a program's
 * environment, read its pixels and ask its windows to close.
 */
#include "virtual_display.hpp"

#include <X11/Xutil.h>

#include <stdexcept>

namespace gapbird::testing {

namespace {

std::vector<std::string> xvfb_command(int width, int height) {
  return {"Xvfb",      "-displayfd", "1",
          "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
          "-nolisten", "tcp"};
}

// Xlib's default handler would exit the test; with this one a failed XGetImage returns null.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

virtual_display::virtual_display(std::chrono::milliseconds patience, int width, int height)
    : server_(xvfb_command(width, height), {}) {
  // The newline shows that the number is complete: "12" might arrive as "1" first.
  bool ready = server_.wait_for_output(
      [](const std::string& out) { return out.find('\n') != std::string::npos; }, patience);
  if (!ready) throw std::runtime_error("Xvfb reported no display: " + server_.errors());
  // Output "7\n" gives ":7".
  name_ = std::string(":").append(server_.output(), 0, server_.output().find('\n'));
  XSetErrorHandler(ignore_x_errors);
  x_ = XOpenDisplay(name_.c_str());
  if (x_ == nullptr) throw std::runtime_error("cannot connect to the virtual display " + name_);
}

// Runs before server_ is destroyed, so the connection closes ahead of the server's stop.
virtual_display::~virtual_display() {
  if (x_ != nullptr) XCloseDisplay(x_);
}

std::vector<env_change> virtual_display::program_env() const {
  return {{"DISPLAY", name_},
          {"SDL_VIDEODRIVER", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"LSAN_OPTIONS", "suppressions=" GAPBIRD_LSAN_SUPPRESSIONS ":print_suppressions=0"}};
}

unsigned long virtual_display::pixel(Window w, int x, int y) const {
  XImage* image = XGetImage(x_, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return ~0ul;
  // The mask keeps real colours at or below 0xFFFFFF, distinct from ~0.
  const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return value;
}

void virtual_display::ask_to_close(Window w) const {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x_, w, False, NoEventMask, &e);
  // Without the flush the event could wait in Xlib's buffer.
  XFlush(x_);
}

}  // namespace gapbird::testing
