// The game as a player meets it: the program under test (given with
// --program, so the same tests run against every build of the game) in a
// virtual display of the test's own, keys typed with xdotool, the window's
// pixels read back from the X server, the final line checked against the
// rules of the game and read back by gapbird-sim.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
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

// Generous: a loaded machine must not fail a test, only make it slower.
constexpr auto patience = 20s;

// The game under test, from the command line.
std::string program_under_test;

// ---------------------------------------------------------------------------
// The printed final state.

// The items of one printed record or list: "(a (b c) '())" gives "a",
// "(b c)" and "'()"; nothing when the text is not one parenthesised form.
std::vector<std::string> items_of(const std::string& form) {
  if (form.size() < 2 || form.front() != '(' || form.back() != ')') return {};
  std::vector<std::string> items;
  std::string item;
  int depth = 0;
  for (std::size_t i = 1; i + 1 < form.size(); ++i) {
    const char c = form[i];
    if (c == ' ' && depth == 0) {
      if (!item.empty()) items.push_back(item);
      item.clear();
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return {};
    item += c;
  }
  if (depth != 0) return {};
  if (!item.empty()) items.push_back(item);
  return items;
}

struct final_state {
  std::string line;   // without its newline
  std::string score;  // as printed
  double y = 0;       // the bird's
  double score_value = 0;
};

// The game's whole standard output read as the one line of a printed
// struct-state; what is wrong with it otherwise.
std::optional<final_state> read_final_line(const std::string& output, std::string& problem) {
  if (output.empty() || output.back() != '\n' || output.find('\n') != output.size() - 1) {
    problem = "the output is not exactly one line: [" + output + "]";
    return std::nullopt;
  }
  final_state s;
  s.line = output.substr(0, output.size() - 1);
  const std::vector<std::string> state = items_of(s.line);
  if (state.size() != 6 || state[0] != "struct-state") {
    problem = "not a printed struct-state with its five fields: " + s.line;
    return std::nullopt;
  }
  const std::vector<std::string> bird = items_of(state[1]);
  if (bird.size() != 3 || bird[0] != "struct-bird") {
    problem = "its bird is not a printed struct-bird: " + state[1];
    return std::nullopt;
  }
  s.score = state[3];
  try {
    s.y = std::stod(bird[1]);
    s.score_value = std::stod(s.score);
  } catch (const std::exception&) {
    problem = "its bird's y or its score is not a number: " + s.line;
    return std::nullopt;
  }
  return s;
}

// A well-formed state reads back and prints again as the very same line.
void expect_reads_back(const final_state& s) {
  finished sim =
      run_program({GAPBIRD_SIM, "--state", s.line, "--max-episode-ticks", "0"}, {}, patience);
  EXPECT_EQ(sim.status, 0) << sim.errors;
  EXPECT_EQ(sim.output, s.line + "\n")
      << "gapbird-sim does not print the final line back as it was";
}

// Whether the game is over in this state, by the game's own rule: a key that
// changes nothing makes a new state, which the game-over test is asked about
// before the one tick that follows.
void expect_over(const final_state& s, bool over) {
  finished sim = run_program(
      {GAPBIRD_SIM, "--state", s.line, "--keys", "0:up", "--max-episode-ticks", "1", "--summary"},
      {}, patience);
  ASSERT_EQ(sim.status, 0) << sim.errors;
  // Over at once: no tick is run. Otherwise the tick is, whatever it brings.
  const bool stopped_at_once = sim.errors == "ticks=0 over=yes\n";
  EXPECT_TRUE(stopped_at_once || sim.errors.rfind("ticks=1 ", 0) == 0) << sim.errors;
  EXPECT_EQ(stopped_at_once, over)
      << (over ? "the game is not over in its final state: " : "the game was over already: ")
      << s.line;
}

// ---------------------------------------------------------------------------
// The game in its window.

constexpr unsigned long brown = 0x843C24;  // 132 60 36
constexpr unsigned long yellow = 0xFFFF00;
constexpr unsigned long white = 0xFFFFFF;

// One frame as it stood in the window.
class screenshot {
 public:
  screenshot(Display* x, Window w, int width, int height)
      : image_(XGetImage(x, w, 0, 0, width, height, AllPlanes, ZPixmap)) {}
  ~screenshot() {
    if (image_ != nullptr) XDestroyImage(image_);
  }
  screenshot(const screenshot&) = delete;
  screenshot& operator=(const screenshot&) = delete;

  bool taken() const { return image_ != nullptr; }
  unsigned long at(int x, int y) const { return XGetPixel(image_, x, y) & 0xFFFFFF; }

 private:
  XImage* image_;
};

class GameInWindow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(program_under_test.empty())
        << "no game to test: give its path with --program PATH";
    display_ = std::make_unique<virtual_display>(patience);
    x_ = display_->connection();
  }

  std::vector<env_change> env() const { return display_->program_env(); }

  std::unique_ptr<child_process> start_game() {
    return std::make_unique<child_process>(std::vector<std::string>{program_under_test}, env());
  }

  // The shown top-level window, if there is one: on a display of our own
  // without a window manager, that is the game's.
  Window shown_window() {
    Window root_back = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root_back, &parent, &children, &count) == 0)
      return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(x_, children[i], &a) != 0 && a.map_state == IsViewable)
        found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Polls for the game's window while the game runs.
  Window wait_for_window(child_process& game) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (Window w = shown_window()) return w;
      if (game.wait_exit(0ms)) return 0;
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

  std::string title_of(Window w) {
    XTextProperty name{};
    if (XGetWMName(x_, w, &name) == 0 || name.value == nullptr) return "";
    std::string title(reinterpret_cast<const char*>(name.value), name.nitems);
    XFree(name.value);
    return title;
  }

  unsigned long pixel(Window w, int x, int y) { return display_->pixel(w, x, y); }

  // Polls until a frame of the game is in the window: the ground at the
  // bottom. False when the window went first.
  bool frame_shown(Window w, child_process& game) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (pixel(w, 320, 950) == brown) return true;
      if (game.wait_exit(0ms)) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Types `keys` into the window, `gap` apart, in the background: real key
  // presses through the X server, as a keyboard makes them.
  std::unique_ptr<child_process> type(Window w, const std::vector<std::string>& keys,
                                      std::chrono::milliseconds gap) {
    std::vector<std::string> argv{"xdotool",
                                  "windowfocus",
                                  "--sync",
                                  std::to_string(w),
                                  "key",
                                  "--delay",
                                  std::to_string(gap.count())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    auto typist = std::make_unique<child_process>(argv, env());
    typist->close_input();
    return typist;
  }

  void ask_to_close(Window w) { display_->ask_to_close(w); }

  // Waits for the game to end; its final state, read from its output.
  std::optional<final_state> end_of(child_process& game) {
    const std::optional<int> status = game.wait_exit(patience);
    EXPECT_EQ(status, 0) << "the game did not end well; it said: " << game.errors();
    std::string problem;
    std::optional<final_state> s = read_final_line(game.output(), problem);
    EXPECT_TRUE(s) << problem;
    return s;
  }

  std::unique_ptr<virtual_display> display_;
  Display* x_ = nullptr;
};

