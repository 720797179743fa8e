#pragma once
// Runs a program with arguments (no shell) and captures its output, for the
// black-box tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gapbird::testing {

struct result {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct run_options {
  std::string arg0;                                                  // default: the program's path
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set, or unset when empty
  std::string cwd;                                                   // default: the test's
  std::string input;
  std::string stdout_path;  // standard output to this file instead of being captured
};

inline result run(const std::string& program, const std::vector<std::string>& args,
                  const run_options& o) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (!o.stdout_path.empty()) {
      const int fd = open(o.stdout_path.c_str(), O_WRONLY);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      close(fd);
    }
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) close(fd);
    for (const auto& [name, value] : o.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    std::string zero = o.arg0.empty() ? program : o.arg0;
    argv.push_back(zero.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (!o.input.empty()) {
    if (write(in_pipe[1], o.input.data(), o.input.size()) < 0) { /* the child may not read it */ }
  }
  close(in_pipe[1]);
  result r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

inline result run(const std::string& program, const std::vector<std::string>& args) {
  return run(program, args, run_options{});
}

}  // namespace gapbird::testing
