#include "runtime/image_error.h"

#include <cstdio>

namespace velmok {

bool reject(ImageError& err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(err.text, sizeof err.text, format, args);
  va_end(args);
  return false;
}

}  // namespace velmok
