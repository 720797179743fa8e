// _window: the game's window for Python (gapbird.Window, render_mode="human"),
// a module of its own. It is the only part of the package that needs SDL2
// and a display; the game model, the environments and the frames (_gapbird)
// run on machines that have neither, and import this module only when a
// window is asked for. It shows the frames _gapbird draws, pixel for pixel.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/worldloop/window.hpp"

namespace nb = nanobind;

namespace {

// A frame as _gapbird.draw_frame makes it: rows of (R, G, B) bytes.
using rgb_frame = nb::ndarray<const std::uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

class window {
 public:
  window() {
    const nb::module_ game = nb::module_::import_("gapbird._gapbird");
    draw_frame_ = game.attr("draw_frame");
    size_ = worldloop::frame_size{nb::cast<int>(game.attr("FRAME_WIDTH")),
                                  nb::cast<int>(game.attr("FRAME_HEIGHT"))};
  }

  void open() {
    if (open_) return;
    screen_.open("World", size_);
    open_ = true;
  }

  // Shows the frame of a state; false once the player has closed the window.
  // Key presses that arrived meanwhile are kept for poll_keys.
  bool show(nb::handle state) {
    const rgb_frame frame = nb::cast<rgb_frame>(draw_frame_(state));
    open();
    const int width = int(frame.shape(1));
    const int height = int(frame.shape(0));
    screen_.show(worldloop::frame_size{width, height}, [&](const worldloop::canvas& c) {
      const int rows = std::min(height, c.height);
      const int columns = std::min(width, c.width);
      for (int y = 0; y < rows; ++y) {
        const std::uint8_t* from = frame.data() + std::size_t(y) * std::size_t(width) * 3;
        auto* to = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(c.pixels) +
                                                    std::ptrdiff_t(y) * c.stride_bytes);
        for (int x = 0; x < columns; ++x, from += 3) {
          to[x] = std::uint32_t(from[0]) << 16 | std::uint32_t(from[1]) << 8 | from[2];
        }
      }
    });
    for (;;) {
      const std::optional<worldloop::event> e = screen_.wait_until(screen_.now());
      if (!e) return true;
      if (e->what == worldloop::event::kind::window_closed) {
        close();
        return false;
      }
      // A player who holds a key down for long fills no more than this.
      if (keys_.size() < max_keys) keys_.push_back(e->key);
    }
  }

  // The names of the keys pressed since the last call (" ", "s", "escape",
  // ...), oldest first, as the window reported them while showing frames.
  std::vector<std::string> poll_keys() { return std::exchange(keys_, {}); }

  void close() {
    if (open_) screen_.close();
    open_ = false;
  }
  bool is_open() const { return open_; }

 private:
  static constexpr std::size_t max_keys = 64;
  nb::object draw_frame_;
  worldloop::frame_size size_;
  worldloop::sdl_screen screen_;
  std::vector<std::string> keys_;
  bool open_ = false;
};

}  // namespace

NB_MODULE(_window, m) {
  m.doc() = "Gapbird's game window (WorldLoop's SDL window), apart from the game model";

  nb::exception<worldloop::window_error>(m, "WindowError", PyExc_RuntimeError);

  nb::class_<window>(m, "Window", "The game's window, titled \"World\" (WorldLoop's SDL window)")
      .def(nb::init<>())
      .def("open", &window::open)
      .def("show", &window::show, nb::arg("state"),
           "Shows the state's frame; False once the player has closed the window")
      .def("poll_keys", &window::poll_keys,
           "The names of the keys pressed since the last call (\" \", \"s\", \"escape\", ...), "
           "oldest first; the window collects them while it shows frames")
      .def("close", &window::close)
      .def_prop_ro("is_open", &window::is_open);
}
