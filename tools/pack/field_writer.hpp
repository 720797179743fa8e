// Writing the Starter's field blocks in a copy of its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/starter_file.hpp"

namespace velm_pack {

struct config_values {
  std::int32_t image_offset;
  std::int32_t startup_offset;
  std::int32_t tail_offset;
  std::int32_t tail_end;
  std::uint32_t stored_arg_count;
  bool x11_passthrough;
};

// Throws pack_error unless the values fit their blocks: the configuration
// directory in its value area, the collects list (each directory, its NUL,
// and the ending empty string) in its own, no empty collects directory other
// than the first (it would end the list), and a type tag of four characters.
void check_field_values(const std::string& config_dir, const std::vector<std::string>& collects,
                        const std::string& type_tag);

// Fills the blocks in place; the values must have passed check_field_values.
// A value area is cleared behind its value, so nothing of the template stays.
void write_field_blocks(starter_file& starter, const config_values& config,
                        const std::string& config_dir, const std::vector<std::string>& collects,
                        const std::string& type_tag);

}  // namespace velm_pack
