#include "platform/files/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace files {

namespace {

std::string reason(int system_error) { return std::strerror(system_error); }

std::string directory_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_name(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t new_file_mode(file_kind kind) {
  const mode_t mask = umask(0);
  umask(mask);
  return (kind == file_kind::executable ? 0777 : 0666) & ~mask;
}

bool write_all(int fd, const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

input open_regular(const std::string& path, std::uint64_t max_size) {
  input in;
  auto refuse = [&in](input::problem p, int system_error) {
    if (in.fd >= 0) close(in.fd);
    in.fd = -1;
    in.refused = p;
    in.system_error = system_error;
    return in;
  };
  // Non-blocking, so that opening a FIFO cannot wait for a writer; the type
  // is checked on the descriptor itself, so nothing can be swapped in between.
  in.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in.fd < 0) return refuse(input::problem::system, errno);
  struct stat st;
  if (fstat(in.fd, &st) != 0) return refuse(input::problem::system, errno);
  if (!S_ISREG(st.st_mode)) return refuse(input::problem::not_regular, 0);
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    return refuse(input::problem::too_large, 0);
  }
  const int flags = fcntl(in.fd, F_GETFL);
  if (flags < 0 || fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return refuse(input::problem::system, errno);
  }
  in.size = static_cast<std::uint64_t>(st.st_size);
  return in;
}

std::string describe(const input& in, const std::string& path, std::uint64_t max_size) {
  switch (in.refused) {
    case input::problem::none:
      return {};
    case input::problem::system:
      return "cannot read " + path + ": " + reason(in.system_error);
    case input::problem::not_regular:
      return path + " is not a regular file";
    case input::problem::too_large:
      return path + " is larger than the limit of " + std::to_string(max_size) + " bytes";
  }
  return {};
}

bool read_exact(int fd, void* into, std::size_t size, off_t offset) {
  char* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = pread(fd, at, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

namespace {

// Closes a descriptor on every way out of a reader.
struct closer {
  int fd;
  ~closer() {
    if (fd >= 0) close(fd);
  }
};

// Takes the system's error by value, before building the text can change it.
error system_failure(const std::string& name, int system_error) {
  return error("cannot read " + name + ": " + reason(system_error));
}

std::string too_large(const std::string& name, std::uint64_t max_size) {
  return name + " is larger than the limit of " + std::to_string(max_size) + " bytes";
}

// `fd` to its end, expected to hold about `expected` bytes (a regular file
// may change size under us): never more than max_size + 1 bytes are held.
std::string read_bounded(int fd, const std::string& name, std::uint64_t expected,
                         std::uint64_t max_size) {
  std::string out(static_cast<std::size_t>(std::min(expected, max_size)), '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > max_size) throw error(too_large(name, max_size));
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_size + 1, have + 65536)));
    }
    const ssize_t n = read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard input may come non-blocking from whoever started us.
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) throw system_failure(name, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

std::string read_regular(const std::string& path, std::uint64_t max_size) {
  const input in = open_regular(path, max_size);
  if (in.fd < 0) throw error(describe(in, path, max_size));
  const closer c{in.fd};
  return read_bounded(in.fd, path, in.size, max_size);
}

std::string read_text_stream(const std::string& path, std::uint64_t max_size) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : path;
  // A blocking open: a FIFO waits for its writer like any reader. The kind is
  // checked on the descriptor itself, so nothing can be swapped in between.
  const int fd =
      standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw system_failure(name, errno);
  const closer c{standard_input ? -1 : fd};
  struct stat st;
  if (fstat(fd, &st) != 0) throw system_failure(name, errno);
  if (S_ISDIR(st.st_mode)) throw system_failure(name, EISDIR);
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_size) throw error(too_large(name, max_size));
    return read_bounded(fd, name, size, max_size);
  }
  // Standard input may also be a socket (a service manager's connection).
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    throw error(name + " is not a file, a pipe or a character device");
  }
  return read_bounded(fd, name, 0, max_size);
}

output::output(std::string path, file_kind kind) : path_(std::move(path)), kind_(kind) {
  struct stat st;
  if (stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      // A device or a FIFO: the user asked for the bytes to go into it.
      fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) fail(errno);
      return;
    }
    // An existing regular file, perhaps behind links: replace the file the
    // links lead to, with its permission bits.
    target_ = path_;
    struct stat link;
    if (lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path_.c_str(), nullptr),
                                                           &std::free);
      if (!resolved) fail(errno);
      target_ = resolved.get();
    }
    mode_ = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    struct stat link;
    if (lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      // A link to a file that does not exist yet: create its target.
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
                 kind == file_kind::executable ? 0777 : 0666);
      if (fd_ < 0) fail(errno);
      return;
    }
    target_ = path_;
    mode_ = new_file_mode(kind);
  } else {
    fail(errno);
  }
  aside_ = directory_of(target_) + "." + base_name(target_) + ".part-XXXXXX";
  fd_ = mkostemp(aside_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    const int e = errno;
    aside_.clear();
    fail(e);
  }
}

output::~output() {
  if (fd_ >= 0) close(fd_);
  if (!aside_.empty()) unlink(aside_.c_str());
}

void output::fail(int system_error) const {
  throw error("cannot write " + path_ + ": " + reason(system_error));
}

void output::write(const void* bytes, std::size_t size) {
  if (!write_all(fd_, bytes, size)) fail(errno);
}

void output::commit() {
  if (aside_.empty()) {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) fail(errno);
    return;
  }
  if (fchmod(fd_, mode_) != 0) fail(errno);
  if (kind_ == file_kind::executable && fsync(fd_) != 0) fail(errno);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) fail(errno);
  if (rename(aside_.c_str(), target_.c_str()) != 0) fail(errno);
  aside_.clear();
}

void write_whole(const std::string& path, std::string_view bytes, file_kind kind) {
  output out(path, kind);
  out.write(bytes);
  out.commit();
}

void report_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

std::string finish_standard_output() {
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  const int flush_error = errno;
  const bool closed = std::fclose(stdout) == 0;
  if (flushed && closed) return {};
  return reason(flushed ? errno : flush_error);
}

}  // namespace files