const std::string fallen_bird = "(struct-state (struct-bird 753.0 27.300000000000008) ";
const std::string score_after_21_ticks = "2.1000000000000005";

TEST_F(GameInWindow, WithoutKeysTheBirdFallsToTheGroundInTwentyOneTicks) {
  auto game = start_game();
  ASSERT_NE(wait_for_window(*game), 0u) << "no window appeared; the game said: " << game->errors();
  const std::optional<final_state> s = end_of(*game);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->line.substr(0, fallen_bird.size()), fallen_bird) << s->line;
  EXPECT_EQ(s->score, score_after_21_ticks) << s->line;
  EXPECT_EQ(game->errors(), "");
  expect_reads_back(*s);
}

TEST_F(GameInWindow, ShowsTheGameInA640By960WindowTitledWorld) {
  auto game = start_game();
  const Window w = wait_for_window(*game);
  ASSERT_NE(w, 0u) << "no window appeared; the game said: " << game->errors();
  EXPECT_EQ(title_of(w), "World");
  XWindowAttributes a;
  ASSERT_NE(XGetWindowAttributes(x_, w, &a), 0);
  EXPECT_EQ(a.width, 640);
  EXPECT_EQ(a.height, 960);

  ASSERT_TRUE(frame_shown(w, *game)) << "no frame with the ground in the window";
  const screenshot frame(x_, w, 640, 960);
  ASSERT_TRUE(frame.taken()) << "the window went before its picture was taken";

  // The ground fills the bottom 160 rows.
  for (int y : {801, 880, 958}) {
    for (int x : {2, 320, 637}) EXPECT_EQ(frame.at(x, y), brown) << "at " << x << "," << y;
  }
  // Left of the bird there is only the white scene: pipes and pick-ups
  // start further right.
  for (int y : {5, 300, 790}) {
    for (int x : {5, 100, 200}) EXPECT_EQ(frame.at(x, y), white) << "at " << x << "," << y;
  }
  // The bird: an 81 x 57 yellow block centred on x 253, somewhere between
  // where it starts (y 480) and the ground.
  int top = -1, bottom = -1;
  for (int y = 0; y < 800; ++y) {
    if (frame.at(253, y) != yellow) continue;
    if (top < 0) top = y;
    if (bottom >= 0 && bottom != y - 1) {
      ADD_FAILURE() << "yellow above and below a gap at x 253, rows " << top << " to " << bottom
                    << " and " << y;
      break;
    }
    bottom = y;
  }
  ASSERT_GE(top, 0) << "no yellow bird at x 253";
  EXPECT_GE(top, 479);
  EXPECT_LE(bottom, 800);
  EXPECT_GE(bottom - top + 1, 55) << "bird rows " << top << " to " << bottom;
  EXPECT_LE(bottom - top + 1, 58) << "bird rows " << top << " to " << bottom;
  const int middle = (top + bottom) / 2;
  for (int x : {214, 253, 292})
    EXPECT_EQ(frame.at(x, middle), yellow) << "at " << x << "," << middle;
  for (int x : {210, 296}) EXPECT_NE(frame.at(x, middle), yellow) << "at " << x << "," << middle;

  EXPECT_TRUE(end_of(*game));
  EXPECT_EQ(shown_window(), 0u) << "the window outlived the game";
}

