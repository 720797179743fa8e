// Reading and writing files as every program does: bounded regular inputs,
// bounded text streams, whole-or-nothing outputs that respect devices, links
// and permissions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files/files.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using gapbird::testing::temp_dir;

namespace {

// A file that cannot be opened also gives "", so compare with non-empty text when the file's
// existence matters.
std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies of the null and full devices in a folder of the test's own (making
// device nodes needs the right to; without it the device cases are skipped).
bool make_device(const fs::path& p, unsigned minor) {
  // On Linux, major 1 holds the memory devices, where minor 3 is null and minor 7 is full.
  return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

// Gives the error's message, or "" when the write succeeded. Only files::error is caught; another
// exception fails the calling test.
std::string write_error(const std::string& path, std::string_view bytes) {
  try {
    files::write_whole(path, bytes);
  } catch (const files::error& e) {
    return e.what();
  }
  return "";
}

// Counts direct entries of any type, folders included, without looking at names. A temporary file
// left by a write shows up as one too many.
bool only_these_files(const fs::path& dir, std::size_t count) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) == count;
}

}  // namespace

TEST(Output, NewAndExistingFilesAppearWholeWithTheRightPermissions) {
  temp_dir dir;
  // The umask belongs to the whole process, so it is fixed for these two writes and then put back.
  // With 022, 0666 becomes 0644 for the plain file and 0777 becomes 0755 for the executable.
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
    // The block ends the output's life before the checks, so its destructor has run without a
    // commit.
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
  // A relative target is resolved from the link's own folder, not from the working directory. The
  // chain is link2 to link to real/file, so the writer has to follow two steps.
  fs::create_symlink("real/file", dir / "link");
  fs::create_symlink("link", dir / "link2");
  files::write_whole((dir / "link2").string(), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_symlink(dir / "link2"));
  EXPECT_EQ(content(dir / "real" / "file"), "new");
  EXPECT_EQ(fs::status(dir / "real" / "file").permissions(), fs::perms(0600));
  // Looks in the target's folder, where a leftover from the write through the links would make a
  // second entry.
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
  // An empty message means success. The file type is checked after each write because replacing
  // the node with a regular file would also look like a successful write.
  EXPECT_EQ(write_error((dir / "null").string(), "bytes"), "");
  EXPECT_TRUE(fs::is_character_file(dir / "null"));
  EXPECT_EQ(write_error((dir / "full").string(), "bytes"),
            "cannot write " + (dir / "full").string() + ": No space left on device");
  EXPECT_TRUE(fs::is_character_file(dir / "full"));
  EXPECT_TRUE(only_these_files(dir.path(), 2));
}

// The reasons are the system's own error texts. In the last case x.png does not exist, so y has no
// parent folder; the final count shows that x.png was not created along the way.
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

// The limit is inclusive: ten bytes pass at 10 and are refused at 9. Nobody writes to the FIFO
// here, so an open that waited for a writer would hang the test.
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
      // Reached only when the read was accepted, so a case that expects a message fails here.
      EXPECT_EQ(c.says, "");
    } catch (const files::error& e) {
      EXPECT_EQ(e.what(), c.says);
    }
  }
}

// Unlike read_regular, this reader accepts FIFOs and devices, whose size is not known beforehand.
// It must therefore stop by counting what it reads: /dev/zero never ends, so reading to the end
// first would not return.
TEST(Input, TextStreamsAreReadUpToTheirBound) {
  // A writer the reader leaves behind gets an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  temp_dir dir;
  files::write_whole((dir / "state").string(), "0123456789");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string fifo = (dir / "fifo").string();
  const struct {
    std::string path;
    std::uint64_t limit;
    std::string fifo_writes;  // a writer feeds the FIFO this (the reader waits for it)
    std::string says;         // empty: read as "0123456789"
  } cases[] = {
      {(dir / "state").string(), 10, "", ""},
      {(dir / "state").string(), 9, "",
       (dir / "state").string() + " is larger than the limit of 9 bytes"},
      {fifo, 10, "0123456789", ""},
      {fifo, 9, "0123456789", fifo + " is larger than the limit of 9 bytes"},
      {fifo, 1000, std::string(1 << 20, 'x'), fifo + " is larger than the limit of 1000 bytes"},
      {"/dev/zero", 100, "", "/dev/zero is larger than the limit of 100 bytes"},
      {dir.path().string(), 100, "", "cannot read " + dir.path().string() + ": Is a directory"},
      {(dir / "none").string(), 100, "",
       "cannot read " + (dir / "none").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::thread writer;
    if (!c.fifo_writes.empty()) {
      // Opening a FIFO waits until the other end is opened too, so the writer needs a thread of
      // its own while the reader runs on this one.
      writer = std::thread([&c] {
        const int fd = open(c.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // A write may take only part of the bytes, hence the loop. The 1 MiB case does not fit in
        // a pipe's default buffer, so the writer blocks until the reader gives up and closes;
        // write then returns -1 and the loop ends.
        for (std::size_t at = 0; at < c.fifo_writes.size();) {
          const ssize_t n = write(fd, c.fifo_writes.data() + at, c.fifo_writes.size() - at);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        // Closing gives the reader its end of file; without it, the ten bytes that fit the limit
        // would leave the reader waiting for more.
        close(fd);
      });
    }
    try {
      EXPECT_EQ(files::read_text_stream(c.path, c.limit), "0123456789");
      EXPECT_EQ(c.says, "");
    } catch (const files::error& e) {
      EXPECT_EQ(e.what(), c.says);
    }
    // Joined on both the success and the error path, because destroying a thread that is still
    // joinable terminates the process.
    if (writer.joinable()) writer.join();
  }
  // A limit of zero still allows a stream that holds nothing.
  EXPECT_EQ(files::read_text_stream("/dev/null", 0), "");

  // "-" is standard input, named so, and left open for whoever reads on.
  const int saved_stdin = dup(STDIN_FILENO);
  for (const std::string& given : {std::string("0123456789"), std::string("0123456789!")}) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // These few bytes fit in the pipe's buffer, so writing before anyone reads does not block and
    // no thread is needed.
    ASSERT_EQ(write(p[1], given.data(), given.size()), static_cast<ssize_t>(given.size()));
    // With the write end closed, the reader meets the end of the stream after the given bytes.
    close(p[1]);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
    try {
      EXPECT_EQ(files::read_text_stream("-", 10), given);
    } catch (const files::error& e) {
      // Only the eleven-byte input may be refused; the ten-byte one sits exactly at the limit.
      EXPECT_EQ(given.size(), 11u);
      EXPECT_STREQ(e.what(), "standard input is larger than the limit of 10 bytes");
    }
    // F_GETFD fails with -1 on a closed descriptor, so any other result shows that descriptor 0 is
    // still open, after a refusal as well as after a full read.
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
  }
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
}
