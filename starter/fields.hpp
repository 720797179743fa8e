// Reading the values out of the field blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace starter {

struct starter_config {
  int32_t image_offset;
  int32_t startup_offset;
  int32_t tail_offset;
  int32_t tail_end;
  uint32_t stored_arg_count;
  int32_t x11_passthrough;
};

// True unless the state byte is still the unconfigured '['.
bool is_configured(const unsigned char* config_block);

// The six 32-bit fields; only meaningful once is_configured holds.
starter_config read_starter_config(const unsigned char* config_block);

// The configuration directory: the first string of the value area.
const char* config_dir(const char* config_dir_block);

// True when the block still ends in its closing NUL, so that every string
// read from it ends inside it.
bool field_block_closed(const char* block, size_t block_size);

// The collects list. The first directory is always taken, even when empty;
// each further one starts behind the previous one's NUL, and the list ends at
// the first empty one or at the end of the block. next_collects_dir gives
// nullptr at the end.
const char* first_collects_dir(const char* collects_block);
const char* next_collects_dir(const char* collects_block, const char* current);
size_t count_collects_dirs(const char* collects_block);

}  // namespace starter
