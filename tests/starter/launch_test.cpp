// The Starter as a whole: executables packed by velm-pack around a fake
// runtime that prints what it receives, started in each of the ways a user
// or the system may start them. Outputs, messages and statuses are compared
// byte for byte.
#include <signal.h>

#include <sstream>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/starter/blackbox.hpp"
#include "tests/starter/elf_edit.hpp"

namespace velm_test {
namespace {

const std::string unset_library_path = "LD_LIBRARY_PATH unset";

struct packed_offsets {
  std::uint64_t image;
  std::uint64_t startup;
  std::uint64_t tail;
  std::uint64_t tail_end;
};

class StarterLaunch : public ::testing::Test {
 protected:
  temp_dir dir;
  fs::path app = dir / "app";
  fs::path game = app / "game";
  std::string declarations = "MODULE DECLARATIONS";
  std::string startup = "START-UP";

  void SetUp() override {
    fs::create_directory(app);
    fs::copy_file(fake_runtime_program(), app / "runtime");
    write_text(dir / "declarations", declarations);
    write_text(dir / "startup", startup);
  }

  // Packs app/game with the runtime "runtime" beside it, the configuration
  // directory "etc" and the declarations and start-up forms above.
  void pack_game(const std::vector<std::string>& options,
                 const std::vector<std::string>& args = {"-U", "--"}) {
    std::vector<std::string> all = {"-o",
                                    game.string(),
                                    "--starter",
                                    starter_program().string(),
                                    "--runtime",
                                    "runtime",
                                    "--config-dir",
                                    "etc",
                                    "--declarations",
                                    (dir / "declarations").string(),
                                    "--startup",
                                    (dir / "startup").string()};
    all.insert(all.end(), options.begin(), options.end());
    all.push_back("--");
    all.insert(all.end(), args.begin(), args.end());
    pack(all);
  }

  // Where velm-pack put the payload: the offsets the runtime must receive.
  packed_offsets offsets_in(const fs::path& file) const {
    bytes content = read_file(file);
    Elf64_Shdr payload = section_headers(content)[payload_index(content)];
    std::uint64_t image = payload.sh_offset;
    return packed_offsets{image, image + declarations.size(),
                          image + declarations.size() + startup.size(),
                          payload.sh_offset + payload.sh_size};
  }

  run_result start(const fs::path& file, const std::vector<std::string>& argv,
                   const fs::path& cwd = {},
                   std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("LD_LIBRARY_PATH", std::nullopt);
    return run(run_request{file, argv, cwd.empty() ? dir.path() : cwd, env, false});
  }

  // What the fake runtime prints for the packed game started as starter_path,
  // with its configuration directory, the stored arguments and the rest.
  std::string runtime_output(const std::string& starter_path, const std::string& config_dir,
                             const std::vector<std::string>& rest = {},
                             const std::string& library_line = unset_library_path) const {
    packed_offsets at = offsets_in(game);
    std::vector<std::string> args = {starter_path,
                                     "-X",
                                     "",
                                     "-G",
                                     config_dir,
                                     "-k",
                                     std::to_string(at.image),
                                     std::to_string(at.startup),
                                     std::to_string(at.tail),
                                     "-U",
                                     "--"};
    args.insert(args.end(), rest.begin(), rest.end());
    args.push_back(library_line);
    return lines(args);
  }

  void expect_runtime_output(const run_result& result, const std::string& expected) const {
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }

