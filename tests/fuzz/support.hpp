// A file in memory that a fuzz input is written to, for the parsers that
// take a path or a descriptor rather than bytes. One anonymous memory file
// per process, rewritten for every input: nothing touches the disk, and
// /proc/self/fd/N names it for code that opens by path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace gapbird_fuzz {

class memory_file {
 public:
  explicit memory_file(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
  ~memory_file() { close(fd_); }

  // Makes the file hold exactly these bytes.
  void assign(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0) fail("ftruncate");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, off_t(done));
      if (n <= 0) fail("pwrite");
      done += std::size_t(n);
    }
  }

  int fd() const { return fd_; }
  const char* path() const { return path_.c_str(); }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::abort();
  }
  int fd_;
  std::string path_;
};

// Ends the run with a message when a property that must hold does not: the
// fuzzer records the input as a crash.
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) violated(what);
}

}  // namespace gapbird_fuzz
