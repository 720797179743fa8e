// Building and resolving paths by plain string joining: "." and ".." are
// left in place, as the system resolves them when the path is used.
// Each function returns a new heap string unless it says otherwise.
#pragma once

#include <stddef.h>

namespace starter {

// The first n bytes of the prefix, then '/' unless the n-th byte already is
// one, then the name. n is at least 1.
char* join_path(const char* prefix, size_t n, const char* name);

char* concat(const char* first, const char* second);

// The path taken relative to the directory of the base: the base cut behind
// its last '/', then the path. A base that is empty or holds no '/' has no
// directory part, and then the path itself comes back (not a copy).
const char* resolve_in_dir_of(const char* path, const char* base);

// A configured path: relative ones (non-empty, not beginning with '/') are
// taken against the directory of the Starter's own path; others come back
// as they are.
const char* resolve_configured(const char* path, const char* starter_path);

}  // namespace starter