  void expect_refusal(const run_result& result, const std::string& message, int status = 1) const {
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, status);
  }
};

// The packed values reach the runtime as written, whatever the build type
// of the Starter: the offsets after "-k" name the bytes of the declarations
// and start-up forms in the file named by argument zero.
TEST_F(StarterLaunch, RuntimeReceivesThePackedValues) {
  pack_game({"--collects", "lib", "--collects", "/opt/shared", "--collects", "more"}, {"-U", "--"});
  run_result result = start(game, {game.string(), "a", "b"});
  packed_offsets at = offsets_in(game);
  std::string d = app.string() + "/";
  EXPECT_EQ(result.out,
            lines({game.string(), "-X", d + "lib", "-S", "/opt/shared", "-S", d + "more", "-G",
                   d + "etc", "-k", std::to_string(at.image), std::to_string(at.startup),
                   std::to_string(at.tail), "-U", "--", "a", "b", unset_library_path}));
  EXPECT_EQ(result.exit_status, 0);

  bytes content = read_file(game);
  ASSERT_EQ(at.tail_end, content.size());
  EXPECT_EQ(std::string(content.begin() + static_cast<long>(at.image),
                        content.begin() + static_cast<long>(at.startup)),
            declarations);
  EXPECT_EQ(std::string(content.begin() + static_cast<long>(at.startup),
                        content.begin() + static_cast<long>(at.tail)),
            startup);
}

TEST_F(StarterLaunch, LocatesItselfFromArgumentZero) {
  pack_game({});
  std::string d = dir.path().string();
  std::string from_root = d.substr(1) + "/app/game";  // relative to "/"
  struct start_case {
    std::string name;
    std::string arg0;
    fs::path cwd;
    std::optional<std::string> path_env;
    std::string starter_path;
    std::string config_dir;
  };
  const std::vector<start_case> cases = {
      {"absolute", game.string(), dir.path(), "/nowhere", game.string(), d + "/app/etc"},
      {"relative", "app/game", dir.path(), "/nowhere", d + "/app/game", d + "/app/etc"},
      {"dot", "./game", app, "/nowhere", d + "/app/./game", d + "/app/./etc"},
      {"from root", from_root, "/", "/nowhere", d + "/app/game", d + "/app/etc"},
      {"PATH", "game", dir.path(), "/nowhere:" + d + "/app", d + "/app/game", d + "/app/etc"},
      {"PATH entry with slash", "game", dir.path(), d + "/app/", d + "/app/game", d + "/app/etc"},
      {"relative PATH entry", "game", dir.path(), "/nowhere:app", d + "/app/game", d + "/app/etc"},
      {"dotted relative PATH entry", "game", dir.path(), "./app", d + "/./app/game",
       d + "/./app/etc"},
      // An empty entry ends the search: the bare name stays, which the
      // system takes in the current folder, and so do the configured paths.
      {"PATH with leading empty entry", "game", app, ":" + d + "/app", "game", "etc"},
      {"PATH with empty entry inside", "game", app, "/nowhere::" + d + "/app", "game", "etc"},
      {"PATH with trailing empty entry", "game", app, "/nowhere:", "game", "etc"},
      {"empty PATH", "game", app, "", "game", "etc"},
      {"PATH unset", "game", app, std::nullopt, "game", "etc"},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_result result = start(game, {c.arg0, "x"}, c.cwd, {{"PATH", c.path_env}});
    expect_runtime_output(result, runtime_output(c.starter_path, c.config_dir, {"x"}));
  }
}

TEST_F(StarterLaunch, FollowsSymbolicLinksAgainstTheLinksOwnFolder) {
  pack_game({});
  std::string d = dir.path().string();
  fs::create_directory(dir / "bin");
  fs::create_symlink("../app/game", dir / "bin" / "game");
  fs::create_symlink("bin/game", dir / "chain");
  fs::create_symlink(d + "/bin/game", dir / "absolute");
  std::string long_target;
  while (long_target.size() < 300) {
    long_target += "./";
  }
  long_target += "app/game";
  fs::create_symlink(long_target, dir / "long");

  std::string via_bin = d + "/bin/../app/game";
  struct link_case {
    std::string name;
    std::string arg0;
    std::optional<std::string> path_env;
    std::string starter_path;
  };
  const std::vector<link_case> cases = {
      {"relative target", d + "/bin/game", "/nowhere", via_bin},
      {"chain of relative targets", d + "/chain", "/nowhere", via_bin},
      {"absolute then relative target", d + "/absolute", "/nowhere", via_bin},
      {"found on PATH", "game", d + "/bin", via_bin},
      // Read whole, not cut at 127 bytes.
      {"target longer than 127 bytes", d + "/long", "/nowhere", d + "/" + long_target},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = c.starter_path.substr(0, c.starter_path.rfind('/') + 1);
    run_result result = start(game, {c.arg0}, dir.path(), {{"PATH", c.path_env}});
    expect_runtime_output(result, runtime_output(c.starter_path, folder + "etc"));
  }
}

// Link resolution follows at most 40 links in a row, as the system does; a
// cycle would never end.
TEST_F(StarterLaunch, LinkResolutionIsBounded) {
  pack_game({});
  std::string d = dir.path().string();
  for (int i = 0; i <= 40; ++i) {
    std::string target = i == 40 ? "app/game" : "hop" + std::to_string(i + 1);
    fs::create_symlink(target, dir / ("hop" + std::to_string(i)));
  }
  fs::create_symlink("cycle-b", dir / "cycle-a");
  fs::create_symlink("cycle-a", dir / "cycle-b");

  run_result forty = start(game, {d + "/hop1"});
  expect_runtime_output(forty, runtime_output(d + "/app/game", d + "/app/etc"));

  const std::string too_many = " (Too many levels of symbolic links)\n";
  run_result forty_one = start(game, {d + "/hop0"});
  expect_refusal(forty_one, d + "/hop0: cannot resolve " + d + "/hop0" + too_many);
  run_result cycle = start(game, {d + "/cycle-a"});
  expect_refusal(cycle, d + "/cycle-a: cannot resolve " + d + "/cycle-a" + too_many);
  // The execute test on PATH fails for a cycle, so the bare name stays.
  cycle = start(game, {"cycle-a"}, dir.path(), {{"PATH", d}});
  expect_refusal(cycle, "cycle-a: cannot resolve cycle-a" + too_many);
}

TEST_F(StarterLaunch, PassesLeadingX11OptionsFirstWhenConfigured) {
  struct x11_case {
    std::string name;
    bool passthrough;
    std::vector<std::string> args;
    std::vector<std::string> first;  // behind argument zero
    std::vector<std::string> rest;   // behind the stored arguments
  };
  const std::vector<x11_case> cases = {
      {"options and their arguments",
       true,
       {"-display", ":0", "-iconic", "file"},
       {"-display", ":0", "-iconic"},
       {"file"}},
      {"an option's argument taken as it is",
       true,
       {"-xrm", "-display", "-rv", "x"},
       {"-xrm", "-display", "-rv"},
       {"x"}},
      {"only a leading run", true, {"file", "-display", ":0"}, {}, {"file", "-display", ":0"}},
      {"case matters", true, {"-Display", ":0"}, {}, {"-Display", ":0"}},
      {"no arguments", true, {}, {}, {}},
      {"not configured", false, {"-display", ":0"}, {}, {"-display", ":0"}},
  };
  for (const x11_case& c : cases) {
    SCOPED_TRACE(c.name);
    pack_game(c.passthrough ? std::vector<std::string>{"--x11"} : std::vector<std::string>{});
    std::vector<std::string> argv = {game.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result result = start(game, argv);

    packed_offsets at = offsets_in(game);
    std::vector<std::string> expected = {game.string()};
    expected.insert(expected.end(), c.first.begin(), c.first.end());
    for (const std::string& arg :
         {std::string("-X"), std::string(""), std::string("-G"), (app / "etc").string(),
          std::string("-k"), std::to_string(at.image), std::to_string(at.startup),
          std::to_string(at.tail), std::string("-U"), std::string("--")}) {
      expected.push_back(arg);
    }
    expected.insert(expected.end(), c.rest.begin(), c.rest.end());
    expected.push_back(unset_library_path);
    expect_runtime_output(result, lines(expected));
  }
}

TEST_F(StarterLaunch, ReportsAnX11OptionWithoutItsArgument) {
  pack_game({"--x11"});
  // Argument zero as received, not the path the Starter found.
  run_result result =
      start(game, {"game", "-iconic", "-title"}, dir.path(), {{"PATH", app.string()}});
  expect_refusal(result, "game: missing an argument for -title\n");
  result = start(game, {"app/game", "-display"});
  expect_refusal(result, "app/game: missing an argument for -display\n");
}

TEST_F(StarterLaunch, UnconfiguredStarterRefusesBeforeAnythingElse) {
  // Argument zero as received, even one that names no file at all.
  for (const std::string& arg0 : {starter_program().string(), std::string("no/such/starter")}) {
    SCOPED_TRACE(arg0);
    run_result result = run(run_request{starter_program(), {arg0, "-display"}, {}, {}, false});
    expect_refusal(result, arg0 + ": this is an unconfigured starter\n");
  }
}

// The system turns an empty argument vector into one empty argument zero;
// either way there is no name to search for. Messages then name the Starter
// by a fixed name, and the system's record of the executed file locates it.
TEST_F(StarterLaunch, EmptyArgumentZeroGetsAFixedNameAndTheExecutedFile) {
  run_result unconfigured = run(run_request{starter_program(), {}, {}, {}, false});
  expect_refusal(unconfigured, "velm-starter: this is an unconfigured starter\n");
  unconfigured = run(run_request{starter_program(), {""}, {}, {}, false});
  expect_refusal(unconfigured, "velm-starter: this is an unconfigured starter\n");

  pack_game({});
  fs::create_symlink(game, dir / "link");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    run_result result = start(dir / "link", argv, "/");
    expect_runtime_output(result, runtime_output(game.string(), (app / "etc").string()));
  }
}

// Reported before a missing X11 option argument would be.
TEST_F(StarterLaunch, UnreadableCommandTailIsReportedOnStandardOutputWithAbort) {
  pack_game({"--x11"});
  bytes content = read_file(game);
  packed_offsets at = offsets_in(game);
  std::string size = std::to_string(at.tail_end - at.tail);
  std::string d = dir.path().string();

  struct unreadable_case {
    std::string name;
    std::string arg0;
    fs::path cwd;
    std::optional<std::string> path_env;
    std::string starter_path;
  };
  const std::vector<unreadable_case> cases = {
      {"no such file", "nowhere/game", dir.path(), "/nowhere", d + "/nowhere/game"},
      // The search stops at the empty entry before the one that has it.
      {"PATH search stopped", "game", dir.path(), "/nowhere::" + d + "/app", "game"},
  };
  for (const unreadable_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_result result = start(game, {c.arg0, "-title"}, c.cwd, {{"PATH", c.path_env}});
    EXPECT_EQ(result.out,
              "read failed to read all " + size + " bytes from file " + c.starter_path + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, SIGABRT);
  }

  // A file cut short within its command tail.
  content.resize(content.size() - 1);
  write_file(dir / "cut", content);
  run_result cut = start(dir / "cut", {(dir / "cut").string()});
  EXPECT_EQ(cut.out, "read failed to read all " + size + " bytes from file " + d + "/cut\n");
  EXPECT_EQ(cut.signal, SIGABRT);
}

TEST_F(StarterLaunch, ExtendsTheLibrarySearchPath) {
  std::string lib = app.string() + "/lib";
  struct library_case {
    std::string name;
    std::string packed_lib;
    std::optional<std::string> current;
    std::string line;
  };
  const std::vector<library_case> cases = {
      {"relative, unset before", "lib", std::nullopt, "LD_LIBRARY_PATH=" + lib},
      {"relative, empty before", "lib", "", "LD_LIBRARY_PATH=" + lib},
      {"relative, set before", "lib", "/x", "LD_LIBRARY_PATH=/x:" + lib},
      {"absolute", "/opt/l", "/x:/y", "LD_LIBRARY_PATH=/x:/y:/opt/l"},
      {"none configured", "", "/x", "LD_LIBRARY_PATH=/x"},
  };
  for (const library_case& c : cases) {
    SCOPED_TRACE(c.name);
    pack_game({"--lib", c.packed_lib});
    run_result result = run(
        run_request{game, {game.string()}, dir.path(), {{"LD_LIBRARY_PATH", c.current}}, false});
    expect_runtime_output(result,
                          runtime_output(game.string(), (app / "etc").string(), {}, c.line));
  }
}

TEST_F(StarterLaunch, ReportsARuntimeThatCannotBeStarted) {
  std::string d = app.string() + "/";
  struct exec_case {
    std::string name;
    std::string runtime;
    std::string lib;
    std::string message;
  };
  const std::vector<exec_case> cases = {
      {"absolute runtime", "/nowhere/velmok", "",
       "game: failed to start /nowhere/velmok (No such file or directory)\n"},
      {"relative runtime and library path", "missing", "lib",
       "game: failed to start " + d + "missing (No such file or directory)\n used library path " +
           d + "lib\n"},
      {"not executable", "declarations-copy", "/opt/l",
       "game: failed to start " + d +
           "declarations-copy (Permission denied)\n"
           " used library path /opt/l\n"},
  };
  fs::copy_file(dir / "declarations", app / "declarations-copy");
  for (const exec_case& c : cases) {
    SCOPED_TRACE(c.name);
    pack({"-o", game.string(), "--starter", starter_program().string(), "--runtime", c.runtime,
          "--lib", c.lib});
    run_result result = start(game, {"game"}, dir.path(), {{"PATH", app.string()}});
    expect_refusal(result, c.message, 255);
  }
}

class PayloadLaunch : public StarterLaunch {
 protected:
  // Starts the edited copy of the game and returns what the runtime got.
  run_result start_edited(const bytes& content) {
    fs::path edited = app / "edited";
    write_file(edited, content);
    return start(edited, {edited.string(), "arg"});
  }

