/*
 * Builds an output file under a temporary name and renames it to the final path once it is
 * complete. The constructor creates the temporary file, the write and copy methods append to it
 * through the shared descriptor, and commit finishes it. A descriptor of zero or more means that
 * the destructor still has a temporary file to close and remove, so commit has to be the last
 * call.
 */
#include "tools/pack/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/pack/pack_error.hpp"

namespace velm_pack {
namespace {

std::string system_error(const std::string& what) {
  return what + " (" + std::strerror(errno) + ")";
}

// Keeps the trailing slash: "out/app" gives "out/", and plain "app" gives "", which leaves the
// temporary file in the current directory.
std::string directory_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    return "";
  }
  return path.substr(0, slash + 1);
}

std::string base_name(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// umask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
// gives 0777 & ~022 = 0755.
mode_t executable_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0777 & ~mask;
}

}  // namespace

output_file::output_file(const std::string& path)
    : path_(path), temporary_(directory_of(path) + "." + base_name(path) + ".velm-pack-XXXXXX") {
  // mkstemp replaces the X's inside temporary_ itself, so later calls use the real name. The final
  // path's directory is used because rename cannot cross file systems.
  fd_ = mkstemp(temporary_.data());
  if (fd_ < 0) {
    throw pack_error(system_error("cannot create a file beside " + path));
  }
}

output_file::~output_file() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(temporary_.c_str());
  }
}

void output_file::write(const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t written = ::write(fd_, at, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A short write only advances the loop; a result of 0 counts as failure, so the loop cannot
    // spin without progress.
    if (written <= 0) {
      throw pack_error(system_error("cannot write " + path_));
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
}

void output_file::write_zeros(std::size_t size) {
  std::vector<char> zeros(size, '\0');
  write(zeros.data(), zeros.size());
}

void output_file::copy_from(const std::string& path, std::size_t expected_size) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    throw pack_error(system_error("cannot read " + path));
  }
  std::vector<char> buffer(1 << 16);
  std::size_t copied = 0;
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      int error = errno;
      close(in);
      errno = error;
      throw pack_error(system_error("cannot read " + path));
    }
    if (got == 0) {
      break;
    }
    copied += static_cast<std::size_t>(got);
    // Stops before writing the surplus of a file that has grown; the total then differs from
    // expected_size and is refused below, as a shorter file's is.
    if (copied > expected_size) {
      break;
    }
    write(buffer.data(), static_cast<std::size_t>(got));
  }
  close(in);
  if (copied != expected_size) {
    throw pack_error(path + " changed size while it was being packed");
  }
}

void output_file::commit() {
  // mkstemp makes the file private to its owner, hence the fchmod. If either call fails, fd_ is
  // still set and the destructor cleans up.
  if (fchmod(fd_, executable_mode()) != 0 || fsync(fd_) != 0) {
    throw pack_error(system_error("cannot finish " + path_));
  }
  int fd = fd_;
  // From here on the destructor does nothing, so the failure paths below remove the temporary file
  // themselves.
  fd_ = -1;
  if (close(fd) != 0) {
    unlink(temporary_.c_str());
    throw pack_error(system_error("cannot finish " + path_));
  }
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    int error = errno;
    unlink(temporary_.c_str());
    errno = error;
    throw pack_error(system_error("cannot put " + path_ + " in place"));
  }
}

}  // namespace velm_pack
