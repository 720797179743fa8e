/*
 * Checks the values meant for the Starter's field blocks and then stamps them into its bytes in
 * memory, at the positions recorded in the starter_file. check_field_values must run first,
 * because write_field_blocks copies without comparing any length with its area. Both go through
 * stored_collects, so the list that is measured is the list that is written.
 */
#include "tools/pack/field_writer.hpp"

#include <cstring>

#include "starter/field_layout.hpp"
#include "tools/pack/pack_error.hpp"

namespace velm_pack {
namespace {

// The collects directories as stored: no --collects means one empty one.
std::vector<std::string> stored_collects(const std::vector<std::string>& collects) {
  return collects.empty() ? std::vector<std::string>{""} : collects;
}

// Each directory costs its length plus a NUL, and the list ends with one more NUL. For "" and
// "lib" that is 1 + 1 + 4 = 6; with no directories at all it is 2.
std::size_t collects_area_use(const std::vector<std::string>& collects) {
  std::size_t use = 1;  // the ending empty string
  for (const std::string& dir : stored_collects(collects)) {
    use += dir.size() + 1;
  }
  return use;
}

// Stores the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

}  // namespace

void check_field_values(const std::string& config_dir, const std::vector<std::string>& collects,
                        const std::string& type_tag) {
  // The + 1 is the terminating NUL, which must fit inside the area as well.
  if (config_dir.size() + 1 > starter::config_dir_area_size) {
    throw pack_error("the configuration directory is " + std::to_string(config_dir.size()) +
                     " bytes long; its field holds at most " +
                     std::to_string(starter::config_dir_area_size - 1));
  }
  for (std::size_t i = 1; i < collects.size(); ++i) {
    if (collects[i].empty()) {
      throw pack_error(
          "an empty --collects directory can only come first; after the first"
          " it would end the list");
    }
  }
  std::size_t use = collects_area_use(collects);
  if (use > starter::collects_area_size) {
    throw pack_error("the collects directories take " + std::to_string(use) +
                     " bytes with their NULs; their field holds at most " +
                     std::to_string(starter::collects_area_size));
  }
  if (type_tag.size() != starter::type_tag_size) {
    throw pack_error("the type tag must be exactly " + std::to_string(starter::type_tag_size) +
                     " characters, not \"" + type_tag + "\"");
  }
}

void write_field_blocks(starter_file& starter, const config_values& config,
                        const std::string& config_dir, const std::vector<std::string>& collects,
                        const std::string& type_tag) {
  unsigned char* block = starter.bytes.data() + starter.config_at;
  block[starter::config_state_at] = '!';
  put_u32(block + starter::config_image_offset_at, static_cast<std::uint32_t>(config.image_offset));
  put_u32(block + starter::config_startup_offset_at,
          static_cast<std::uint32_t>(config.startup_offset));
  put_u32(block + starter::config_tail_offset_at, static_cast<std::uint32_t>(config.tail_offset));
  put_u32(block + starter::config_tail_end_at, static_cast<std::uint32_t>(config.tail_end));
  put_u32(block + starter::config_stored_arg_count_at, config.stored_arg_count);
  put_u32(block + starter::config_x11_passthrough_at, config.x11_passthrough ? 1 : 0);
  // Four bytes are copied: the three stars and the literal's NUL.
  std::memcpy(block + starter::config_filler_at, "***", 4);

  unsigned char* area =
      starter.bytes.data() + starter.config_dir_at + starter::config_dir_marker_size;
  // Clears one byte more than the value area, so the block must have that byte behind it.
  std::memset(area, 0, starter::config_dir_area_size + 1);
  std::memcpy(area, config_dir.c_str(), config_dir.size() + 1);

  area = starter.bytes.data() + starter.collects_at + starter::collects_marker_size;
  std::memset(area, 0, starter::collects_area_size + 1);
  // Writes the directories back to back, each with its NUL. The zeros from the memset supply the
  // empty string that ends the list.
  for (const std::string& dir : stored_collects(collects)) {
    std::memcpy(area, dir.c_str(), dir.size() + 1);
    area += dir.size() + 1;
  }

  area = starter.bytes.data() + starter.type_tag_at + starter::type_tag_marker_size;
  // Copies a fixed length including the NUL, which relies on the tag's exact size having been
  // checked.
  std::memcpy(area, type_tag.c_str(), starter::type_tag_size + 1);
}

}  // namespace velm_pack
