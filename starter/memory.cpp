/*
 * Wraps malloc, asking for one byte at size zero, since malloc(0) may return null.
 */
#include "starter/memory.hpp"

#include <stdlib.h>

#include "starter/messages.hpp"

namespace starter {

void* starter_alloc(size_t size) {
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    report("out of memory\n");
    exit(1);
  }
  return block;
}

}  // namespace starter
