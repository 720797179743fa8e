#pragma once
// A program started by a test: its standard output and error collected, its
// standard input held open until closed, killed if the test leaves it
// running.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gapbird::testing {

// A change to the environment the program is started with: a value, or
// none to remove the variable.
struct env_change {
  std::string name;
  std::optional<std::string> value;
};

class child_process {
 public:
  // Starts argv[0], looked up in PATH when it has no slash.
  child_process(const std::vector<std::string>& argv, const std::vector<env_change>& env);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Reads output until `done(output)` holds, for at most `timeout`. Whether
  // it came true.
  bool wait_for_output(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout);

  // Closes the program's standard input.
  void close_input();

  // Reads the rest of the output and waits for the program to exit, for at
  // most `timeout`: its exit status, 128 + the signal that killed it, or
  // empty when it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }

 private:
  enum class reading { got, idle, closed };
  // Reads what is ready within `wait`.
  reading read_some(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

struct finished {
  int status;  // exit status, or 128 + signal; -1 when it did not finish in time
  std::string output;
  std::string errors;
};

// Runs a program to its end (killed after `timeout`).
finished run_program(const std::vector<std::string>& argv, const std::vector<env_change>& env,
                     std::chrono::milliseconds timeout);

}  // namespace gapbird::testing
