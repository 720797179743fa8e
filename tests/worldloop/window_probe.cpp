// A tiny world in the SDL window, for the window tests: the state counts key
// presses, every frame is 640 x 960 (blue above, orange below), every key
// name is printed as it comes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/worldloop/window.hpp"

namespace {

// The window test compares screen pixels with these same two numbers, so a change here needs the
// same change there.
constexpr std::uint32_t top_colour = 0x3366CC;
constexpr std::uint32_t bottom_colour = 0xFF9933;

const char usage[] =
    "usage: worldloop_window_probe [--stop-after-keys N] [--stop-after-ticks N] [--linger]\n"
    "\n"
    "Runs a world in a window titled \"World\" with a 640 x 960 frame (blue above,\n"
    "orange below) and a state that counts key presses. Prints \"key [NAME]\" for\n"
    "every key press as it comes, then \"ticks N\" and \"state N\" when the loop\n"
    "returns, and exits 0; on an error prints it and exits 1.\n"
    "\n"
    "  --stop-after-keys N   the game stops when N keys were pressed\n"
    "  --stop-after-ticks N  the game stops after N ticks\n"
    "  --linger              after printing the state, wait until standard input\n"
    "                        closes before exiting\n"
    "  --help                print this and exit\n";

// Accepts a whole non-negative decimal number: strtol must stop exactly at the terminator, so
// "12x" and an empty text are refused, and "-1" parses but fails the sign check. The result is
// stored in out even when the answer is false.
bool parse_count(const char* text, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  // -1 means no limit. parse_count refuses negative numbers, so a limit of 0 stays distinct from
  // it.
  long stop_keys = -1;
  long stop_ticks = -1;
  bool linger = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(usage, stdout);
      return 0;
    } else if (arg == "--linger") {
      linger = true;
    } else if ((arg == "--stop-after-keys" || arg == "--stop-after-ticks") && i + 1 < argc &&
               parse_count(argv[i + 1], arg == "--stop-after-keys" ? stop_keys : stop_ticks)) {
      // Skips the value already read from argv[i + 1]; the loop's own ++i then moves on to the
      // next option.
      ++i;
    } else {
      std::fprintf(stderr, "worldloop_window_probe: bad argument %s\n%s", argv[i], usage);
      return 2;
    }
  }

  // Ticks are counted beside the state, because the state itself must stay the number of key
  // presses.
  long ticks = 0;
  worldloop::settings<int, int> s;
  s.rate = 1.0 / 28.0;
  s.on_tick = [&ticks](const int& keys) {
    ++ticks;
    return keys;
  };
  s.on_key = [](const int& keys, const std::string& name) {
    std::printf("key [%s]\n", name.c_str());
    // Output into a pipe is block-buffered, so without the flush a waiting test would not see the
    // key until much later.
    std::fflush(stdout);
    return keys + 1;
  };
  s.stop_when = [&](const int& keys) {
    return (stop_keys >= 0 && keys >= stop_keys) || (stop_ticks >= 0 && ticks >= stop_ticks);
  };
  s.to_draw = [](const int& keys) { return keys; };
  worldloop::frame_painter<int> painter{
      [](const int&) {
        return worldloop::frame_size{640, 960};
      },
      [](const int&, const worldloop::canvas& c) {
        for (int y = 0; y < c.height && y < 960; ++y) {
          // The stride is in bytes and may exceed the width times four, so the row address is
          // computed on a char pointer.
          auto* row = reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(c.pixels) +
                                                       y * c.stride_bytes);
          std::uint32_t colour = y < 480 ? top_colour : bottom_colour;
          for (int x = 0; x < c.width && x < 640; ++x) row[x] = colour;
        }
      }};

  try {
    int final = worldloop::run_in_window(0, s, painter);
    std::printf("ticks %ld\nstate %d\n", ticks, final);
    // With --linger the process stays alive after this, so the state has to be pushed out now.
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worldloop_window_probe: %s\n", e.what());
    return 1;
  }
  if (linger) {
    while (std::fgetc(stdin) != EOF) {
    }
  }
  return 0;
}
