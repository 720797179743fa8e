// Every program against hostile and careless use: output that is lost,
// outputs that are devices, links or files with their own permissions,
// inputs that never end or would block, and states that break drawing.
// None of it may crash, hang, eat memory or pass for success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using gapbird::testing::run;
using gapbird::testing::run_request;
using gapbird::testing::run_result;
using gapbird::testing::temp_dir;

namespace {

const fs::path game = GAPBIRD_GAME;
const fs::path sim = GAPBIRD_SIM;
const fs::path velmok = VELMOK;
const fs::path pack = VELM_PACK;
const fs::path image = VELM_IMAGE;
const fs::path starter = VELM_STARTER;
const fs::path main_module = MAIN_MODULE;

std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string state_with_pipes(int count) {
  std::string pipes;
  for (int i = 0; i < count; ++i) pipes += " (struct-pipe 300 " + std::to_string(640 + i) + ".0)";
  return "(struct-state (struct-bird 480 0) (list" + pipes +
         ") 0 (struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))";
}

// The ways each writing program is asked to write FILE.
struct writer {
  const char* name;
  fs::path program;
  std::vector<std::string> (*args)(const std::string& file, const fs::path& dir);
};

const writer writers[] = {
    {"gapbird-sim --png", sim,
     [](const std::string& f, const fs::path&) {
       return std::vector<std::string>{"--seed", "1", "--max-episode-ticks", "2", "--png", f};
     }},
    {"velm-pack -o", pack,
     [](const std::string& f, const fs::path&) {
       return std::vector<std::string>{"-o",        f,        "--starter", starter.string(),
                                       "--runtime", "velmok", "--",        "-U"};
     }},
    {"velm-image --declarations", image,
     [](const std::string& f, const fs::path& dir) {
       return std::vector<std::string>{"--module",       "main=" + main_module.string(),
                                       "--main",         "main",
                                       "--entry",        "gapbird_main",
                                       "--declarations", f,
                                       "--startup",      (dir / "startup").string()};
     }},
};

}  // namespace

TEST(LostOutput, IsAFailureInEveryProgram) {
  // Standard output into a full device or a pipe nobody reads, or standard
  // error into a full device (then there is nowhere to say so: the status must).
  enum class lost { stdout_full, stdout_pipe, stderr_full };
  struct lost_case {
    fs::path program;
    std::vector<std::string> args;
    lost where;
    int status;
    std::string says;
  };
  const std::string full = "cannot write standard output: No space left on device\n";
  const std::string broken = "cannot write standard output: Broken pipe\n";
  const lost_case cases[] = {
      {velmok, {"--help"}, lost::stdout_full, 71, "velmok: " + full},
      {pack, {"--help"}, lost::stdout_full, 1, "velm-pack: " + full},
      {image, {"--help"}, lost::stdout_full, 73, "velm-image: " + full},
      {sim, {"--help"}, lost::stdout_full, 2, "gapbird-sim: " + full},
      {sim, {"--seed", "1", "--trace"}, lost::stdout_full, 2, "gapbird-sim: " + full},
      {sim, {"--seed", "1", "--trace"}, lost::stdout_pipe, 2, "gapbird-sim: " + broken},
      {sim, {"--seed", "1", "--summary"}, lost::stderr_full, 2, ""},
      {sim, {"--seed", "1", "--trace", "--summary"}, lost::stderr_full, 2, ""},
      {sim, {"--seed", "1", "--trace"}, lost::stderr_full, 0, ""},  // nothing for stderr
      {game, {"--help"}, lost::stdout_full, 3, "gapbird: " + full},
      {game, {"--help"}, lost::stdout_pipe, 3, "gapbird: " + broken},
  };
  for (const lost_case& c : cases) {
    const char* const where[] = {" stdout full", " stdout pipe", " stderr full"};
    SCOPED_TRACE(c.program.filename().string() + " " + c.args.back() +
                 where[static_cast<int>(c.where)]);
    run_request r;
    r.file = c.program;
    r.argv = {c.program.string()};
    r.argv.insert(r.argv.end(), c.args.begin(), c.args.end());
    if (c.where == lost::stdout_full) r.stdout_file = "/dev/full";
    if (c.where == lost::stdout_pipe) r.stdout_closed = true;
    if (c.where == lost::stderr_full) r.stderr_file = "/dev/full";
    const run_result got = run(r);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exit_status, c.status);
    EXPECT_EQ(got.err, c.says);
  }

  // A whole game (SDL's headless driver, asked for by name) whose final line
  // meets a pipe nobody reads: reported, not killed by the signal.
  run_request played;
  played.file = game;
  played.argv = {game.string()};
  played.env["SDL_VIDEODRIVER"] = "dummy";
  played.stdout_closed = true;
  const run_result got = run(played);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exit_status, 3);
  EXPECT_EQ(got.err, "gapbird: cannot write the final state: Broken pipe\n");
}

