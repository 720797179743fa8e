/*
 * Joins strings into fresh arrays from alloc_array; the resolvers reach join_path only when a
 * directory must be put in front.
 */
#include "starter/paths.hpp"

#include <string.h>

#include "starter/memory.hpp"

namespace starter {

char* join_path(const char* prefix, size_t n, const char* name) {
  bool needs_slash = prefix[n - 1] != '/';
  size_t name_size = strlen(name);
  char* joined = alloc_array<char>(n + (needs_slash ? 1 : 0) + name_size + 1);
  memcpy(joined, prefix, n);
  size_t at = n;
  if (needs_slash) {
    joined[at++] = '/';
  }
  // The extra byte brings the name's terminating null along.
  memcpy(joined + at, name, name_size + 1);
  return joined;
}

char* concat(const char* first, const char* second) {
  size_t first_size = strlen(first);
  size_t second_size = strlen(second);
  char* joined = alloc_array<char>(first_size + second_size + 1);
  memcpy(joined, first, first_size);
  memcpy(joined + first_size, second, second_size + 1);
  return joined;
}

const char* resolve_in_dir_of(const char* path, const char* base) {
  const char* last_slash = strrchr(base, '/');
  if (last_slash == nullptr) {
    return path;
  }
  // The + 1 keeps the slash, so join_path adds none: base "/a/b" with path "c" gives n = 3 and
  // "/a/c".
  return join_path(base, static_cast<size_t>(last_slash - base) + 1, path);
}

const char* resolve_configured(const char* path, const char* starter_path) {
  // Without the empty test, an empty path would turn into the Starter's directory.
  if (path[0] == '\0' || path[0] == '/') {
    return path;
  }
  return resolve_in_dir_of(path, starter_path);
}

}  // namespace starter
