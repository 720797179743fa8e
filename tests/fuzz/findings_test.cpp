// Faults the fuzz targets found, pinned down where a plain test can show
// them (the inputs themselves are replayed from regressions/).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "starter/command_tail.hpp"

namespace {

// The address space this process already uses, in bytes.
long long address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

// A damaged tail size in the Starter's field must not turn into an
// allocation of that size before the file is known to hold the bytes: with
// little memory to spare, the Starter would end with "out of memory" instead
// of reporting the unreadable command tail.
TEST(FuzzFindings, StarterTailLargerThanItsFileIsNotAllocated) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("fuzz-finding-tail-" + std::to_string(getpid()));
  std::ofstream(file) << std::string(4096, 'x');

  struct read_case {
    std::int32_t offset;
    std::int32_t size;
  };
  for (const read_case c : {read_case{0, 1'600'000'000}, read_case{4000, 2'000'000'000},
                            read_case{5000, 1'000'000'000}}) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", size " + std::to_string(c.size));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Room for ordinary work, not for a block of the stated size.
      const rlim_t limit = rlim_t(address_space_in_use()) + (256u << 20);
      const rlimit room{limit, limit};
      if (setrlimit(RLIMIT_AS, &room) != 0) _exit(3);
      char* tail = starter::read_command_tail(file.c_str(), c.offset, c.size);
      _exit(tail == nullptr ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: out of memory, 2: a tail was read, 3: no limit set";
  }

  // What the file does hold is still read.
  char* tail = starter::read_command_tail(file.c_str(), 4000, 96);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(std::string(tail, 96), std::string(96, 'x'));
  std::free(tail);
  std::filesystem::remove(file);
}

}  // namespace
