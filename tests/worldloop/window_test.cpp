// The real window, as a player meets it: the probe program under a virtual
// display of its own, looked at and typed into with xdotool, its pixels read
// back from the X server; and the probe without a display.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/virtual_display.hpp"

namespace {

using namespace std::chrono_literals;
using gapbird::testing::child_process;
using gapbird::testing::env_change;
using gapbird::testing::finished;
using gapbird::testing::run_program;
using gapbird::testing::virtual_display;

// The one time limit given to every wait in these tests: starting the display, running a program,
// polling pixels and waiting for output.
constexpr auto patience = 20s;

// Checks the prefix at the start of each line only, and counts a last line without a newline too.
// For "key [a]\nkey [b]\nticks 0\n" and the prefix "key ", the scan visits offsets 0, 8 and 16,
// then stops at 24, the end of the text, with 2.
int count_lines_starting(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

// googletest builds a new fixture object for each test, so each test gets its own display and
// cannot find a window left by another. The helpers drive the probe from outside, through xdotool
// and the X connection.
class WindowUnderXvfb : public testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<virtual_display>(patience);
    x_ = display_->connection();
  }

  std::vector<env_change> env() const { return display_->program_env(); }

  finished xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_program(args, env(), patience);
  }

  // The window titled exactly "World", waited for.
  Window find_world() {
    // --sync makes xdotool wait until a match appears, which covers the probe's start-up time, and
    // the anchors refuse longer titles. The output is an id followed by a newline, where stoul
    // stops. A result of 0 means no window, which callers must check before using it.
    finished found = xdotool({"search", "--sync", "--name", "^World$"});
    if (found.status != 0) return 0;
    return std::stoul(found.output);
  }

  // Searches without --sync, so it answers for this moment: xdotool fails when nothing matches.
  bool world_is_shown() { return xdotool({"search", "--name", "^World$"}).status == 0; }

  unsigned long pixel(Window w, int x, int y) { return display_->pixel(w, x, y); }

  // Polls the window's pixels until the probe's frame is on the screen.
  bool frame_on_screen(Window w) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      // The middle of the upper half, the middle of the lower half and the last pixel of the 640 x
      // 960 frame. The corner shows that the drawing reaches the full size and is not merely
      // started.
      if (pixel(w, 320, 240) == 0x3366CC && pixel(w, 320, 720) == 0xFF9933 &&
          pixel(w, 639, 959) == 0xFF9933) {
        return true;
      }
      // Waits until the server has handled the requests so far, keeping queued events because of
      // False; the sleep keeps the loop from spinning.
      XSync(x_, False);
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void ask_to_close(Window w) { display_->ask_to_close(w); }

  // The keys go to whichever window has the focus, so the focus must be set first. The ASSERT
  // macros return from this helper only; the calling test continues after a failure here and has
  // to notice it by its own checks.
  void type(Window w, std::vector<std::string> keys) {
    ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(w)}).status, 0);
    keys.insert(keys.begin(), {"key", "--delay", "30"});
    ASSERT_EQ(xdotool(keys).status, 0);
  }

  std::unique_ptr<virtual_display> display_;
  Display* x_ = nullptr;
};

TEST_F(WindowUnderXvfb, ShowsTheFrameTakesKeysAndReturnsTheStateWhenClosed) {
  child_process probe({WINDOW_PROBE, "--linger"}, env());
  Window world = find_world();
  ASSERT_NE(world, 0u) << "no window titled World; the probe said: " << probe.errors();

  EXPECT_EQ(xdotool({"getwindowname", std::to_string(world)}).output, "World\n");
  EXPECT_NE(xdotool({"getwindowgeometry", std::to_string(world)}).output.find("Geometry: 640x960"),
            std::string::npos);
  EXPECT_TRUE(frame_on_screen(world)) << "the frame's colours are not in the window";

  // Shift is a key of its own: pressing it is reported too.
  type(world, {"space", "s", "shift+s", "Up"});
  // Four arguments give five key lines, because "shift+s" is reported as shift and then S. Waiting
  // for the count first keeps the exact comparison below from running on partial output.
  ASSERT_TRUE(probe.wait_for_output(
      [](const std::string& out) { return count_lines_starting(out, "key ") >= 5; }, patience))
      << probe.output();
  EXPECT_EQ(probe.output(), "key [ ]\nkey [s]\nkey [shift]\nkey [S]\nkey [up]\n");

  ask_to_close(world);
  ASSERT_TRUE(probe.wait_for_output(
      [](const std::string& out) { return out.find("state ") != std::string::npos; }, patience))
      << probe.output() << probe.errors();
  // The leading newline ties the match to a whole line, after the ticks line. The number of ticks
  // depends on timing and is not compared; the state is 5, one for each key line.
  EXPECT_NE(probe.output().find("\nstate 5\n"), std::string::npos) << probe.output();
  // The probe is still lingering here, so the window's absence comes from the loop ending and not
  // from the process exiting. That is why the input is closed only afterwards.
  EXPECT_FALSE(world_is_shown()) << "the window outlived the loop";
  probe.close_input();
  EXPECT_EQ(probe.wait_exit(patience), 0) << probe.errors();
}