TEST(Outputs, GoIntoDevicesThroughLinksAndKeepPermissions) {
  for (const writer& w : writers) {
    SCOPED_TRACE(w.name);
    temp_dir dir;
    // A link (to a link) to an existing file with its own permissions: the
    // file is replaced, its bits kept, the links stay links.
    std::ofstream(dir / "target") << "old";
    fs::permissions(dir / "target", fs::perms(0640));
    fs::create_symlink("target", dir / "link");
    fs::create_symlink("link", dir / "link2");
    run_result r = run(w.program, w.args((dir / "link2").string(), dir.path()));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link2"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_NE(content(dir / "target"), "old");
    EXPECT_EQ(fs::status(dir / "target").permissions(), fs::perms(0640));

    // Devices are written into; the full device's error fails the program.
    if (mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 ||
        mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
      continue;  // making device nodes needs the right to
    }
    r = run(w.program, w.args((dir / "null").string(), dir.path()));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file(dir / "null"));
    r = run(w.program, w.args((dir / "full").string(), dir.path()));
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err.find("cannot write " + (dir / "full").string() + ": No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_character_file(dir / "full"));
  }
}

TEST(Inputs, ThatNeverEndOrWouldBlockAreRefusedAtOnce) {
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A sparse file of 3 GB that is not ELF: refused from its first bytes.
  {
    const int fd = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{3} << 30), 0);
    close(fd);
  }
  // More than a state file may hold.
  {
    const int fd = open((dir / "huge-state").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{17} << 20), 0);
    close(fd);
  }
  const std::string fifo = (dir / "fifo").string();
  const auto sim_reads = [](const std::string& f) {
    return std::vector<std::string>{"--state-file", f, "--max-episode-ticks", "0"};
  };
  const auto pack_reads = [&](const std::string& f) {
    return std::vector<std::string>{"-o",    (dir / "out").string(), "--starter", f, "--runtime",
                                    "velmok"};
  };
  const auto image_reads = [&](const std::string& f) {
    return std::vector<std::string>{
        "--module",  "main=" + f,         "--main",         "main",
        "--entry",   "gapbird_main",      "--declarations", (dir / "d").string(),
        "--startup", (dir / "s").string()};
  };
  const struct {
    fs::path program;
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      // A state file may be a stream, read up to the limit and no further.
      {sim, sim_reads("/dev/zero"), 2,
       "gapbird-sim: --state-file: /dev/zero is larger than the limit of 16777216 bytes"},
      {sim, sim_reads("/"), 2, "gapbird-sim: --state-file: cannot read /: Is a directory"},
      {sim, sim_reads((dir / "huge-state").string()), 2,
       "gapbird-sim: --state-file: " + (dir / "huge-state").string() +
           " is larger than the limit of 16777216 bytes"},
      {pack, pack_reads("/dev/zero"), 1,
       "velm-pack: cannot read the Starter /dev/zero (not a regular file)"},
      {pack, pack_reads(fifo), 1,
       "velm-pack: cannot read the Starter " + fifo + " (not a regular file)"},
      {pack, pack_reads("/"), 1, "velm-pack: cannot read the Starter / (not a regular file)"},
      {pack, pack_reads((dir / "sparse").string()), 1,
       "velm-pack: " + (dir / "sparse").string() +
           " is not an unconfigured Starter: it is not an ELF file"},
      {image, image_reads("/dev/zero"), 66, "velm-image: /dev/zero is not a regular file"},
      {image, image_reads(fifo), 66, "velm-image: " + fifo + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const run_result r = run(c.program, c.args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.says + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(StateFiles, ComeFromPipesFifosAndStandardInput) {
  // A state the sim itself printed: read back and played for no tick, it is
  // printed again unchanged.
  run_result r = run(sim, {"--seed", "4", "--max-episode-ticks", "30", "--keys", "10:space"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string state = r.out;
  temp_dir dir;
  std::ofstream(dir / "state") << state;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string fifo = (dir / "fifo").string();
  const std::string limit = " is larger than the limit of 16777216 bytes";
  const std::string refused = "gapbird-sim: --state-file: ";

  const struct {
    std::string state_file;
    std::string input;      // standard input, a pipe
    fs::path stdin_file;    // or standard input from this file
    std::string fifo_feed;  // or a writer feeds the FIFO this
    std::string says;       // empty: plays the state; else all it says
  } cases[] = {
      {"-", state, {}, {}, ""},
      {"/dev/stdin", state, {}, {}, ""},
      {"-", {}, dir / "state", {}, ""},
      {"/dev/stdin", {}, dir / "state", {}, ""},
      {fifo, {}, {}, state, ""},
      {"-", std::string((16 << 20) + 1, ' '), {}, {}, refused + "standard input" + limit},
      {fifo, {}, {}, std::string(17 << 20, ' '), refused + fifo + limit},
      {"-", {}, "/dev/zero", {}, refused + "standard input" + limit},
      // An empty pipe is read, and its text is not a state.
      {"-",
       {},
       {},
       {},
       "gapbird-sim: unreadable state: at character 1: expected (struct-state, found the "
       "end of the text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state_file + " " + c.stdin_file.string() + " " + c.says);
    std::thread writer;
    if (!c.fifo_feed.empty()) {
      writer = std::thread([&] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        for (std::size_t at = 0; at < c.fifo_feed.size();) {
          const ssize_t n = write(fd, c.fifo_feed.data() + at, c.fifo_feed.size() - at);
          if (n <= 0) break;  // the reader has gone (run() ignores SIGPIPE)
          at += static_cast<std::size_t>(n);
        }
        close(fd);
      });
    }
    run_request req;
    req.file = sim;
    req.argv = {sim.string(), "--state-file", c.state_file, "--max-episode-ticks", "0"};
    req.input = c.input;
    req.stdin_file = c.stdin_file;
    const run_result got = run(req);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(got.signal, 0);
    if (c.says.empty()) {
      EXPECT_EQ(got.exit_status, 0) << got.err;
      EXPECT_EQ(got.out, state);
    } else {
      EXPECT_EQ(got.exit_status, 2);
      EXPECT_EQ(got.err, c.says + "\n");
      EXPECT_EQ(got.out, "");
    }
  }
}

TEST(SimDrawing, LargeStatesDrawAndFailuresAreRuleFailures) {
  temp_dir dir;
  // A fold over this many pipes once recursed as deep as the list.
  std::ofstream(dir / "big") << state_with_pipes(30000);
  run_result r = run(sim, {"--state-file", (dir / "big").string(), "--max-episode-ticks", "0",
                           "--png", (dir / "big.png").string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(fs::exists(dir / "big.png"));

  // A state the reader accepts but drawing cannot take fails the same way,
  // with the final frame or with every frame.
  const struct {
    std::string bird;
    std::string says;
  } unfit[] = {
      {"(struct-bird +inf.0 0)",
       "gapbird-sim: error: place_images: expected a finite coordinate\n"},
      {"(struct-bird 9223372036854775800 0)",
       "gapbird-sim: error: integer overflow: 9223372036854775800 + 28 does not fit in a 64-bit "
       "integer\n"},
  };
  for (const auto& u : unfit) {
    const std::string state = "(struct-state " + u.bird +
                              " (list (struct-pipe 300 640)) 0 (struct-variables 1.3 15.0 7.0) "
                              "(struct-abilities '() '()))";
    for (const std::vector<std::string>& output :
         {std::vector<std::string>{"--png", (dir / "x.png").string()},
          std::vector<std::string>{"--frames", (dir / "frames").string()}}) {
      SCOPED_TRACE(u.bird + " " + output[0]);
      std::vector<std::string> args = {"--state", state, "--max-episode-ticks", "0"};
      args.insert(args.end(), output.begin(), output.end());
      r = run(sim, args);
      EXPECT_EQ(r.exit_status, 3);
      EXPECT_EQ(r.err, u.says);
    }
  }
}

TEST(SimMessages, SayWhatIsWrongAndWhere) {
  temp_dir dir;
  fs::create_directories(dir / "frames" / "000000.png");  // a folder where a frame must go
  // A NUL and a terminal's escape sequence, which a message must not pass on.
  std::ofstream(dir / "odd", std::ios::binary)
      << std::string("(struct-state (struct-bird 4\0x\x1b[2J", 34);
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--state", "(struct-state (struct-bird"},
       "unreadable state: at character 27: expected the fields of (struct-bird, found the end of "
       "the text"},
      {{"--state-file", (dir / "odd").string()},
       "unreadable state: at character 28: expected a number (the bird's y), found "
       "\"4\\x00x\\x1b[2J\""},
      {{"--max-episode-ticks", "-1"},
       "--max-episode-ticks: expected a whole number from 0 to 9223372036854775807, given \"-1\""},
      {{"--max-episode-ticks", "0", "--png", (dir / "none" / "x.png").string()},
       "--png: cannot write " + (dir / "none" / "x.png").string() + ": No such file or directory"},
      {{"--max-episode-ticks", "0", "--png", dir.path().string()},
       "--png: cannot write " + dir.path().string() + ": Is a directory"},
      {{"--max-episode-ticks", "0", "--frames", (dir / "frames").string()},
       "--frames: cannot write " + (dir / "frames" / "000000.png").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    const run_result r = run(sim, c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "gapbird-sim: " + c.says + "\n");
  }
}
