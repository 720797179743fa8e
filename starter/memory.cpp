#include "starter/memory.hpp"

#include <cstdlib>

#include "starter/messages.hpp"

namespace starter {

void* starter_alloc(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    report("out of memory\n");
    std::exit(1);
  }
  return block;
}

}  // namespace starter
