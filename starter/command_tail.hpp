// The CommandTail: the runtime path, the library path and the stored
// arguments, as NUL-terminated strings at the end of the payload.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace starter {

struct command_tail {
  const char* runtime_path;
  const char* library_path;
  const char* first_stored_arg;  // the stored arguments follow one behind the other
  const char* end;               // one past the NUL of the last stored argument
};

// Reads size bytes at offset of the file with one read into a new heap block;
// nullptr unless all of them arrive.
char* read_command_tail(const char* starter_path, int32_t offset, int32_t size);

// Views into the block. False when the block does not hold the two paths and
// stored_arg_count arguments, each ended by its NUL, within its size.
bool split_command_tail(const char* block, size_t size, uint32_t stored_arg_count,
                        command_tail* parts);

// The stored argument behind the given one.
const char* next_stored_arg(const char* arg);

}  // namespace starter
