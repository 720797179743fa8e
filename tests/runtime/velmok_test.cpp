// velmok as the Starter runs it: a file holding a program image between other
// bytes, argument zero naming that file, the offsets after -k.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "runtime/image_writer.hpp"
#include "tests/runtime/support.hpp"

using namespace runtime_test;
using velmok::build_declarations;
using velmok::build_startup_forms;
using velmok::module_input;

namespace {

using Bytes = std::vector<uint8_t>;

// The fixture program: alpha, gamma, beta, with beta's fixture_main as entry.
struct Program {
  // Stored in the declarations in this order; the tests count on index 1 being gamma when they
  // swap it out.
  std::vector<module_input> modules;
  // Load order, written to the start-up forms. It is separate from the order of modules, so a test
  // can change one and keep the other.
  std::vector<std::string> order;
  std::string main = "beta";
  std::string entry = "fixture_main";
};

Program fixture_program() {
  Program p;
  p.modules = {embedded("alpha", alpha_path()), embedded("gamma", gamma_path()),
               embedded("beta", beta_path())};
  p.order = {"alpha", "gamma", "beta"};
  return p;
}

// Writes the declarations and start-up forms built from p into one file and returns the offsets,
// which starter_args turns into the -k arguments. Nothing here checks that p makes sense, so a
// broken program can be written on purpose.
image_on_disk write_program(const std::string& path, const Program& p) {
  return write_image_file(path, build_declarations(p.modules),
                          build_startup_forms(p.order, p.main, p.entry));
}

// The arguments the Starter passes, around `k`, then "--" and `args`.
std::vector<std::string> starter_args(const image_on_disk& f,
                                      const std::vector<std::string>& args = {},
                                      const std::vector<std::string>& before_k = {"-X", ""}) {
  // Argument zero is the image file, not velmok: it is where velmok finds the program.
  std::vector<std::string> v = {f.path};
  v.insert(v.end(), before_k.begin(), before_k.end());
  for (const std::string& k : f.k_args()) v.push_back(k);
  // Shuts out the user's module directories, so that modules installed on the machine can't change
  // a result.
  v.push_back("-U");
  v.push_back("--");
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// The fixture's report, "key=value" per line.
std::map<std::string, std::string> report(const std::string& out) {
  std::map<std::string, std::string> r;
  for (const std::string& line : lines_of(out)) {
    size_t eq = line.find('=');
    // Splits at the first '=', so a value may hold more of them: argv[4]=status=7 becomes key
    // argv[4] with value status=7.
    if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

// Checks a refusal as a whole: an ordinary exit, the status, and a single stderr line that starts
// with velmok: and holds message. The ASSERT returns from this helper only, so a loop calling it
// goes on to its next case. Set program_ran where the fixture had started, since it may have
// printed by then.
void expect_one_velmok_line(const process_result& r, int status, const std::string& message,
                            bool program_ran = false) {
  EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
  EXPECT_EQ(r.status, status) << r.err;
  std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(lines[0].rfind("velmok: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(message), std::string::npos) << lines[0];
  if (!program_ran) {
    EXPECT_EQ(r.out, "");  // nothing of the program ran
  }
}

}  // namespace

TEST(Velmok, RunsTheImageWithItsArgumentsAndStatus) {
  temp_dir dir;
  image_on_disk f = write_program(dir / "game", fixture_program());
  process_result r =
      run_process(velmok_path(), starter_args(f, {"one", "two words", "", "status=7"}),
                  {{"DISPLAY", std::nullopt}, {"VELMOK_CONFIG_DIR", std::nullopt}});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.err, "");
  auto rep = report(r.out);
  EXPECT_EQ(rep["order"], "agb");
  EXPECT_EQ(rep["value"], "42");  // beta reached alpha's function without linking to it
  EXPECT_EQ(rep["argc"], "5");
  // The program sees the image file as its own name, not the path of velmok.
  EXPECT_EQ(rep["argv[0]"], f.path);
  EXPECT_EQ(rep["argv[1]"], "one");
  EXPECT_EQ(rep["argv[2]"], "two words");
  EXPECT_EQ(rep["argv[3]"], "");
  EXPECT_EQ(rep["argv[4]"], "status=7");
  EXPECT_EQ(rep["argv[argc]"], "null");
  EXPECT_EQ(rep["DISPLAY"], "(unset)");
  // Loaded from memory, and no module descriptor left open.
  EXPECT_EQ(rep["mapped"], "/memfd:beta (deleted)");
  EXPECT_EQ(rep["memfds"], "0");
}

TEST(Velmok, LoadOrderAndExitStatusFollowTheImage) {
  struct Case {
    std::vector<std::string> order;
    std::string status;
    std::string recorded;
  };
  const Case cases[] = {
      {{"alpha", "gamma", "beta"}, "0", "agb"},
      {{"alpha", "beta", "gamma"}, "200", "abg"},
      {{"alpha", "beta", "gamma"}, "255", "abg"},
  };
  temp_dir dir;
  for (const Case& c : cases) {
    // The declarations keep alpha, gamma, beta while the forms name another order, so the recorded
    // letters show that the forms decide. With gamma last, its g comes after b: abg.
    Program p = fixture_program();
    p.order = c.order;
    image_on_disk f = write_program(dir / "game", p);
    process_result r = run_process(velmok_path(), starter_args(f, {"status=" + c.status}));
    ASSERT_TRUE(r.exited);
    // 200 and 255 show that the upper half of the exit status range arrives unchanged; 255 is the
    // largest a process can report.
    EXPECT_EQ(std::to_string(r.status), c.status) << r.err;
    EXPECT_EQ(report(r.out)["order"], c.recorded);
  }
}

TEST(Velmok, X11OptionsDisplayAndConfigurationDirectory) {
  temp_dir dir;
  image_on_disk f = write_program(dir / "game", fixture_program());
  // Must exist: velmok passes the -G directory on only if it is there, as the second run shows.
  std::filesystem::create_directory(dir / "etc");
  std::vector<std::string> args = {f.path, "-display", ":42", "-geometry", "10x10", "-iconic",
                                   "-xrm", "a: b",     "-X",  "",          "-G",    dir / "etc"};
  for (const std::string& k : f.k_args()) args.push_back(k);
  // After -- even an X11 option is the program's own. Here argc is 3: the file, -display and x.
  args.insert(args.end(), {"-U", "--", "-display", "x"});
  process_result r = run_process(velmok_path(), args, {{"DISPLAY", ":1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rep = report(r.out);
  EXPECT_EQ(rep["DISPLAY"], ":42");
  EXPECT_EQ(rep["VELMOK_CONFIG_DIR"], dir / "etc");
  EXPECT_EQ(rep["argc"], "3");
  EXPECT_EQ(rep["argv[1]"], "-display");

  // A configuration directory that does not exist is not passed on, and an
  // inherited value does not leak through.
  r = run_process(velmok_path(), starter_args(f, {}, {"-G", dir / "no-such-dir"}),
                  {{"VELMOK_CONFIG_DIR", "/stale"}, {"DISPLAY", ":1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  rep = report(r.out);
  EXPECT_EQ(rep["VELMOK_CONFIG_DIR"], "(unset)");
  EXPECT_EQ(rep["DISPLAY"], ":1");
}

TEST(Velmok, ModulesNamedButNotEmbeddedAreSearchedInTheGivenDirectories) {
  temp_dir dir;
  Program p = fixture_program();
  // The image names gamma without holding it, so its file has to be found on disk.
  p.modules[1] = external("gamma");
  image_on_disk f = write_program(dir / "game", p);
  std::filesystem::create_directories(dir / "m1");
  std::filesystem::create_directories(dir / "m2");
  std::filesystem::create_directories(dir / "home/.local/share/velmok/modules");

  struct Case {
    const char* what;
    std::string file;  // where gamma is put
    std::vector<std::string> dirs;
    bool user_dirs;
    int status;
  };
  const Case cases[] = {
      {"second -S directory, NAME.so",
       dir / "m2/gamma.so",
       {"-X", "", "-S", dir / "m1", "-S", dir / "m2"},
       false,
       0},
      {"-X directory, libNAME.so", dir / "m1/libgamma.so", {"-X", dir / "m1"}, false, 0},
      {"user directory", dir / "home/.local/share/velmok/modules/gamma.so", {"-X", ""}, true, 0},
      {"user directory with -U",
       dir / "home/.local/share/velmok/modules/gamma.so",
       {"-X", ""},
       false,
       69},
      {"not in the given directories",
       dir / "elsewhere.so",
       {"-X", dir / "m1", "-S", dir / "m2"},
       false,
       69},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Put in place for this case alone and removed right after the run, before the checks: a
    // leftover copy would let a later case succeed through the wrong directory.
    std::filesystem::copy_file(gamma_path(), c.file);
    std::vector<std::string> args = {f.path};
    args.insert(args.end(), c.dirs.begin(), c.dirs.end());
    for (const std::string& k : f.k_args()) args.push_back(k);
    if (!c.user_dirs) args.push_back("-U");
    args.push_back("--");
    // HOME points into the test folder. With XDG_DATA_HOME unset, the user's data directory falls
    // back to .local/share under HOME, where the user directory cases put gamma.
    process_result r =
        run_process(velmok_path(), args, {{"HOME", dir / "home"}, {"XDG_DATA_HOME", std::nullopt}});
    std::filesystem::remove(c.file);
    if (c.status == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(report(r.out)["order"], "agb");
    } else {
      expect_one_velmok_line(r, c.status, "module 'gamma' is not in the image and not found in");
    }
  }

  // A module file that is there but damaged is reported before anything runs.
  const std::vector<uint8_t> gamma = read_bytes(gamma_path());
  // The two get refused at different points: 100 bytes of x lack the ELF signature, while the
  // first 3000 bytes of gamma have a good header and then end too early.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> damaged = {
      {std::vector<uint8_t>(100, 'x'), "is not an ELF file"},
      {std::vector<uint8_t>(gamma.begin(), gamma.begin() + 3000), "is cut short"},
  };
  for (const auto& [bytes, message] : damaged) {
    write_bytes(dir / "m1/gamma.so", bytes);
    process_result r = run_process(velmok_path(), starter_args(f, {}, {"-X", dir / "m1"}));
    expect_one_velmok_line(r, 65, "module 'gamma' at " + (dir / "m1/gamma.so") + " " + message);
  }

  // A FIFO in its place is refused at once, not opened and waited on.
  std::filesystem::remove(dir / "m1/gamma.so");
  // mkfifo fails on a path that exists, so the damaged file had to go first. Opening a FIFO for
  // reading blocks until a writer comes, and none does: a velmok that opened it plainly would hang
  // the test.
  ASSERT_EQ(mkfifo((dir / "m1/gamma.so").c_str(), 0600), 0);
  process_result r = run_process(velmok_path(), starter_args(f, {}, {"-X", dir / "m1"}));
  expect_one_velmok_line(r, 65,
                         "module 'gamma' at " + (dir / "m1/gamma.so") + " is not a regular file");
}

TEST(Velmok, EveryFailureIsOneLineAndAStatus) {
  temp_dir dir;
  const Bytes alpha = read_bytes(alpha_path());
  // A case starts from a working run and breaks it through one of three hooks; same, keep and
  // as_is are the hooks that change nothing.
  struct Case {
    const char* what;
    std::function<void(Program&)> change_program;                // before writing
    std::function<void(image_on_disk&, Bytes&)> change_file;     // the written file and offsets
    std::function<void(std::vector<std::string>&)> change_args;  // the argument vector
    int status;
    std::string message;
  };
  auto same = [](Program&) {};
  auto keep = [](image_on_disk&, Bytes&) {};
  auto as_is = [](std::vector<std::string>&) {};
  auto set_arg = [](size_t i, std::string v) {
    return [=](std::vector<std::string>& a) { a[i] = v; };
  };
  // starter_args: [0] file, [1] -X, [2] "", [3] -k, [4] IMAGE, [5] STARTUP, [6] TAIL, [7] -U, [8]
  // --
  const Case cases[] = {
      {"no such file", same, keep, set_arg(0, "/nonexistent/game"), 66,
       "cannot open /nonexistent/game: No such file or directory"},
      {"a directory", same, keep, [&](auto& a) { a[0] = dir.path().string(); }, 66,
       "is not a regular file"},
      {"no -k", same, keep, [](auto& a) { a.erase(a.begin() + 3, a.begin() + 7); }, 64,
       "missing -k"},
      {"an offset missing", same, keep, [](auto& a) { a.resize(6); }, 64, "-k needs three offsets"},
      {"offset not a number", same, keep, set_arg(5, "12x"), 64,
       "offset STARTUP '12x' is not a decimal number"},
      {"offset out of range", same, keep, set_arg(4, "99999999999999999999"), 64, "offset IMAGE"},
      {"offsets out of order", same, keep, [](auto& a) { std::swap(a[4], a[5]); }, 65,
       "offsets out of order"},
      {"tail beyond the file", same, keep, set_arg(6, "100000000"), 65,
       "offset TAIL 100000000 lies beyond"},
      {"file cut short", same, [](image_on_disk& f, Bytes& b) { b.resize(f.startup + 10); }, as_is,
       65, "lies beyond"},
      {"image offset one off", same, [](image_on_disk& f, Bytes&) { f.image += 1; }, as_is, 65,
       "bad magic"},
      {"declarations cut short", same,
       [](image_on_disk& f, Bytes& b) {
         // Takes out the last byte of the declarations and moves the later offsets down with it.
         // The start-up forms still begin where -k says, so the length in the header is the one
         // thing that no longer fits.
         b.erase(b.begin() + long(f.startup) - 1);
         f.startup -= 1;
         f.tail -= 1;
       },
       as_is, 65, "module declarations: the header gives"},
      {"bad magic", same, [](image_on_disk& f, Bytes& b) { b[f.image] = 'X'; }, as_is, 65,
       "module declarations: bad magic"},
      {"bad version", same, [](image_on_disk& f, Bytes& b) { b[f.image + 8] = 9; }, as_is, 65,
       "module declarations: version 9 is not supported"},
      {"module byte corrupt", same, [](image_on_disk& f, Bytes& b) { b[f.startup - 100] ^= 1; },
       as_is, 65, "module 'beta': checksum mismatch"},
      {"table byte corrupt", same, [](image_on_disk& f, Bytes& b) { b[f.image + 40] ^= 1; }, as_is,
       65, "header checksum mismatch"},
      {"forms byte corrupt", same, [](image_on_disk& f, Bytes& b) { b[f.startup + 20] ^= 1; },
       as_is, 65, "start-up forms: checksum mismatch"},
      {"forms version", same, [](image_on_disk& f, Bytes& b) { b[f.startup + 13] = '2'; }, as_is,
       65, "start-up forms: version 2 is not supported"},
      {"missing entry", [](Program& p) { p.entry = "fixture_start"; }, keep, as_is, 65,
       "main module 'beta' does not define the entry function 'fixture_start'"},
      {"missing module", [](Program& p) { p.modules[1] = external("gamma"); }, keep, as_is, 69,
       "module 'gamma' is not in the image and not found in any module directory"},
      {"module not an ELF",
       [](Program& p) { p.modules[1] = embedded_bytes("gamma", Bytes(64, 'x')); }, keep, as_is, 65,
       "module 'gamma' is not an ELF file"},
      {"module cut short",
       [&](Program& p) {
         p.modules[1] = embedded_bytes("gamma", Bytes(alpha.begin(), alpha.begin() + 5000));
       },
       keep, as_is, 65, "module 'gamma' is cut short"},
      {"uncaught exception", same, keep, [](auto& a) { a.push_back("throw"); }, 70,
       "fixture_main ended with an uncaught exception: fixture failure"},
      {"X11 option without its value", same, keep,
       [](auto& a) {
         // Leaves the file, -iconic and -title. -iconic takes no value and is passed over, and
         // -title then finds nothing after it.
         a.insert(a.begin() + 1, {"-iconic", "-title"});
         a.resize(3);
       },
       64, "missing an argument for -title"},
      {"unknown option", same, keep, set_arg(7, "-V"), 64, "unknown option '-V'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The steps build on each other. The program is written whole first, then its bytes and
    // offsets are altered and the file is written again; starter_args runs after that, because -k
    // must carry the altered offsets; change_args comes last, as its indexes refer to the finished
    // vector.
    Program p = fixture_program();
    c.change_program(p);
    image_on_disk f = write_program(dir / "game", p);
    Bytes file = read_bytes(f.path);
    c.change_file(f, file);
    write_bytes(f.path, file);
    std::vector<std::string> args = starter_args(f);
    c.change_args(args);
    process_result r = run_process(velmok_path(), args);
    // Tied to the text of what: renaming that case brings back the check for empty output.
    bool program_ran = std::string(c.what) == "uncaught exception";
    expect_one_velmok_line(r, c.status, c.message, program_ran);
  }
}

TEST(Velmok, AFileThatShrinksWhileMappedEndsWithOneLine) {
  temp_dir dir;
  Program p = fixture_program();
  // The image starts pages after the cut: reading it meets pages that are gone.
  image_on_disk f = write_image_file(dir / "game", build_declarations(p.modules),
                                     build_startup_forms(p.order, p.main, p.entry), 5 * 4096 + 100);
  // The preloaded shim cuts the file named in VELMOK_TEST_SHRINK once velmok has mapped it.
  // Touching a mapped page past the new end raises SIGBUS, which would end the process by a signal
  // unless velmok handles it. The ASAN_OPTIONS value keeps AddressSanitizer from refusing to start
  // because another library was loaded ahead of its runtime.
  process_result r = run_process(velmok_path(), starter_args(f),
                                 {{"LD_PRELOAD", SHRINK_ON_MAP},
                                  {"VELMOK_TEST_SHRINK", f.path},
                                  {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  expect_one_velmok_line(r, 66, f.path + " shrank while it was being read");
  // Eight bytes remain, in the first page; the image begins at 20580, in the sixth.
  EXPECT_EQ(std::filesystem::file_size(f.path), 8u);  // the shim did cut it
}

TEST(Velmok, LoaderFailuresCarryTheLoadersText) {
  temp_dir dir;
  Program p = fixture_program();
  // beta uses a function of alpha without naming alpha as a dependency, so the loader can resolve
  // it only if alpha is loaded already. With beta first, the lookup fails.
  p.order = {"beta", "alpha", "gamma"};
  image_on_disk f = write_program(dir / "game", p);
  process_result r = run_process(velmok_path(), starter_args(f));
  // The modules are loaded from memory through a descriptor, so the loader names a /proc/self/fd
  // path. The descriptor's number is left out of the check as it may vary.
  expect_one_velmok_line(r, 70, "cannot load module 'beta': /proc/self/fd/");
  EXPECT_NE(r.err.find("undefined symbol: fixture_"), std::string::npos) << r.err;
}

TEST(Velmok, HelpDescribesTheOptions) {
  process_result r = run_process(velmok_path(), {"velmok", "--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: velmok ", 0), 0u);
  for (const char* option :
       {"-X DIR", "-S DIR", "-G DIR", "-U", "-k IMAGE STARTUP TAIL", "--", "-display"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}
