/*
 * Turns the raw bytes of the field blocks into values. The numbers are copied into a struct, while
 * directories are returned as pointers into the block itself. Callers test field_block_closed
 * before walking the directories, because a string without a NUL would run past its block.
 */
#include "starter/fields.hpp"

#include <string.h>

#include "starter/field_layout.hpp"

namespace starter {
namespace {

// Widening before the shift matters: a byte promoted to int would overflow at 0x80 << 24. Bytes 10
// 02 00 00 (hex) give 0x210, or 528.
uint32_t read_u32_le(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// FF FF FF FF becomes -1, so a damaged offset can show up as negative.
int32_t read_i32_le(const unsigned char* bytes) { return static_cast<int32_t>(read_u32_le(bytes)); }

}  // namespace

bool is_configured(const unsigned char* config_block) {
  return config_block[config_state_at] != static_cast<unsigned char>(unconfigured_state);
}

starter_config read_starter_config(const unsigned char* config_block) {
  starter_config config;
  config.image_offset = read_i32_le(config_block + config_image_offset_at);
  config.startup_offset = read_i32_le(config_block + config_startup_offset_at);
  config.tail_offset = read_i32_le(config_block + config_tail_offset_at);
  config.tail_end = read_i32_le(config_block + config_tail_end_at);
  config.stored_arg_count = read_u32_le(config_block + config_stored_arg_count_at);
  config.x11_passthrough = read_i32_le(config_block + config_x11_passthrough_at);
  return config;
}

const char* config_dir(const char* config_dir_block) {
  return config_dir_block + config_dir_marker_size;
}

bool field_block_closed(const char* block, size_t block_size) {
  return block[block_size - 1] == '\0';
}

const char* first_collects_dir(const char* collects_block) {
  return collects_block + collects_marker_size;
}

const char* next_collects_dir(const char* collects_block, const char* current) {
  const char* end = collects_block + collects_block_size;
  const char* terminator =
      static_cast<const char*>(memchr(current, '\0', static_cast<size_t>(end - current)));
  // The bound is tested before terminator[1] is read. In "a\0b\0\0", a leads to b, and b to
  // nullptr.
  if (terminator == nullptr || terminator + 1 >= end || terminator[1] == '\0') {
    return nullptr;
  }
  return terminator + 1;
}

// At least 1, since the first directory counts even when empty.
size_t count_collects_dirs(const char* collects_block) {
  size_t count = 0;
  for (const char* dir = first_collects_dir(collects_block); dir != nullptr;
       dir = next_collects_dir(collects_block, dir)) {
    ++count;
  }
  return count;
}

}  // namespace starter
