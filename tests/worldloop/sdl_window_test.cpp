// The SDL window with SDL's headless "dummy" driver, asked for by name: the
// canvas a frame is painted into, and SDL's key events turned into names.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/worldloop/window.hpp"

namespace {

// Runs the SDL window against the headless driver and checks it from both ends. Frames go in
// through open and show, and a painter that fills a plain colour records the canvas it was handed
// and one old pixel. Input goes in as events pushed onto SDL's own queue and comes back out of
// wait_until as names, a close or nothing. The driver has to be chosen before a window opens, and
// events are pushed only once one is open.
struct solid {
  int width;
  int height;
  std::uint32_t colour;
};

struct painted {
  worldloop::canvas canvas;
  std::uint32_t before;  // the canvas pixel at (200, 200) before painting
};

// The painter keeps a reference to `seen`, so the tests declare the vector before the window and
// it outlives it.
worldloop::frame_painter<solid> recording_painter(std::vector<painted>& seen) {
  return {[](const solid& f) {
            return worldloop::frame_size{f.width, f.height};
          },
          [&seen](const solid& f, const worldloop::canvas& c) {
            // The stride counts bytes and may exceed width * 4, so the row offset is added to a
            // char pointer.
            auto row = [&c](int y) {
              return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(c.pixels) +
                                                      y * c.stride_bytes);
            };
            // Read before the fill below, so it shows what the previous frame or a clearing left;
            // a canvas too small to hold (200, 200) records 0.
            seen.push_back({c, c.width > 200 && c.height > 200 ? row(200)[200] : 0});
            for (int y = 0; y < std::min(f.height, c.height); ++y) {
              for (int x = 0; x < std::min(f.width, c.width); ++x) row(y)[x] = f.colour;
            }
          }};
}

void use_headless_driver() { ASSERT_EQ(setenv("SDL_VIDEODRIVER", "dummy", 1), 0); }

TEST(SdlWindow, CanvasIsTheFirstFramesSizeForEveryFrame) {
  use_headless_driver();
  std::vector<painted> seen;
  worldloop::sdl_window<solid> window(recording_painter(seen));
  window.open("World", {640, 960, 0xFF3366CC});
  window.show({640, 960, 0xFF112233});
  window.show({100, 50, 0xFFABCDEF});  // a smaller frame is painted on black
  window.close();
  ASSERT_EQ(seen.size(), 3u);
  for (const painted& p : seen) {
    EXPECT_NE(p.canvas.pixels, nullptr);
    EXPECT_EQ(p.canvas.width, 640);
    EXPECT_EQ(p.canvas.height, 960);
    EXPECT_GE(p.canvas.stride_bytes, 640 * 4);
  }
  // The mask drops the top byte, so 0xFF3366CC from the first frame compares as 0x3366CC.
  EXPECT_EQ(seen[1].before & 0xFFFFFF, 0x3366CCu) << "the window's pixels are not the canvas";
  // The 100 by 50 frame does not reach (200, 200), so a 0 here can't come from its own fill.
  EXPECT_EQ(seen[2].before & 0xFFFFFF, 0u) << "a smaller frame is not painted on black";
}

TEST(SdlWindow, OpeningTwiceOrAnEmptyFrameIsRefused) {
  use_headless_driver();
  std::vector<painted> seen;
  worldloop::sdl_window<solid> window(recording_painter(seen));
  EXPECT_THROW(window.open("World", {0, 960, 0}), worldloop::window_error);
  // The refused empty frame must leave the window unopened, or this call would throw too.
  window.open("World", {640, 960, 0});
  EXPECT_THROW(window.open("World", {640, 960, 0}), worldloop::window_error);
  window.close();
}

void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

void push_key(Uint32 type, SDL_Keycode key, Uint16 mods, const char* text = nullptr) {
  SDL_Event e{};
  e.type = type;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = key;
  e.key.keysym.mod = mods;
  push(e);
  // Typed text is a separate event queued right behind its key press, the order in which the
  // window must pair them.
  if (text != nullptr) {
    SDL_Event t{};
    t.type = SDL_TEXTINPUT;
    // The event starts zeroed and the last byte is never written, so longer text is cut but still
    // terminated.
    std::strncpy(t.text.text, text, sizeof t.text.text - 1);
    push(t);
  }
}

TEST(SdlWindow, KeyPressesBecomeNamesReleasesNothingQuitCloses) {
  use_headless_driver();
  std::vector<painted> seen;
  worldloop::sdl_window<solid> window(recording_painter(seen));
  window.open("World", {640, 960, 0});
  push_key(SDL_KEYDOWN, SDLK_SPACE, KMOD_NONE, " ");
  push_key(SDL_KEYUP, SDLK_SPACE, KMOD_NONE);
  push_key(SDL_KEYDOWN, SDLK_s, KMOD_NONE, "s");
  push_key(SDL_KEYDOWN, SDLK_s, KMOD_LSHIFT, "S");
  SDL_Event stray{};  // text without a key press before it: an input method's
  stray.type = SDL_TEXTINPUT;
  std::strcpy(stray.text.text, "x");
  push(stray);
  push_key(SDL_KEYDOWN, SDLK_1, KMOD_LSHIFT, "!");
  push_key(SDL_KEYDOWN, SDLK_s, KMOD_LCTRL);  // Ctrl+S types no text
  push_key(SDL_KEYDOWN, SDLK_UP, KMOD_NONE);
  push_key(SDL_KEYUP, SDLK_UP, KMOD_NONE);
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  push(quit);

  std::vector<std::string> names;
  for (;;) {
    // The deadline turns a lost event into a failure after five seconds instead of a hang.
    std::optional<worldloop::event> e = window.wait_until(window.now() + 5000);
    ASSERT_TRUE(e.has_value()) << "no event after " << names.size() << " names";
    if (e->what == worldloop::event::kind::window_closed) break;
    names.push_back(e->key);
  }
  // Six presses give six names: the stray "x" and both releases add nothing.
  EXPECT_EQ(names, (std::vector<std::string>{" ", "s", "S", "!", "s", "up"}));
  window.close();
}

TEST(SdlWindow, WaitingPastTheDeadlineReturnsNothing) {
  use_headless_driver();
  std::vector<painted> seen;
  worldloop::sdl_window<solid> window(recording_painter(seen));
  window.open("World", {64, 64, 0});
  worldloop::millis start = window.now();
  EXPECT_FALSE(window.wait_until(start + 20).has_value());
  EXPECT_GE(window.now(), start + 20);
  window.close();
}

}  // namespace