TEST_F(GameInWindow, TheSpaceBarKeepsTheBirdInTheAirLonger) {
  auto game = start_game();
  const Window w = wait_for_window(*game);
  ASSERT_NE(w, 0u) << "no window appeared; the game said: " << game->errors();
  auto typist = type(w, std::vector<std::string>(6, "space"), 400ms);
  const std::optional<final_state> s = end_of(*game);
  typist->wait_exit(patience);
  ASSERT_TRUE(s) << "xdotool said: " << typist->errors();
  // Without a key the game ends after 21 ticks, score 2.1.
  EXPECT_GT(s->score_value, 3.0) << s->line << "\nxdotool said: " << typist->errors();
  expect_reads_back(*s);
  expect_over(*s, true);
}

TEST_F(GameInWindow, SRestartsTheGame) {
  const auto started = std::chrono::steady_clock::now();
  auto game = start_game();
  const Window w = wait_for_window(*game);
  ASSERT_NE(w, 0u) << "no window appeared; the game said: " << game->errors();
  // Each restart comes well within the 21 ticks a fresh bird takes to fall.
  auto typist = type(w, std::vector<std::string>(7, "s"), 300ms);
  const std::optional<final_state> s = end_of(*game);
  const auto ran = std::chrono::steady_clock::now() - started;
  typist->wait_exit(patience);
  ASSERT_TRUE(s) << "xdotool said: " << typist->errors();
  // The last new world fell as a first one does, long after the game began.
  EXPECT_EQ(s->line.substr(0, fallen_bird.size()), fallen_bird) << s->line;
  EXPECT_EQ(s->score, score_after_21_ticks) << s->line;
  EXPECT_GT(ran, 1500ms) << "the game ended as if no s had been pressed; xdotool said: "
                         << typist->errors();
  expect_reads_back(*s);
}

