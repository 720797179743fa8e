#include "starter/self_location.hpp"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "starter/memory.hpp"
#include "starter/paths.hpp"

namespace starter {
namespace {

constexpr size_t cwd_buffer_size = 4096;
constexpr size_t first_link_buffer_size = 128;

const char* join_to_current_directory(const char* path) {
  char* cwd = alloc_array<char>(cwd_buffer_size);
  if (getcwd(cwd, cwd_buffer_size) == nullptr) {
    return nullptr;
  }
  char* joined = join_path(cwd, strlen(cwd), path);
  free(cwd);
  return joined;
}

const char* search_path(const char* arg0) {
  const char* entry = getenv("PATH");
  if (entry == nullptr) {
    return arg0;
  }
  for (;;) {
    size_t length = strcspn(entry, ":");
    if (length == 0) {
      // An empty entry (or an empty PATH) ends the search: the bare
      // name is then taken in the current directory by the system.
      return arg0;
    }
    char* candidate = join_path(entry, length, arg0);
    if (access(candidate, X_OK) == 0) {
      if (candidate[0] == '/') {
        return candidate;
      }
      // The same bounded query as for a relative argument zero: a current
      // folder longer than the system's path limit could be spelled out
      // another way, but no file could be opened through it, and the launch
      // would fail later with a misleading message.
      return join_to_current_directory(candidate);
    }
    free(candidate);
    if (entry[length] == '\0') {
      return arg0;
    }
    entry += length + 1;
  }
}

}  // namespace

const char* locate_self(const char* arg0) {
  if (arg0[0] == '/') {
    return arg0;
  }
  if (strchr(arg0, '/') != nullptr) {
    return join_to_current_directory(arg0);
  }
  return search_path(arg0);
}

char* read_link(const char* path) {
  for (size_t size = first_link_buffer_size;; size *= 2) {
    char* target = alloc_array<char>(size);
    ssize_t length = readlink(path, target, size);
    if (length < 0) {
      free(target);
      return nullptr;
    }
    // A target that fills the buffer may have been cut: ask again with
    // room to spare, so that it is always read whole.
    if (static_cast<size_t>(length) < size) {
      target[length] = '\0';
      return target;
    }
    free(target);
  }
}

const char* resolve_links(const char* path) {
  for (int step = 0; step <= max_link_steps; ++step) {
    const char* target = read_link(path);
    if (target == nullptr) {
      return path;
    }
    if (target[0] == '/' || target[0] == '\0') {
      path = target;
    } else {
      path = resolve_in_dir_of(target, path);
    }
  }
  return nullptr;
}

}  // namespace starter
