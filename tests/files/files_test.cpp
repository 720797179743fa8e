// Reading and writing files as every program does: bounded regular inputs,
// whole-or-nothing outputs that respect devices, links and permissions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/files.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using gapbird::testing::temp_dir;

namespace {

std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies of the null and full devices in a folder of the test's own (making
// device nodes needs the right to; without it the device cases are skipped).
bool make_device(const fs::path& p, unsigned minor) {
  return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

std::string write_error(const std::string& path, std::string_view bytes) {
  try {
    files::write_whole(path, bytes);
  } catch (const files::error& e) {
    return e.what();
  }
  return "";
}

bool only_these_files(const fs::path& dir, std::size_t count) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) == count;
}

}  // namespace

TEST(Output, NewAndExistingFilesAppearWholeWithTheRightPermissions) {
  temp_dir dir;
  const mode_t old_mask = umask(022);
  files::write_whole((dir / "new").string(), "fresh");
  files::write_whole((dir / "program").string(), "#!", files::file_kind::executable);
  umask(old_mask);
  EXPECT_EQ(content(dir / "new"), "fresh");
  EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir / "program").permissions(), fs::perms(0755));

  // An existing file keeps its bits, whatever the kind and the umask.
  fs::permissions(dir / "program", fs::perms(0640));
  files::write_whole((dir / "program").string(), "again", files::file_kind::executable);
  EXPECT_EQ(content(dir / "program"), "again");
  EXPECT_EQ(fs::status(dir / "program").permissions(), fs::perms(0640));

  // Not committed: the old content stays and nothing is left beside it.
  {
    files::output out((dir / "new").string());
    out.write("half");
  }
  EXPECT_EQ(content(dir / "new"), "fresh");
  EXPECT_TRUE(only_these_files(dir.path(), 2));
}

TEST(Output, LinksAreFollowedToTheirTargets) {
  temp_dir dir;
  fs::create_directory(dir / "real");
  files::write_whole((dir / "real" / "file").string(), "old");
  fs::permissions(dir / "real" / "file", fs::perms(0600));
  fs::create_symlink("real/file", dir / "link");
  fs::create_symlink("link", dir / "link2");
  files::write_whole((dir / "link2").string(), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_symlink(dir / "link2"));
  EXPECT_EQ(content(dir / "real" / "file"), "new");
  EXPECT_EQ(fs::status(dir / "real" / "file").permissions(), fs::perms(0600));
  EXPECT_TRUE(only_these_files(dir / "real", 1));

  // A link to a file that does not exist yet creates its target.
  fs::create_symlink("real/later", dir / "dangling");
  files::write_whole((dir / "dangling").string(), "made");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(content(dir / "real" / "later"), "made");
}

TEST(Output, DevicesAreWrittenIntoAndTheirErrorsReported) {
  temp_dir dir;
  if (!make_device(dir / "null", 3) || !make_device(dir / "full", 7)) {
    GTEST_SKIP() << "cannot make device nodes here";
  }
  EXPECT_EQ(write_error((dir / "null").string(), "bytes"), "");
  EXPECT_TRUE(fs::is_character_file(dir / "null"));
  EXPECT_EQ(write_error((dir / "full").string(), "bytes"),
            "cannot write " + (dir / "full").string() + ": No space left on device");
  EXPECT_TRUE(fs::is_character_file(dir / "full"));
  EXPECT_TRUE(only_these_files(dir.path(), 2));
}

TEST(Output, PlacesThatCannotTakeAFileSayWhy) {
  temp_dir dir;
  fs::create_directory(dir / "folder");
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir / "folder").string(), "Is a directory"},
      {(dir / "missing" / "x.png").string(), "No such file or directory"},
      {(dir / "folder" / "x.png" / "y").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_error(c.path, "x"), "cannot write " + c.path + ": " + c.reason);
  }
  EXPECT_TRUE(only_these_files(dir / "folder", 0));
}

TEST(Input, OnlyBoundedRegularFilesAreOpened) {
  temp_dir dir;
  files::write_whole((dir / "state").string(), "0123456789");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Kept open for writing elsewhere, a FIFO would make a blocking open wait.
  const struct {
    std::string path;
    std::uint64_t limit;
    std::string says;
  } cases[] = {
      {(dir / "state").string(), 10, ""},
      {(dir / "state").string(), 9,
       (dir / "state").string() + " is larger than the limit of 9 bytes"},
      {(dir / "fifo").string(), 100, (dir / "fifo").string() + " is not a regular file"},
      {"/dev/zero", 100, "/dev/zero is not a regular file"},
      {dir.path().string(), 100, dir.path().string() + " is not a regular file"},
      {(dir / "none").string(), 100,
       "cannot read " + (dir / "none").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      EXPECT_EQ(files::read_regular(c.path, c.limit), "0123456789");
      EXPECT_EQ(c.says, "");
    } catch (const files::error& e) {
      EXPECT_EQ(e.what(), c.says);
    }
  }
}
