// The text of a rejected image or command line: one line, no newline, filled
// where the fault is found and printed once by the caller.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace velmok {

struct image_error {
  char text[512] = {};
};

// Formats into err.text (cut to fit) and returns false, so a check can end
// with `return reject(err, ...)`.
bool reject(image_error& err, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velmok