  // The runtime's output for the edited copy with the given stored args.
  std::string edited_output(const std::vector<std::string>& stored) const {
    std::vector<std::string> args = {(app / "edited").string(), "-X", "", "-G",
                                     (app / "etc").string()};
    args.insert(args.end(), stored.begin(), stored.end());
    args.push_back("arg");
    args.push_back(unset_library_path);
    return lines(args);
  }

  // Overwrites a stored offset text in the command tail with one of the
  // same length that differs from it, so that rewriting shows.
  void falsify_stored_offset(bytes& content, std::uint64_t offset) const {
    std::string text = std::to_string(offset);
    std::size_t at = find_string(content, text, offsets_in(game).tail);
    content[at] = content[at] == '9' ? '8' : '9';
  }

  static std::string falsified(std::uint64_t offset) {
    std::string text = std::to_string(offset);
    text[0] = text[0] == '9' ? '8' : '9';
    return text;
  }
};

TEST_F(PayloadLaunch, MovedProgramSectionShiftsTheOffsets) {
  pack_game({});
  packed_offsets at = offsets_in(game);
  bytes content = read_file(game);
  const std::size_t shift = 4099;
  move_payload(content, shift);
  run_result result = start_edited(content);
  expect_runtime_output(result, edited_output({"-k", std::to_string(at.image + shift),
                                               std::to_string(at.startup + shift),
                                               std::to_string(at.tail + shift), "-U", "--"}));
  EXPECT_EQ(std::string(content.begin() + static_cast<long>(at.image + shift),
                        content.begin() + static_cast<long>(at.startup + shift)),
            declarations);
}

TEST_F(PayloadLaunch, CommandLineSectionPassesStoredArgumentsAsTheyStand) {
  pack_game({"--section", "cmdl"}, {"-k", "1", "2", "3", "-U"});
  bytes content = read_file(game);
  EXPECT_EQ(section_name(content, section_headers(content)[payload_index(content)]), ".velmcmdl");
  expect_runtime_output(start_edited(content), edited_output({"-k", "1", "2", "3", "-U"}));

  // Moved, it is still found and its tail read from the new place.
  move_payload(content, 100);
  expect_runtime_output(start_edited(content), edited_output({"-k", "1", "2", "3", "-U"}));
}

TEST_F(PayloadLaunch, FirstPayloadSectionHeaderWins) {
  // A command-line section first, a program section header behind it.
  pack_game({"--section", "cmdl"}, {"-k", "1", "2", "3"});
  bytes content = read_file(game);
  Elf64_Shdr first = section_headers(content)[payload_index(content)];
  append_section_header(content, ".velmprog", first.sh_offset, first.sh_size);
  expect_runtime_output(start_edited(content), edited_output({"-k", "1", "2", "3"}));

  // A program section first, a command-line section header behind it.
  pack_game({});
  packed_offsets at = offsets_in(game);
  content = read_file(game);
  falsify_stored_offset(content, at.startup);
  first = section_headers(content)[payload_index(content)];
  append_section_header(content, ".velmcmdl", first.sh_offset, first.sh_size);
  expect_runtime_output(start_edited(content),
                        edited_output({"-k", std::to_string(at.image), std::to_string(at.startup),
                                       std::to_string(at.tail), "-U", "--"}));
}

TEST_F(PayloadLaunch, WithoutAPayloadSectionTheStoredValuesAreUsed) {
  pack_game({});
  packed_offsets at = offsets_in(game);
  bytes packed = read_file(game);
  falsify_stored_offset(packed, at.image);
  const std::string stored_image = falsified(at.image);

  bytes renamed = packed;
  rename_section(renamed, payload_index(renamed), ".velmprom");
  bytes stripped = packed;
  remove_section_headers(stripped);
  for (const bytes* content : {&renamed, &stripped}) {
    expect_runtime_output(start_edited(*content),
                          edited_output({"-k", stored_image, std::to_string(at.startup),
                                         std::to_string(at.tail), "-U", "--"}));
  }
}

// A payload section at file offset 0 makes the effective image offset zero,
// which is passed as "0", not as an empty argument.
TEST_F(PayloadLaunch, OffsetZeroIsPassedAsZero) {
  pack_game({});
  packed_offsets at = offsets_in(game);
  bytes content = read_file(game);
  std::size_t config = block_at(content, "cOnFiG:");
  put_u32(content, config + 8, 0);  // stored image offset
  std::size_t index = payload_index(content);
  Elf64_Shdr payload = section_headers(content)[index];
  payload.sh_offset = 0;
  payload.sh_size = at.tail_end;
  set_section_header(content, index, payload);
  expect_runtime_output(
      start_edited(content),
      edited_output({"-k", "0", std::to_string(at.startup), std::to_string(at.tail), "-U", "--"}));
}

TEST_F(PayloadLaunch, MalformedPayloadIsRefusedWithOneLine) {
  pack_game({});
  const bytes packed = read_file(game);
  const std::size_t config = block_at(packed, "cOnFiG:");
  const std::string prefix =
      (app / "edited").string() + ": malformed payload in " + (app / "edited").string() + ": ";
  struct malformed_case {
    std::string name;
    void (*edit)(bytes&, std::size_t config);
    std::string reason;
  };
  const std::vector<malformed_case> cases = {
      {"section name outside the name table",
       [](bytes& content, std::size_t) {
         Elf64_Shdr first = section_headers(content)[1];
         first.sh_name = 0x7fffffff;
         set_section_header(content, 1, first);
       },
       "a section name lies outside the section-name table"},
      {"tail ending before it begins",
       [](bytes& content, std::size_t config) {
         remove_section_headers(content);
         put_u32(content, config + 20, get_u32(content, config + 16) - 1);
       },
       "the command tail ends before it begins"},
      {"program section with three stored arguments",
       [](bytes& content, std::size_t config) { put_u32(content, config + 24, 3); },
       "a program section needs \"-k\" and three offsets among its stored arguments"},
      {"more stored arguments than the tail holds",
       [](bytes& content, std::size_t config) { put_u32(content, config + 24, 7); },
       "the command tail does not hold its two paths and stored arguments"},
      {"an unbounded stored argument count",
       [](bytes& content, std::size_t config) { put_u32(content, config + 24, 0xffffffff); },
       "the command tail does not hold its two paths and stored arguments"},
      {"fewer stored arguments than the tail holds",
       [](bytes& content, std::size_t config) { put_u32(content, config + 24, 5); },
       "the command tail has bytes behind its last stored argument"},
      {"a tail read from the wrong place, without a runtime path",
       [](bytes& content, std::size_t config) {
         // Past "runtime" and its NUL: the library path's empty string now
         // stands where the runtime path should.
         remove_section_headers(content);
         put_u32(content, config + 16, get_u32(content, config + 16) + 8);
         put_u32(content, config + 24, 5);
       },
       "the command tail names no runtime"},
      {"negative startup offset after rebasing",
       [](bytes& content, std::size_t config) { put_u32(content, config + 12, 0x80000000u); },
       "an offset of the program image is negative"},
      {"payload section beyond 2^31 bytes",
       [](bytes& content, std::size_t) {
         std::size_t index = payload_index(content);
         Elf64_Shdr payload = section_headers(content)[index];
         payload.sh_size = 0x80000000u;
         set_section_header(content, index, payload);
       },
       "the payload section lies beyond what 32-bit offsets reach"},
  };
  for (const malformed_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes content = packed;
    c.edit(content, config);
    expect_refusal(start_edited(content), prefix + c.reason + "\n");
  }
}

TEST_F(StarterLaunch, CurrentFolderThatCannotBeObtainedIsReported) {
  pack_game({});
  fs::path gone = dir / "gone";
  fs::create_directory(gone);
  run_result result = run(run_request{game, {"app/game"}, gone, {}, true});
  expect_refusal(result,
                 "app/game: cannot obtain the current directory (No such file or directory)\n");

  // A current folder longer than the system's path limit gets the same answer
  // whether the Starter is named by a relative path or found on PATH through
  // a relative entry. The folder is made and entered a part at a time, as no
  // single call takes a path that long.
  const std::string name(200, 'd');
  std::string inner = name;
  for (int i = 0; i < 7; ++i) inner += "/" + name;
  fs::path made = dir.path();
  while (made.string().size() < 3000) {
    fs::create_directory(made / name);
    made /= name;
  }
  const std::string enter = "cd " + made.string() + " && mkdir -p " + inner + " && cd " + inner +
                            " && cp " + game.string() + " game && ";
  // env starts the Starter by the name given (a shell would spell the path out).
  // (A sanitizer build's runtime adds a line of its own about the long path.)
  const auto without_sanitizer_lines = [](run_result r) {
    std::string kept;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("==", 0) != 0) kept += line + "\n";
    }
    r.err = kept;
    return r;
  };
  result = without_sanitizer_lines(
      run(run_request{"/bin/bash", {"bash", "-c", enter + "exec env ./game"}, {}, {}, false}));
  const std::string reason = result.err.substr(result.err.find(':') + 1);
  EXPECT_EQ(reason.rfind(" cannot obtain the current directory (", 0), 0u) << result.err;
  expect_refusal(result, "./game:" + reason);
  result = without_sanitizer_lines(
      run(run_request{"/bin/bash", {"bash", "-c", enter + "exec env PATH=. game"}, {}, {}, false}));
  expect_refusal(result, "game:" + reason);
  // rm walks a tree too deep for one path; the temporary folder does not.
  run(run_request{
      "/bin/bash", {"bash", "-c", "cd " + made.string() + " && rm -rf " + name}, {}, {}, false});
}

}  // namespace
}  // namespace velm_test
