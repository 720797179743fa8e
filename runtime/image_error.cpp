/*
 * Formats a fault's message into the caller's image_error, cutting it at 511 characters.
 */
#include "runtime/image_error.hpp"

#include <cstdio>

namespace velmok {

bool reject(image_error& err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(err.text, sizeof err.text, format, args);
  va_end(args);
  return false;
}

}  // namespace velmok
