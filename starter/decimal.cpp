#include "starter/decimal.hpp"

#include <string.h>

#include "starter/memory.hpp"

namespace starter {

char* to_decimal(uint32_t value) {
  // Built backwards from the end: the digits come out least significant first.
  char digits[20];
  char* at = digits + sizeof digits;
  *--at = '\0';
  for (; value != 0; value /= 10) {
    *--at = static_cast<char>('0' + value % 10);
  }
  size_t size = static_cast<size_t>(digits + sizeof digits - at);
  char* text = alloc_array<char>(size);
  memcpy(text, at, size);
  return text;
}

const char* offset_argument(int32_t value) {
  if (value == 0) {
    return "0";
  }
  return to_decimal(static_cast<uint32_t>(value));
}

}  // namespace starter
