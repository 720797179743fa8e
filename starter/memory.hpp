// Heap allocation for the strings and the vector the launch builds. They are
// never released: the process image is replaced by execv, or the process ends.
#pragma once

#include <stddef.h>

namespace starter {

// Never returns null: when memory runs out the Starter says so on standard
// error and ends with status 1, since no launch can go on without it.
void* starter_alloc(size_t size);

template <typename T>
T* alloc_array(size_t count) {
  return static_cast<T*>(starter_alloc(count * sizeof(T)));
}

}  // namespace starter
