#include "starter/memory.h"

#include <cstdlib>

#include "starter/messages.h"

namespace starter {

void* starter_alloc(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        report("out of memory\n");
        std::exit(1);
    }
    return block;
}

}  // namespace starter
