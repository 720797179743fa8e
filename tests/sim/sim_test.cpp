// gapbird-sim as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.hpp"

using gapbird::testing::run;
using gapbird::testing::run_request;

namespace {
const std::filesystem::path sim = GAPBIRD_SIM;

std::size_t lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}
}  // namespace

TEST(Sim, NewWorldAndAFallToTheGround) {
  auto r = run(sim, {"--script", "225", "--max-episode-ticks", "0"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "(struct-state (struct-bird 480 0) (list (struct-pipe 345 640)) 0 "
            "(struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))\n");

  r = run(sim, {"--script", "100", "--bonus", "off", "--summary"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "ticks=21 over=yes\n");
  EXPECT_EQ(r.out.rfind("(struct-state (struct-bird 753.0 27.300000000000008) ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" 2.1000000000000005 "), std::string::npos) << r.out;

  // A flap before tick 0 keeps the bird up longer.
  r = run(sim, {"--script", "100", "--bonus", "off", "--summary", "--keys", "0:space"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err.rfind("ticks=", 0), 0u);
  EXPECT_GT(std::stoi(r.err.substr(6)), 21);
}

TEST(Sim, TraceFramesAndRepeatableSeeds) {
  const auto dir = std::filesystem::temp_directory_path() / "gapbird-sim-frames";
  std::filesystem::remove_all(dir);
  auto r = run(sim, {"--seed", "7", "--max-episode-ticks", "5", "--keys", "2:space,2:up", "--trace",
                     "--frames", dir.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(lines(r.out), 8u);  // the start state, two keys, five ticks
  EXPECT_TRUE(std::filesystem::exists(dir / "000007.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "000008.png"));
  std::filesystem::remove_all(dir);

  const auto again =
      run(sim, {"--seed", "7", "--max-episode-ticks", "5", "--keys", "2:space,2:up", "--trace"});
  EXPECT_EQ(again.out, r.out);
  const auto other = run(sim, {"--seed", "8", "--max-episode-ticks", "5", "--trace"});
  EXPECT_NE(other.out, r.out);
}

TEST(Sim, StartsFromAPrintedStateAndRoundTrips) {
  const auto first =
      run(sim, {"--seed", "3", "--max-episode-ticks", "40", "--keys", "10:space,25:space"});
  ASSERT_EQ(first.exit_status, 0);
  const std::string state = first.out.substr(0, first.out.size() - 1);
  auto again = run(sim, {"--state", state, "--max-episode-ticks", "0"});
  EXPECT_EQ(again.out, first.out);

  const auto file = std::filesystem::temp_directory_path() / "gapbird-sim-state.txt";
  std::ofstream(file) << first.out;
  const auto png = std::filesystem::temp_directory_path() / "gapbird-sim-state.png";
  again =
      run(sim, {"--state-file", file.string(), "--max-episode-ticks", "0", "--png", png.string()});
  EXPECT_EQ(again.out, first.out);
  EXPECT_TRUE(std::filesystem::exists(png));
  std::filesystem::remove(file);
  std::filesystem::remove(png);
}

// The score is drawn in the built-in face: the same pixels on a machine where
// fontconfig finds no font at all.
TEST(Sim, FramesAreTheSamePixelsWithoutAnyFont) {
  const gapbird::testing::temp_dir dir;
  std::ofstream(dir / "fonts.conf") << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
  const auto frame = [&](const std::string& score, const std::string& name, bool fonts) {
    run_request r;
    r.file = sim;
    r.argv = {sim.string(),
              "--max-episode-ticks",
              "0",
              "--png",
              (dir / name).string(),
              "--state",
              "(struct-state (struct-bird 480 0) (list (struct-pipe 345 640)) " + score +
                  " (struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))"};
    if (!fonts) {
      r.env = {{"FONTCONFIG_FILE", (dir / "fonts.conf").string()},
               {"HOME", dir.path().string()},
               {"XDG_DATA_HOME", dir.path().string()},
               {"XDG_CONFIG_HOME", dir.path().string()}};
    }
    const auto done = run(r);
    EXPECT_EQ(done.exit_status, 0) << done.err;
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string with_fonts = frame("1234", "with.png", true);
  EXPECT_EQ(frame("1234", "without.png", false), with_fonts);
  EXPECT_NE(frame("1243", "other.png", false), with_fonts);  // the digits are drawn
}

TEST(Sim, FailuresHaveMessagesAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"--max-episode-ticks", "x"},
       2,
       "gapbird-sim: --max-episode-ticks: expected a whole number"},
      {{"--state", "(struct-state (struct-bird 1 2)"},
       2,
       "gapbird-sim: unreadable state: at character"},
      {{"--state-file", "/nonexistent/state.txt"}, 2, "gapbird-sim: --state-file: cannot read"},
      {{"--png", "/nonexistent/dir/f.png", "--max-episode-ticks", "0"},
       2,
       "gapbird-sim: --png: cannot write"},
      // No pipe left to space a new one from: a rule fails.
      {{"--state",
        "(struct-state (struct-bird 480 0) '() 0 (struct-variables 1.3 15.0 7.0) (struct-abilities "
        "'() '()))"},
       3,
       "gapbird-sim: error: add_more_pipes: expected a non-empty list"},
  };
  for (const Case& c : cases) {
    const auto r = run(sim, c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.message;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
  }
  const auto help = run(sim, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("--keys T:KEY"), std::string::npos);
}
