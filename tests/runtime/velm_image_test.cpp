// velm-image: builds the two regions from module files, or refuses with one
// line and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/program_image.hpp"
#include "tests/runtime/support.hpp"

using namespace runtime_test;

namespace {

// The argument vector of a run that succeeds: alpha and beta are embedded, gamma is only named.
// The order of --module and --extern becomes the order of the modules in the image. The refusal
// cases edit this vector by index and cut it by length, so adding, removing or moving an entry
// means renumbering them.
std::vector<std::string> good_args(const temp_dir& dir) {
  return {"velm-image",
          "--module",
          "alpha=" + alpha_path(),
          "--extern",
          "gamma",
          "--module",
          "beta=" + beta_path(),
          "--main",
          "beta",
          "--entry",
          "fixture_main",
          "--declarations",
          dir / "decl",
          "--startup",
          dir / "forms"};
}

}  // namespace

TEST(VelmImage, BuildsRegionsThatVelmokRuns) {
  temp_dir dir;
  process_result r = run_process(velm_image_path(), good_args(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<uint8_t> decl = read_bytes(dir / "decl");
  std::vector<uint8_t> forms = read_bytes(dir / "forms");
  velmok::program_image image;
  velmok::image_error err;
  // The regions are read back with the runtime's own reader, so the tool and velmok are held to
  // one format. The modules are indexed below, hence the ASSERT here and on their count.
  ASSERT_TRUE(
      velmok::read_program_image(decl.data(), decl.size(), forms.data(), forms.size(), image, err))
      << err.text;
  ASSERT_EQ(image.modules.size(), 3u);
  EXPECT_EQ(image.modules[0].name, "alpha");
  EXPECT_EQ(image.modules[0].size, std::filesystem::file_size(alpha_path()));
  // gamma came second on the command line, through --extern, so index 1 is marked external and
  // main, beta, is index 2.
  EXPECT_TRUE(image.modules[1].external);
  EXPECT_EQ(image.main_index, 2u);
  EXPECT_EQ(image.entry, "fixture_main");
  // Nothing left beside the outputs.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // Packed the way velm-pack does, with gamma on disk, it runs.
  std::filesystem::create_directory(dir / "mods");
  std::filesystem::copy_file(gamma_path(), dir / "mods/gamma.so");
  std::string forms_text(forms.begin(), forms.end());
  // With 333 bytes in front, the declarations start at an offset that is aligned to neither a page
  // nor a word, and velmok must cope with that.
  image_on_disk f = write_image_file(dir / "game", decl, forms_text, 333);
  std::vector<std::string> args = {f.path, "-X", dir / "mods", "-G", dir / "etc"};
  for (const std::string& k : f.k_args()) args.push_back(k);
  // What follows -- belongs to the fixture; status=3 makes it end with 3, which tells a finished
  // run from one that ended with a plain 0.
  args.insert(args.end(), {"-U", "--", "status=3"});
  r = run_process(velmok_path(), args);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("order=agb\n"), std::string::npos) << r.out;
}

TEST(VelmImage, RefusesBadInputWithOneLineAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&, const temp_dir&)> change;
    int status;
    const char* message;
  };
  auto set = [](size_t i, std::string v) {
    // Captures by copy: i and v are parameters of set and are gone by the time the loop calls
    // this.
    return [=](std::vector<std::string>& a, const temp_dir&) { a[i] = v; };
  };
  // good_args: [2] alpha=..., [4] gamma, [6] beta=..., [8] main, [10] entry, [12] decl, [14] forms
  const Case cases[] = {
      {"no modules", [](auto& a, auto&) { a.erase(a.begin() + 1, a.begin() + 7); }, 64,
       "no --module given"},
      {"no main", [](auto& a, auto&) { a.erase(a.begin() + 7, a.begin() + 9); }, 64,
       "no --main given"},
      {"no outputs", [](auto& a, auto&) { a.resize(11); }, 64,
       "both --declarations and --startup are needed"},
      {"one output twice", set(14, ""), 64, "--startup needs a non-empty value"},
      {"same output twice", [](auto& a, auto&) { a[14] = a[12]; }, 64, "name the same file"},
      {"option without value", [](auto& a, auto&) { a.resize(14); }, 64, "--startup needs a value"},
      {"unknown option", set(9, "--entry-point"), 64, "unknown argument '--entry-point'"},
      {"not NAME=FILE", set(2, "alpha"), 64, "--module wants NAME=FILE"},
      {"bad name", set(2, "al.pha=" + alpha_path()), 64, "invalid module name 'al.pha'"},
      {"long name", set(4, std::string(32, 'g')), 64, "invalid module name"},
      {"name twice", set(4, "alpha"), 64, "module 'alpha' is given twice"},
      {"bad entry", set(10, "fixture-main"), 64, "invalid entry symbol 'fixture-main'"},
      {"no such file", set(2, "alpha=/nonexistent.so"), 66, "cannot open /nonexistent.so"},
      {"not an ELF", [](auto& a, auto&) { a[2] = "alpha=/etc/hostname"; }, 65,
       "module 'alpha' (/etc/hostname) is not an ELF file"},
      {"main not a module", set(8, "delta"), 65,
       "main module 'delta' is not among the loaded modules"},
      {"entry not in main", set(10, "fixture_record"), 65, "main module 'beta' ("},
      {"output directory missing", [](auto& a, const temp_dir& d) { a[14] = d / "no/such/forms"; },
       73, "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so that the emptiness check sees what this run wrote and
    // nothing older.
    temp_dir dir;
    std::vector<std::string> args = good_args(dir);
    c.change(args, dir);
    process_result r = run_process(velm_image_path(), args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    // ASSERT, because lines[0] is read next; a case that fails here ends the whole test.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("velm-image: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    // Also holds when just one output is at fault: in the last case decl could be written and
    // forms cannot, and decl must not stay behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "something was written";
  }
}

TEST(VelmImage, ReplacesOldOutputsWhole) {
  temp_dir dir;
  // An old file of 100000 bytes stands in the way. Were new bytes written over it without cutting
  // it, a shorter result would keep an 'o' tail, and the whole length goes to read_declarations.
  write_bytes(dir / "decl", std::vector<uint8_t>(100000, 'o'));
  process_result r = run_process(velm_image_path(), good_args(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> decl = read_bytes(dir / "decl");
  std::vector<velmok::module_decl> modules;
  velmok::image_error err;
  EXPECT_TRUE(velmok::read_declarations(decl.data(), decl.size(), modules, err)) << err.text;
}

TEST(VelmImage, HelpDescribesTheOptions) {
  process_result r = run_process(velm_image_path(), {"velm-image", "--help"});
  ASSERT_EQ(r.status, 0);
  for (const char* option : {"--module NAME=FILE", "--extern NAME", "--main NAME", "--entry SYMBOL",
                             "--declarations OUT", "--startup OUT"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}
