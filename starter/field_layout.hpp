// The layout of the Starter's four field blocks and of its payload section.
//
// The Starter reads these blocks; velm-pack finds them by their markers in a
// copy of the unconfigured Starter and writes them in place. Both sides take
// the sizes and offsets from here so they cannot drift apart.
//
// The markers are macros, not constants: a marker text may exist in the
// Starter's file exactly once, inside its block, or the packer could not
// tell which copy to fill in. A string literal only lands where it is used.
#pragma once

#include <stddef.h>

#define VELM_CONFIG_MARKER "cOnFiG:"
#define VELM_CONFIG_DIR_MARKER "coNFIg dIRECTORy:"
#define VELM_COLLECTS_MARKER "coLLECTs dIRECTORy:"
#define VELM_TYPE_TAG_MARKER "bINARy tYPe:"

#define VELM_PROGRAM_SECTION ".velmprog"
#define VELM_COMMAND_LINE_SECTION ".velmcmdl"

namespace starter {

// StarterConfig: marker, state byte, six 32-bit little-endian fields, filler.
inline constexpr size_t config_marker_size = sizeof(VELM_CONFIG_MARKER) - 1;
inline constexpr size_t config_state_at = 7;
inline constexpr size_t config_image_offset_at = 8;
inline constexpr size_t config_startup_offset_at = 12;
inline constexpr size_t config_tail_offset_at = 16;
inline constexpr size_t config_tail_end_at = 20;
inline constexpr size_t config_stored_arg_count_at = 24;
inline constexpr size_t config_x11_passthrough_at = 28;
inline constexpr size_t config_filler_at = 32;
inline constexpr size_t config_block_size = 36;
inline constexpr char unconfigured_state = '[';

// ConfigDirField: marker, a value area holding one NUL-terminated path, a NUL.
inline constexpr size_t config_dir_marker_size = sizeof(VELM_CONFIG_DIR_MARKER) - 1;
inline constexpr size_t config_dir_area_size = 1031;
inline constexpr size_t config_dir_block_size = config_dir_marker_size + config_dir_area_size + 1;

// CollectsDirField: marker, a value area holding NUL-terminated paths ended
// by an empty one, a NUL.
inline constexpr size_t collects_marker_size = sizeof(VELM_COLLECTS_MARKER) - 1;
inline constexpr size_t collects_area_size = 1037;
inline constexpr size_t collects_block_size = collects_marker_size + collects_area_size + 1;

// TypeTagField: marker, four characters, a NUL. Never read by the Starter.
inline constexpr size_t type_tag_marker_size = sizeof(VELM_TYPE_TAG_MARKER) - 1;
inline constexpr size_t type_tag_size = 4;
inline constexpr size_t type_tag_block_size = type_tag_marker_size + type_tag_size + 1;

static_assert(config_dir_block_size == 1049);
static_assert(collects_block_size == 1057);
static_assert(type_tag_block_size == 17);

// A payload section's stored arguments for a program section begin with
// this flag and the three offsets; the Starter rewrites the three.
inline constexpr unsigned program_section_min_stored_args = 4;

}  // namespace starter