TEST_F(GameInWindow, ClosingTheWindowPrintsTheStateOfThatMoment) {
  auto game = start_game();
  const Window w = wait_for_window(*game);
  ASSERT_NE(w, 0u) << "no window appeared; the game said: " << game->errors();
  auto typist = type(w, {"space", "space"}, 400ms);
  ASSERT_TRUE(typist->wait_exit(patience));
  // The bird is up and the first pipe still far off: the game is running.
  ASSERT_FALSE(game->wait_exit(0ms))
      << "the game ended before the window was closed: " << game->output()
      << "xdotool said: " << typist->errors();
  ask_to_close(w);
  const std::optional<final_state> s = end_of(*game);
  ASSERT_TRUE(s);
  EXPECT_LT(s->y + 57, 800) << "the bird is on the ground: " << s->line;
  expect_reads_back(*s);
  expect_over(*s, false);
  EXPECT_EQ(shown_window(), 0u) << "the window outlived the game";
}

// Another X client takes the window away: it destroys the window, or it
// kills the game's connection to the display. Either ends the game like a
// close, with the state of that moment as the final line.
TEST_F(GameInWindow, AWindowTakenAwayEndsTheGameLikeAClose) {
  for (const char* how : {"windowclose", "windowkill"}) {
    SCOPED_TRACE(how);
    auto game = start_game();
    const Window w = wait_for_window(*game);
    ASSERT_NE(w, 0u) << "no window appeared; the game said: " << game->errors();
    ASSERT_TRUE(frame_shown(w, *game));
    // Flaps keep the bird up while the window is taken away.
    auto typist = type(w, {"space", "space", "space", "space", "space", "space"}, 250ms);
    std::this_thread::sleep_for(400ms);
    ASSERT_FALSE(game->wait_exit(0ms)) << "the game ended early: " << game->output();
    auto taker = std::make_unique<child_process>(
        std::vector<std::string>{"xdotool", how, std::to_string(w)}, env());
    taker->close_input();
    ASSERT_TRUE(taker->wait_exit(patience));
    const std::optional<final_state> s = end_of(*game);
    ASSERT_TRUE(s);
    EXPECT_EQ(game->errors(), "");
    expect_reads_back(*s);
    expect_over(*s, false);
    typist->wait_exit(patience);
  }
}

TEST(GameWithoutDisplay, SaysSoAndFails) {
  ASSERT_FALSE(program_under_test.empty()) << "no game to test: give its path with --program PATH";
  finished run = run_program({program_under_test},
                             {{"DISPLAY", std::nullopt},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"SDL_VIDEODRIVER", std::nullopt}},
                             patience);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "gapbird: cannot open a window: no display (DISPLAY is not set)\n");
}

const char usage[] =
    "usage: e2e_tests --program PATH [GoogleTest options]\n"
    "Plays the game at PATH in a virtual display (Xvfb) of each test's own, with\n"
    "key presses typed by xdotool, and checks its window and its final line.\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) std::fputs(usage, stdout);
  }
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      program_under_test = argv[++i];
    } else if (arg.rfind("--program=", 0) == 0) {
      program_under_test = arg.substr(std::strlen("--program="));
    } else if (arg != "--help") {
      std::fprintf(stderr, "e2e_tests: unknown argument %s\n%s", arg.c_str(), usage);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
