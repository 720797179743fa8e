#pragma once
// The SDL2 window backend: one window, its drawing area the size of the first
// frame, painted in software (no OpenGL: the window surface is plain
// memory), key presses turned into key names, the window's close button
// reported as the end of the game.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/worldloop/backend.hpp"
#include "platform/worldloop/loop.hpp"

namespace worldloop {

// Pixels to paint a frame into: `height` rows of `width` 32-bit pixels, each
// row `stride_bytes` after the previous one, a pixel being 0xAARRGGBB as a
// native-endian integer (the layout of a Cairo RGB24 or ARGB32 image surface;
// the top byte is ignored).
struct canvas {
  std::uint32_t* pixels;
  int width;
  int height;
  int stride_bytes;
};

struct frame_size {
  int width;
  int height;
};

// What the window needs to know of a frame: its size, and how to paint it
// with its top-left corner at the canvas's top-left corner, clipped to the
// canvas. The canvas is the window's drawing area (the first frame's size);
// a frame of another size is painted into it as far as it reaches, on black.
template <class Frame>
struct frame_painter {
  std::function<frame_size(const Frame&)> size;
  std::function<void(const Frame&, const canvas&)> paint;
};

// Raised when the window cannot be opened or drawn in. The message begins
// with what failed, e.g.
//   cannot open a window: no display (DISPLAY is not set)
class window_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The frame-independent half of the SDL window.
//
// A window needs a display: with no video driver asked for (SDL_VIDEODRIVER
// unset) and neither DISPLAY nor WAYLAND_DISPLAY set, opening fails with
// "cannot open a window: no display (DISPLAY is not set)" instead of running
// invisibly. A headless driver ("dummy", "offscreen") runs only when asked
// for by name through SDL_VIDEODRIVER.
class sdl_screen {
 public:
  sdl_screen();
  ~sdl_screen();
  sdl_screen(const sdl_screen&) = delete;
  sdl_screen& operator=(const sdl_screen&) = delete;

  void open(const std::string& title, frame_size size);
  // Paints through `paint` into the window's pixels (directly when the
  // window's surface is 32-bit xRGB, through a converted copy otherwise)
  // and puts them on the screen.
  void show(frame_size frame, const std::function<void(const canvas&)>& paint);
  void close() noexcept;
  // Whether the window was taken away (destroyed by another X client, or
  // its display connection broken); the next wait then reports it closed.
  bool lost() const noexcept;

  // Milliseconds since the video system started.
  millis now();
  // Key presses (auto-repeated ones included) and the window's closing.
  std::optional<event> wait_until(millis deadline);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

template <class Frame>
class sdl_window final : public backend<Frame> {
 public:
  explicit sdl_window(frame_painter<Frame> painter) : painter_(std::move(painter)) {
    if (!painter_.size || !painter_.paint) {
      throw std::invalid_argument("frame_painter: expected a size and a paint function");
    }
  }

  void open(const std::string& title, const Frame& first) override {
    screen_.open(title, painter_.size(first));
    show(first);
  }

  void show(const Frame& frame) override {
    screen_.show(painter_.size(frame), [&](const canvas& c) { painter_.paint(frame, c); });
  }

  void close() noexcept override { screen_.close(); }
  millis now() override { return screen_.now(); }
  std::optional<event> wait_until(millis deadline) override { return screen_.wait_until(deadline); }

 private:
  frame_painter<Frame> painter_;
  sdl_screen screen_;
};

// Runs the world in an SDL window: run() with an sdl_window.
template <class State, class Frame>
State run_in_window(const State& initial, const settings<State, Frame>& s,
                    frame_painter<Frame> painter) {
  tick_interval_ms(s.rate);  // a bad rate is refused before SDL starts
  sdl_window<Frame> window(std::move(painter));
  return run(initial, s, window);
}

}  // namespace worldloop
