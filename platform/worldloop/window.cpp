#include "platform/worldloop/window.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/worldloop/key_names.hpp"

// The window is built against SDL 2.0.14 (Debian 11, the oldest system the
// Python wheels serve) and runs with whatever SDL 2 the system has. The
// driver hint is named by its string: SDL 2.0.22 and later read it (a list
// of drivers to try), older ones read the same name from the environment.
static constexpr const char* video_driver_hint = "SDL_VIDEODRIVER";

namespace worldloop {
namespace {

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool headless(const char* driver) {
  return driver != nullptr &&
         (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0);
}

// The drivers for the window systems whose display the environment names,
// in SDL's own order of preference.
std::string window_systems() {
  std::string drivers;
  if (set_in_environment("DISPLAY")) drivers = "x11";
  if (set_in_environment("WAYLAND_DISPLAY")) drivers += drivers.empty() ? "wayland" : ",wayland";
  return drivers;
}

// The window can be taken away: another X client may destroy it, or the
// connection to the display may break (the server ends, the client is
// killed). Xlib's own handlers then end the process at once with a few
// lines of their own, and the game's final line is lost. Instead, a lost
// window is treated like a closed one: the handlers below only note what
// happened, and the loop ends as if the player had closed the window.
//
// A request that finds its window or drawable gone (BadWindow, BadDrawable)
// means the window was destroyed, or is being closed: closing races with
// SDL's wake-up message to that window on its second display connection,
// and that error surfaces when SDL closes that connection. Every other
// protocol error goes to the handler that was there.
XErrorHandler previous_x_errors = nullptr;
bool window_lost = false;
bool connection_lost = false;
// The display connection whose loss the game survives: the window's own.
Display* window_display = nullptr;

int note_lost_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    window_lost = true;
    return 0;
  }
  return previous_x_errors != nullptr ? previous_x_errors(display, error) : 0;
}

// A broken connection: noted, and for the window's own connection Xlib is
// told not to end the process (it then stops using that connection). Any
// other connection ends it, with one line instead of Xlib's several.
int note_lost_connection(Display* display) {
  connection_lost = true;
  if (display != window_display || window_display == nullptr) {
    const char line[] = ": lost the connection to the display\n";
    const char* name = program_invocation_short_name;
    ssize_t ignored = write(2, name, std::strlen(name));
    ignored = write(2, line, sizeof line - 1);
    (void)ignored;
  }
  return 0;
}

void keep_running(Display*, void*) {}

void watch_for_lost_windows() {
  static const bool installed = [] {
    previous_x_errors = XSetErrorHandler(note_lost_windows);
    XSetIOErrorHandler(note_lost_connection);
    return true;
  }();
  (void)installed;
}

void survive_lost_connection(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    window_display = info.info.x11.display;
    XSetIOErrorExitHandler(window_display, keep_running, nullptr);
  }
}

std::string sdl_error() {
  const char* reason = SDL_GetError();
  return (reason != nullptr && *reason != '\0') ? reason : "unknown reason";
}

// Keeps a surface locked for as long as its pixels are painted.
class surface_lock {
 public:
  explicit surface_lock(SDL_Surface* surface)
      : surface_(SDL_MUSTLOCK(surface) ? surface : nullptr) {
    if (surface_ != nullptr && SDL_LockSurface(surface_) != 0) {
      throw window_error("cannot draw in the window: " + sdl_error());
    }
  }
  ~surface_lock() {
    if (surface_ != nullptr) SDL_UnlockSurface(surface_);
  }
  surface_lock(const surface_lock&) = delete;
  surface_lock& operator=(const surface_lock&) = delete;

 private:
  SDL_Surface* surface_;
};

}  // namespace

struct sdl_screen::impl {
  bool video = false;
  SDL_Window* window = nullptr;
  Uint32 window_id = 0;
  // An xRGB copy of the window's pixels, for a window surface of another
  // format; painted, then converted onto the window surface.
  SDL_Surface* staging = nullptr;

  SDL_Surface* staging_for(const SDL_Surface* surface) {
    if (staging != nullptr && (staging->w != surface->w || staging->h != surface->h)) {
      SDL_FreeSurface(staging);
      staging = nullptr;
    }
    if (staging == nullptr) {
      staging =
          SDL_CreateRGBSurfaceWithFormat(0, surface->w, surface->h, 32, SDL_PIXELFORMAT_XRGB8888);
      if (staging == nullptr) throw window_error("cannot draw in the window: " + sdl_error());
      SDL_SetSurfaceBlendMode(staging, SDL_BLENDMODE_NONE);
    }
    return staging;
  }

