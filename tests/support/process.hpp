#pragma once
// Running the real programs from the black-box tests: a child process with a
// chosen argument vector, folder, environment and standard streams, its
// output collected; and a private temporary folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gapbird::testing {

namespace fs = std::filesystem;

struct run_result {
  std::string out;
  std::string err;
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
};

struct run_request {
  fs::path file;                  // what is executed
  std::vector<std::string> argv;  // argument zero included; may be empty
  fs::path cwd;                   // empty: the test's own
  // Changes to the test's environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  bool remove_cwd = false;     // remove cwd after entering it, before the exec
  std::string input{};         // given on standard input (then closed); the child may
                               // stop reading it early
  fs::path stdin_file{};       // standard input from this file instead of `input`
  fs::path stdout_file{};      // standard output into this file instead of `out`
  fs::path stderr_file{};      // standard error into this file instead of `err`
  bool stdout_closed = false;  // standard output a pipe whose reader has gone
};

run_result run(const run_request& request);

// `program` with these arguments, argument zero its own path.
run_result run(const fs::path& program, const std::vector<std::string>& args);

// A fresh folder (its canonical path), removed with everything in it at the end.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

}  // namespace gapbird::testing
