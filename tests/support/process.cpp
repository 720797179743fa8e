/*
 * Runs a program to its end through fork and execve, and makes temporary folders. run prepares the
 * strings and pipes first, the child redirects its streams and executes, and the parent passes the
 * pipes to exchange before it reaps the child. There is no time limit. A failed redirection or
 * folder change in the child shows up as exit status 126, a failed execve as 127.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace gapbird::testing {

temp_dir::temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "gapbird-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Canonical, so that paths the programs build from it compare equal.
  path_ = fs::canonical(pattern);
}

temp_dir::~temp_dir() {
  // With an error code remove_all reports a failed removal without throwing, which in a destructor
  // would end the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

std::vector<std::string> environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // An entry without '=' counts as a name in full, since substr then takes the whole text.
    if (changes.find(text.substr(0, text.find('='))) == changes.end()) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// An empty vector gives just the closing null, so an empty argv stays empty.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Writes the input and reads both pipes to their ends, letting none fill up.
void exchange(int in_fd, const std::string& input, int out_fd, int err_fd, std::string& out,
              std::string& err) {
  // Slots 0 and 1 match `sinks`, slot 2 is the input. A descriptor of -1 marks a finished stream,
  // which poll ignores.
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
  std::string* sinks[2] = {&out, &err};
  std::size_t written = 0;
  // Closing at once lets the child see the end of its input.
  if (input.empty()) {
    close(in_fd);
    fds[2].fd = -1;
  }
  char buffer[65536];
  // Just the outputs keep the loop going, so input the child never reads does not hold it up.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // Events without POLLOUT mean the pipe can't take more; -1 then leads to the same close as a
      // failed write.
      const ssize_t put = (fds[2].revents & POLLOUT)
                              ? write(fds[2].fd, input.data() + written, input.size() - written)
                              : -1;
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put <= 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) close(fds[2].fd);
}

}  // namespace

run_result run(const run_request& request) {
  // Built before the fork, because allocating memory between fork and exec can deadlock if another
  // thread held the allocator's lock.
  std::vector<std::string> argv_texts = request.argv;
  std::vector<std::string> env_texts = environment(request.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  const std::string file = request.file.string();
  const std::string cwd = request.cwd.string();
  const std::string stdin_file = request.stdin_file.string();
  const std::string stdout_file = request.stdout_file.string();
  const std::string stderr_file = request.stderr_file.string();
  // Input the child leaves unread must fail the write here, not kill the
  // test; the child gets the default back before its exec.
  std::signal(SIGPIPE, SIG_IGN);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // An ignored signal stays ignored across exec, so without this the program would inherit the
    // setting.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);  // safe between fork and exec
    // These files replace the pipe ends set above, so the matching captured text stays empty.
    // Relative paths start from the test's own folder, as chdir comes later.
    if (!stdin_file.empty()) {
      const int fd = open(stdin_file.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
    }
    if (!stdout_file.empty()) {
      const int fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    }
    if (!stderr_file.empty()) {
      const int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    }
    // With both ends closed, descriptor 1 is left writing to a pipe without a reader.
    if (request.stdout_closed) {
      int gone[2];
      if (pipe(gone) != 0 || dup2(gone[1], 1) < 0) _exit(126);
      close(gone[0]);
      close(gone[1]);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // The path is now resolved from inside cwd, so it has to be absolute; rmdir also needs the
    // folder to be empty.
    if (request.remove_cwd && rmdir(cwd.c_str()) != 0) _exit(126);
    execve(file.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, exchange would never see the outputs end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result;
  exchange(in_pipe[1], request.input, out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The field that does not apply keeps its default: a death by signal 9 gives exit_status -1 and
  // signal 9.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

run_result run(const fs::path& program, const std::vector<std::string>& args) {
  run_request request;
  request.file = program;
  request.argv = {program.string()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  return run(request);
}

}  // namespace gapbird::testing