  // The event the loop acts on, if `e` is one. A key press takes the text
  // that the layout typed with it, which SDL queues right behind it.
  std::optional<event> translate(const SDL_Event& e) {
    switch (e.type) {
      case SDL_KEYDOWN: {
        SDL_Event text;
        const char* typed = nullptr;
        if (SDL_PeepEvents(&text, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
            text.type == SDL_TEXTINPUT &&
            SDL_PeepEvents(&text, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT) == 1) {
          typed = text.text.text;
        }
        return event::key_press(key_name(e.key.keysym.sym, e.key.keysym.mod, typed));
      }
      case SDL_QUIT:
        return event::window_closed();
      case SDL_WINDOWEVENT:
        if (e.window.windowID != window_id) return std::nullopt;
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) return event::window_closed();
        // The window surface still holds the last frame: put it back.
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED) SDL_UpdateWindowSurface(window);
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
};

sdl_screen::sdl_screen() : impl_(std::make_unique<impl>()) {}

sdl_screen::~sdl_screen() { close(); }

void sdl_screen::open(const std::string& title, frame_size size) {
  if (impl_->video) throw window_error("cannot open a window: this one is open already");
  if (size.width <= 0 || size.height <= 0) {
    throw window_error("cannot open a window of " + std::to_string(size.width) + " x " +
                       std::to_string(size.height) + " pixels");
  }
  // A driver named in SDL_VIDEODRIVER is the user's explicit choice; without
  // one, a window needs a display, and a game that cannot be seen must say so.
  const char* asked = SDL_GetHint(video_driver_hint);
  bool driver_asked = asked != nullptr && *asked != '\0';
  if (!driver_asked && !set_in_environment("DISPLAY") && !set_in_environment("WAYLAND_DISPLAY")) {
    throw window_error("cannot open a window: no display (DISPLAY is not set)");
  }
  // Interrupts from the terminal keep their usual effect instead of being
  // turned into a quiet close of the window.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The window's pixels stay plain memory sent to the display: SDL would
  // otherwise put them in an OpenGL texture, which without a graphics card
  // loads a software rasteriser many times the size of the game.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // Left to itself SDL would try every driver it has and, failing to reach
  // the display, settle on an invisible one; so only the window systems
  // whose display is named in the environment are tried.
  if (!driver_asked) SDL_SetHint(video_driver_hint, window_systems().c_str());
  // Before SDL starts: SDL chains its own handler in front of this one and
  // puts this one back when it shuts the display connections.
  watch_for_lost_windows();
  window_lost = false;
  int started = SDL_InitSubSystem(SDL_INIT_VIDEO);
  if (!driver_asked) SDL_SetHint(video_driver_hint, nullptr);
  if (started != 0) {
    std::string reason = "cannot open a window: ";
    if (!driver_asked) {
      reason += "cannot connect to the display";
      if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
        reason += std::string(" \"") + display + "\"";
      }
      reason += " (" + sdl_error() + ")";
    } else {
      reason += sdl_error();
    }
    throw window_error(reason);
  }
  impl_->video = true;
  if (const char* driver = SDL_GetCurrentVideoDriver(); !driver_asked && headless(driver)) {
    std::string reason =
        std::string("cannot open a window: no display (only the headless video driver \"") +
        driver + "\" is available)";
    close();
    throw window_error(reason);
  }
  impl_->window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                   size.width, size.height, SDL_WINDOW_SHOWN);
  if (impl_->window == nullptr) {
    std::string reason = "cannot open a window: " + sdl_error();
    close();
    throw window_error(reason);
  }
  impl_->window_id = SDL_GetWindowID(impl_->window);
  survive_lost_connection(impl_->window);
}

void sdl_screen::show(frame_size frame, const std::function<void(const canvas&)>& paint) {
  if (impl_->window == nullptr) throw window_error("cannot draw in the window: it is not open");
  if (lost()) return;  // the next wait reports it as closed
  SDL_Surface* surface = SDL_GetWindowSurface(impl_->window);
  if (surface == nullptr) throw window_error("cannot draw in the window: " + sdl_error());

  bool direct = surface->format->format == SDL_PIXELFORMAT_XRGB8888;
  SDL_Surface* target = direct ? surface : impl_->staging_for(surface);
  if (frame.width != target->w || frame.height != target->h) SDL_FillRect(target, nullptr, 0);
  {
    surface_lock lock(target);
    paint(canvas{static_cast<std::uint32_t*>(target->pixels), target->w, target->h, target->pitch});
  }
  if (!direct && SDL_BlitSurface(target, nullptr, surface, nullptr) != 0) {
    throw window_error("cannot draw in the window: " + sdl_error());
  }
  if (SDL_UpdateWindowSurface(impl_->window) != 0) {
    throw window_error("cannot draw in the window: " + sdl_error());
  }
}

bool sdl_screen::lost() const noexcept { return impl_->video && (window_lost || connection_lost); }

void sdl_screen::close() noexcept {
  if (impl_->staging != nullptr) SDL_FreeSurface(impl_->staging);
  impl_->staging = nullptr;
  if (impl_->video && connection_lost) {
    // Nothing more may go to the display: SDL's shutdown would talk to it on
    // its other connection, which would end the process. The process ends
    // soon anyway and takes the rest with it.
    impl_->window = nullptr;
    impl_->window_id = 0;
    impl_->video = false;
    return;
  }
  if (impl_->window != nullptr) SDL_DestroyWindow(impl_->window);
  impl_->window = nullptr;
  impl_->window_id = 0;
  // Ending the video system closes the connection to the display, so the
  // window is gone from the screen now, not when the program exits.
  if (impl_->video) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // Unless the program uses SDL for more than this window, SDL's own
    // remains (its message-bus connection among them) go with the window.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
  }
  impl_->video = false;
}

// The monotonic clock of the C++ library: SDL 2.0.14's own counts 32 bits.
millis sdl_screen::now() {
  return static_cast<millis>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

std::optional<event> sdl_screen::wait_until(millis deadline) {
  if (!impl_->video) throw window_error("cannot wait for events: the window is not open");
  for (;;) {
    if (lost()) return event::window_closed();
    SDL_Event e;
    millis left = deadline == never ? never : deadline - now();
    int got;
    if (left <= 0) {
      got = SDL_PollEvent(&e);
      if (got == 0) return std::nullopt;
    } else {
      // Waits are cut into short slices, so a window taken away is noticed
      // even when no event will ever come.
      constexpr millis slice = 250;
      got = SDL_WaitEventTimeout(&e, static_cast<int>(left < slice ? left : slice));
      if (got == 0) continue;  // the deadline is checked again above
    }
    if (std::optional<event> found = impl_->translate(e)) return found;
  }
}

}  // namespace worldloop
