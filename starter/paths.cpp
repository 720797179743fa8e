#include "starter/paths.hpp"

#include <cstring>

#include "starter/memory.hpp"

namespace starter {

char* join_path(const char* prefix, std::size_t n, const char* name) {
  bool needs_slash = prefix[n - 1] != '/';
  std::size_t name_size = std::strlen(name);
  char* joined = alloc_array<char>(n + (needs_slash ? 1 : 0) + name_size + 1);
  std::memcpy(joined, prefix, n);
  std::size_t at = n;
  if (needs_slash) {
    joined[at++] = '/';
  }
  std::memcpy(joined + at, name, name_size + 1);
  return joined;
}

char* concat(const char* first, const char* second) {
  std::size_t first_size = std::strlen(first);
  std::size_t second_size = std::strlen(second);
  char* joined = alloc_array<char>(first_size + second_size + 1);
  std::memcpy(joined, first, first_size);
  std::memcpy(joined + first_size, second, second_size + 1);
  return joined;
}

const char* resolve_in_dir_of(const char* path, const char* base) {
  const char* last_slash = std::strrchr(base, '/');
  if (last_slash == nullptr) {
    return path;
  }
  return join_path(base, static_cast<std::size_t>(last_slash - base) + 1, path);
}

const char* resolve_configured(const char* path, const char* starter_path) {
  if (path[0] == '\0' || path[0] == '/') {
    return path;
  }
  return resolve_in_dir_of(path, starter_path);
}

}  // namespace starter
