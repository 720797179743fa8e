// The game's main program: the first world, the loop in a window, the final
// world printed as one line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "game/constants.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "platform/files/files.hpp"
#include "platform/imagekit/render.hpp"
#include "platform/worldloop/window.hpp"
#include "view/program.hpp"
#include "view/view.hpp"

namespace gapbird::main {

namespace {

const char* const help_text =
    "Usage: gapbird\n"
    "Plays Gapbird in a 640 x 960 window: the space bar flaps, s starts a new game.\n"
    "When the bird hits a pipe or the ground, or the window is closed, the window\n"
    "closes and the final world state is printed on standard output as one line.\n"
    "Other arguments are ignored.\n"
    "Exit status: 0 after a game, 1 when no window can be opened, 3 when the game\n"
    "fails (the error is on standard error and no line is printed).\n";

// fwrite may leave bytes in the stream's buffer, so success also needs the flush to work; a short
// write returns false without flushing.
bool write_all(std::FILE* f, const std::string& s) {
  return std::fwrite(s.data(), 1, s.size(), f) == s.size() && std::fflush(f) == 0;
}

// Builds the whole line first, so it goes out in one write. The result is dropped: with standard
// error failing, there is nowhere left to report to.
void report(const char* what, const char* message) {
  std::string line = "gapbird: ";
  line += what;
  line += message;
  line += '\n';
  write_all(stderr, line);
}

}  // namespace

int run_program(int argc, char** argv) {
  // A closed standard output fails the final write (and is reported) instead
  // of ending the game by a signal without a word.
  files::report_broken_pipes();
  // `--help` counts at any position and is handled before a world or window exists, so `gapbird x
  // --help` prints the text and returns.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(help_text, stdout);
      const std::string problem = files::finish_standard_output();
      if (problem.empty()) return exit_done;
      report("cannot write standard output: ", problem.c_str());
      return exit_failed;
    }
  }
  try {
    worldloop::settings<struct_state, imagekit::image> settings;
    settings.on_tick = [](const struct_state& s) { return next_state(s); };
    // Seconds per tick, the inverse of fps: 50 ticks a second would give 0.02.
    settings.rate = 1.0 / constants::fps.to_double();
    settings.to_draw = draw_frame;
    // `change` is overloaded, so the lambda picks the two-argument form, where "s" draws from the
    // process-wide random sources.
    settings.on_key = [](const struct_state& s, const std::string& key) { return change(s, key); };
    settings.stop_when = invalid_state_p;
    settings.close_on_stop = true;

    worldloop::frame_painter<imagekit::image> painter;
    painter.size = [](const imagekit::image& frame) {
      return worldloop::frame_size{static_cast<int>(frame.width()),
                                   static_cast<int>(frame.height())};
    };
    painter.paint = [](const imagekit::image& frame, const worldloop::canvas& c) {
      imagekit::render(frame, c.pixels, c.width, c.height, c.stride_bytes);
    };

    // Made inside the try, so an exception while building the first world is also reported and
    // turned into an exit status.
    const struct_state initial = get_initial_state();
    const struct_state final_state =
        worldloop::run_in_window(initial, settings, std::move(painter));
    std::string line = to_text(final_state);
    line += '\n';
    // The count written is not looked at here; failure shows only through the text
    // finish_standard_output returns, so exit_done must wait for that call.
    std::fwrite(line.data(), 1, line.size(), stdout);
    const std::string problem = files::finish_standard_output();
    if (!problem.empty()) {
      report("cannot write the final state: ", problem.c_str());
      return exit_failed;
    }
    return exit_done;
  } catch (const worldloop::window_error& e) {
    // Handlers are tried in order, so this one must stay ahead of std::exception to keep
    // exit_no_window distinct from exit_failed. The empty prefix leaves just "gapbird: " and the
    // message.
    report("", e.what());
    return exit_no_window;
  } catch (const std::exception& e) {
    report("error: ", e.what());
    return exit_failed;
  }
}

}  // namespace gapbird::main

// C linkage keeps the symbol unmangled, so it can be found by its plain name; the status passes
// through unchanged.
extern "C" int gapbird_main(int argc, char** argv) {
  return gapbird::main::run_program(argc, argv);
}
