// The single-file game as users start it: through a link, by name from PATH,
// copied without its runtime, damaged, and installed. None of these needs a
// window: `--help` and the no-display answer both come from the game's own
// entry, so they show that the Starter, velmok and every module ran.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using gapbird::testing::run;
using gapbird::testing::run_request;
using gapbird::testing::run_result;
using gapbird::testing::temp_dir;

namespace {

const fs::path game = GAPBIRD_GAME;
const fs::path runtime = GAPBIRD_VELMOK;

class Packed : public ::testing::Test {
 protected:
  temp_dir tmp_;
  const fs::path& dir_ = tmp_.path();
};

bool shows_help(const run_result& r) {
  return r.exit_status == 0 && r.out.rfind("Usage: gapbird\n", 0) == 0 && r.err.empty();
}

const std::string no_display = "gapbird: cannot open a window: no display (DISPLAY is not set)\n";

}  // namespace

TEST_F(Packed, RunsFromItsPathALinkAndByNameFromPath) {
  EXPECT_TRUE(shows_help(run(game, {"--help"}))) << run(game, {"--help"}).err;

  // A link in another folder: the Starter resolves it and finds velmok beside the real file.
  fs::create_directories(dir_ / "links");
  fs::create_symlink(game, dir_ / "links" / "play");
  auto r = run(dir_ / "links" / "play", {"--help"});
  EXPECT_TRUE(shows_help(r)) << r.err;

  // By bare name, found on PATH (an empty entry would stop the search first).
  run_request by_name;
  by_name.file = game;
  by_name.argv = {"gapbird", "--help"};
  by_name.env["PATH"] = "/nonexistent:" + game.parent_path().string();
  r = run(by_name);
  EXPECT_TRUE(shows_help(r)) << r.err;

  // No display: the game itself answers, after every module started.
  run_request headless;
  headless.file = game;
  headless.argv = {game.string()};
  headless.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  r = run(headless);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, no_display);
  EXPECT_EQ(r.out, "");
}

TEST_F(Packed, CopiedWithoutItsRuntime) {
  fs::copy_file(game, dir_ / "gapbird");
  const std::string arg0 = "./gapbird";
  run_request request;
  request.file = dir_ / "gapbird";
  request.argv = {arg0, "--help"};
  request.cwd = dir_;
  const auto r = run(request);
  EXPECT_EQ(r.exit_status, 255);
  // The Starter's own path, built from the current folder and "./gapbird".
  EXPECT_EQ(r.err, arg0 + ": failed to start " + (dir_ / "." / "velmok").string() +
                       " (No such file or directory)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Packed, DamagedOrTruncatedCopiesAreReportedNotRun) {
  std::ifstream in(game, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 100000u);
  fs::copy_file(runtime, dir_ / "velmok");

  // One byte changed deep inside a module: velmok's checksum catches it.
  std::string damaged = bytes;
  damaged[bytes.size() - 60000] ^= 0x5a;
  std::ofstream(dir_ / "damaged", std::ios::binary) << damaged;
  fs::permissions(dir_ / "damaged", fs::perms::owner_all);
  auto r = run(dir_ / "damaged", {"--help"});
  EXPECT_EQ(r.exit_status, 65) << r.err;
  EXPECT_EQ(r.err.rfind("velmok: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("checksum"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // The payload section's offset field damaged: the command tail is read from
  // the wrong place, and the Starter names the fault instead of starting an
  // empty or stray runtime path.
  std::string moved = bytes;
  std::uint64_t table = 0;
  std::uint16_t count = 0;
  std::memcpy(&table, moved.data() + 40, 8);
  std::memcpy(&count, moved.data() + 60, 2);
  const std::size_t payload_offset_field = table + (count - 1) * 64 + 24;
  std::uint64_t offset = 0;
  std::memcpy(&offset, moved.data() + payload_offset_field, 8);
  offset -= 1000;
  std::memcpy(moved.data() + payload_offset_field, &offset, 8);
  std::ofstream(dir_ / "moved", std::ios::binary) << moved;
  fs::permissions(dir_ / "moved", fs::perms::owner_all);
  r = run(dir_ / "moved", {"--help"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.err.rfind((dir_ / "moved").string() + ": malformed payload in ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // The payload cut short: the command tail at its end cannot be read.
  std::ofstream(dir_ / "cut", std::ios::binary) << bytes.substr(0, bytes.size() - 1000);
  fs::permissions(dir_ / "cut", fs::perms::owner_all);
  r = run(dir_ / "cut", {"--help"});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.out.rfind("read failed to read all ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find((dir_ / "cut").string()), std::string::npos) << r.out;
}

TEST_F(Packed, FinalLineThatCannotBeWritten) {
  // SDL's headless driver, asked for by name, plays a whole game without a
  // display: no key, so the bird lands after 21 ticks; the line then meets a
  // full device.
  run_request o;
  o.file = game;
  o.argv = {game.string()};
  o.env["SDL_VIDEODRIVER"] = "dummy";
  o.stdout_file = "/dev/full";
  const auto r = run(o);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "gapbird: cannot write the final state: No space left on device\n");
  // The same game with somewhere to write prints its line.
  o.stdout_file.clear();
  const auto ok = run(o);
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("(struct-state (struct-bird 753.0 27.300000000000008) ", 0), 0u) << ok.out;
}

TEST_F(Packed, InstallsAndRunsFromThePrefix) {
  const auto r = run(CMAKE_COMMAND, {"--install", GAPBIRD_BUILD_DIR, "--prefix", dir_.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const char* program :
       {"gapbird", "velmok", "gapbird-sim", "velm-pack", "velm-starter", "velm-image"}) {
    EXPECT_TRUE(fs::exists(dir_ / "bin" / program)) << program;
  }
  const auto help = run(dir_ / "bin" / "gapbird", {"--help"});
  EXPECT_TRUE(shows_help(help)) << help.err;
}
