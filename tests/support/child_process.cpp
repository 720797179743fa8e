/*
 * Spawns a program with pipes on its three standard streams and gathers what it writes. Both waits
 * pull data through read_some, which serves the two outputs together, so waiting on one stream
 * also drains the other. Once the child is reaped, status_ holds its result: later waits return it
 * and the destructor sends no signal.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace gapbird::testing {
namespace {

using clock = std::chrono::steady_clock;

// Drops each inherited entry that a change names, then appends the changes that hold a value. With
// A=1 inherited, changing A to 2 leaves just A=2.
std::vector<std::string> changed_environment(const std::vector<env_change>& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const env_change& c : changes) changed = changed || c.name == name;
    if (!changed) result.push_back(entry);
  }
  for (const env_change& c : changes) {
    if (c.value) result.push_back(c.name + "=" + *c.value);
  }
  return result;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unmodified.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Signal 9 gives 137, as does a plain exit with 137.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

child_process::child_process(const std::vector<std::string>& argv,
                             const std::vector<env_change>& env) {
  int in[2], out[2], err[2];
  // The flag closes these ends at exec, while the dup2 copies on 0, 1 and 2 stay open. Otherwise
  // the child would hold a write end of its own input and never see it end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = changed_environment(env);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(environment);
  int failed = posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // A write end left open here would keep the outputs from reaching their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  }
}

child_process::~child_process() {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// Returns got when poll reported anything, even just a stream's end. A closed stream is -1, which
// poll skips.
child_process::reading child_process::read_some(std::chrono::milliseconds wait) {
  if (out_fd_ < 0 && err_fd_ < 0) return reading::closed;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return reading::idle;
  std::pair<int*, std::string*> streams[2] = {{&out_fd_, &out_}, {&err_fd_, &err_}};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      streams[i].second->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of stream or a real error; an interrupted read is left for the next call.
      close(*streams[i].first);
      *streams[i].first = -1;
    }
  }
  return reading::got;
}

bool child_process::wait_for_output(const std::function<bool(const std::string&)>& done,
                                    std::chrono::milliseconds timeout) {
  auto until = clock::now() + timeout;
  while (!done(out_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0 || read_some(left) == reading::closed) return done(out_);
  }
  return true;
}

void child_process::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<int> child_process::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = clock::now() + timeout;
  for (;;) {
    int wait_status = 0;
    if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      status_ = status_of(wait_status);
      // Output from before the exit may still sit in the pipes. This stops when nothing is ready,
      // even if a grandchild holds them open.
      while (read_some(std::chrono::milliseconds(0)) == reading::got) {
      }
      return status_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0) return std::nullopt;
    // While the outputs are open, output or their closing wakes us; the
    // exit itself is looked for in steps of at most 10 ms.
    if (read_some(std::min(left, std::chrono::milliseconds(10))) == reading::closed) {
      // With both outputs closed read_some returns at once, so this sleep keeps the loop from
      // spinning.
      poll(nullptr, 0, static_cast<int>(std::min<long>(left.count(), 10)));
    }
  }
}

// On a timeout the status is -1 and the output is what came so far, copied before the destructor
// ends the program.
finished run_program(const std::vector<std::string>& argv, const std::vector<env_change>& env,
                     std::chrono::milliseconds timeout) {
  child_process child(argv, env);
  child.close_input();
  std::optional<int> status = child.wait_exit(timeout);
  return {status.value_or(-1), child.output(), child.errors()};
}

}  // namespace gapbird::testing