TEST_F(WindowUnderXvfb, StopClosesTheWindowBeforeTheLoopReturns) {
  child_process probe({WINDOW_PROBE, "--stop-after-keys", "2", "--linger"}, env());
  Window world = find_world();
  ASSERT_NE(world, 0u) << "no window titled World; the probe said: " << probe.errors();
  type(world, {"a", "b"});
  ASSERT_TRUE(probe.wait_for_output(
      [](const std::string& out) { return out.find("state ") != std::string::npos; }, patience))
      << probe.output() << probe.errors();
  // Together with the next check this shows that exactly the two typed keys were handled, in
  // order, before the stop.
  EXPECT_EQ(count_lines_starting(probe.output(), "key "), 2);
  EXPECT_NE(probe.output().find("key [a]\nkey [b]\n"), std::string::npos) << probe.output();
  EXPECT_NE(probe.output().find("\nstate 2\n"), std::string::npos) << probe.output();
  // The probe is still running (it lingers): the window went with the stop.
  EXPECT_FALSE(world_is_shown()) << "the window is still open after the stop";
  probe.close_input();
  EXPECT_EQ(probe.wait_exit(patience), 0) << probe.errors();
}

// Without a usable display the probe says why and fails; SDL's headless
// driver runs only when it is asked for by name.
struct display_case {
  // Also used as the suffix of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<env_change> env;
  std::vector<std::string> args;
  int status;
  std::string output;
  // Only the beginning of the error text is compared, so a case can stop before a part that may
  // vary, such as the detail in parentheses after the display name.
  std::string errors_start;
};

// googletest finds this overload by the argument's namespace and prints the case by name in
// failure messages, instead of dumping its bytes.
void PrintTo(const display_case& c, std::ostream* os) { *os << c.name; }

class WindowWithoutDisplay : public testing::TestWithParam<display_case> {};

TEST_P(WindowWithoutDisplay, SaysWhyOrRunsHeadlessWhenAsked) {
  const display_case& c = GetParam();
  std::vector<std::string> argv{WINDOW_PROBE};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  finished run = run_program(argv, c.env, patience);
  EXPECT_EQ(run.status, c.status) << run.errors;
  EXPECT_EQ(run.output, c.output);
  EXPECT_EQ(run.errors.substr(0, c.errors_start.size()), c.errors_start) << run.errors;
}

// The two failing cases expect status 1 and no standard output, since the probe prints its totals
// only after the loop returns. The headless case stops at the third tick with no key pressed,
// hence "ticks 3" and "state 0".
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowWithoutDisplay,
    testing::Values(
        display_case{
            "NoDisplaySet",
            {{"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"SDL_VIDEODRIVER", std::nullopt}},
            {},
            1,
            "",
            "worldloop_window_probe: cannot open a window: no display (DISPLAY is not set)\n"},
        display_case{"DisplayThatIsNotThere",
                     {{"DISPLAY", ":4093"},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"SDL_VIDEODRIVER", std::nullopt}},
                     {"--stop-after-ticks", "1"},  // ends soon should a display be there after all
                     1,
                     "",
                     "worldloop_window_probe: cannot open a window: cannot connect to the display "
                     "\":4093\" ("},
        display_case{"HeadlessDriverAskedFor",
                     {{"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"SDL_VIDEODRIVER", "dummy"}},
                     {"--stop-after-ticks", "3"},
                     0,
                     "ticks 3\nstate 0\n",
                     ""}),
    [](const testing::TestParamInfo<display_case>& info) { return std::string(info.param.name); });

}  // namespace
