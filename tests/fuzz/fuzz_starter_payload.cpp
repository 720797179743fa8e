// The Starter's reading of its own file, on arbitrary file bytes: the
// payload section lookup through the ELF section headers, the rebasing of
// the stored offsets, the checks before the launch, the command-tail read
// and split, and the walks over the directory fields, in the order the
// Starter runs them (starter/main.cpp).
//
// The input is the whole file. As in a packed executable, the field blocks
// are wherever their markers first stand in the file; without a configured
// StarterConfig block the Starter stops before reading anything else, and
// so does this target after the section lookup.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "starter/command_tail.hpp"
#include "starter/field_layout.hpp"
#include "starter/fields.hpp"
#include "starter/payload.hpp"
#include "tests/fuzz/support.hpp"

namespace {

using gapbird_fuzz::require;
using namespace starter;

// The block whose marker first stands in the bytes, when all of it does.
const std::uint8_t* find_block(const std::uint8_t* data, std::size_t size, const char* marker,
                               std::size_t block_size) {
  const std::size_t marker_size = std::strlen(marker);
  for (std::size_t at = 0; at + block_size <= size; ++at) {
    if (std::memcmp(data + at, marker, marker_size) == 0) return data + at;
  }
  return nullptr;
}

bool found(const payload_location& where) {
  return where.kind == payload_kind::program || where.kind == payload_kind::command_line;
}

// The directory fields are read only once they are known to be closed.
void walk_directory_fields(const std::uint8_t* data, std::size_t size) {
  const auto* dir_block = reinterpret_cast<const char*>(
      find_block(data, size, VELM_CONFIG_DIR_MARKER, config_dir_block_size));
  if (dir_block != nullptr && field_block_closed(dir_block, config_dir_block_size)) {
    const char* dir = config_dir(dir_block);
    require(dir + std::strlen(dir) < dir_block + config_dir_block_size,
            "the configuration directory ends inside its block");
  }
  const auto* collects = reinterpret_cast<const char*>(
      find_block(data, size, VELM_COLLECTS_MARKER, collects_block_size));
  if (collects != nullptr && field_block_closed(collects, collects_block_size)) {
    std::size_t walked = 0;
    for (const char* dir = first_collects_dir(collects); dir != nullptr;
         dir = next_collects_dir(collects, dir)) {
      require(dir >= collects + collects_marker_size && dir < collects + collects_block_size,
              "every collects directory starts inside its block");
      require(dir + std::strlen(dir) < collects + collects_block_size,
              "every collects directory ends inside its block");
      ++walked;
    }
    require(walked >= 1 && walked == count_collects_dirs(collects),
            "the collects walk and count agree, and the first directory is always taken");
  }
}

// After a successful split every part lies inside the block, NUL included.
void check_split(const char* block, std::size_t size, std::uint32_t count,
                 const command_tail& parts) {
  const char* end = block + size;
  auto inside = [&](const char* s) {
    return s >= block && s < end && std::memchr(s, '\0', std::size_t(end - s)) != nullptr;
  };
  require(parts.runtime_path == block, "the runtime path starts the tail");
  require(inside(parts.runtime_path) && inside(parts.library_path),
          "both paths end inside the tail");
  const char* arg = parts.first_stored_arg;
  for (std::uint32_t i = 0; i < count; ++i) {
    require(inside(arg), "every stored argument ends inside the tail");
    arg = next_stored_arg(arg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static gapbird_fuzz::memory_file file("starter-fuzz");
  file.assign(data, size);

  const payload_location where = find_payload_section(file.path());
  const std::uint8_t* config_block = find_block(data, size, VELM_CONFIG_MARKER, config_block_size);
  if (config_block == nullptr || !is_configured(config_block)) return 0;
  if (where.kind == payload_kind::bad_name) return 0;

  const starter_config config = read_starter_config(config_block);
  const effective_offsets offsets = rebase_offsets(config, where);
  if (found(where)) {
    require(std::uint64_t(std::uint32_t(offsets.image_offset)) == (where.offset & 0xffffffffu),
            "the image is moved to the payload section's start");
  }
  if (payload_fault(config, where, offsets) != nullptr) return 0;

  // What the launch may now rely on.
  require(offsets.tail_end >= offsets.tail_offset, "the tail does not end before it begins");
  if (found(where)) {
    require(where.offset + where.size <= std::uint64_t(INT32_MAX),
            "an accepted payload section lies within 32-bit offsets");
    require(std::uint64_t(offsets.tail_end) == where.offset + where.size,
            "the tail ends where the payload section ends");
  }
  if (offsets.rewrite_offsets) {
    require(config.stored_arg_count >= program_section_min_stored_args,
            "a program section has room for -k and its three offsets");
    require(offsets.image_offset >= 0 && offsets.startup_offset >= 0 && offsets.tail_offset >= 0,
            "the rewritten offsets are not negative");
  }

  walk_directory_fields(data, size);

  const auto tail_size = static_cast<std::int32_t>(static_cast<std::uint32_t>(offsets.tail_end) -
                                                   static_cast<std::uint32_t>(offsets.tail_offset));
  char* tail = read_command_tail(file.path(), offsets.tail_offset, tail_size);
  if (tail == nullptr) return 0;
  // An empty tail is read "in full" wherever it is said to be; the split
  // then refuses it.
  require(
      tail_size >= 0 && offsets.tail_offset >= 0 &&
          (tail_size == 0 || std::uint64_t(offsets.tail_offset) + std::uint64_t(tail_size) <= size),
      "a tail read in full lies inside the file");
  require(
      tail_size == 0 || std::memcmp(tail, data + offsets.tail_offset, std::size_t(tail_size)) == 0,
      "the tail read holds the file's bytes");
  command_tail parts;
  if (split_command_tail(tail, std::size_t(tail_size), config.stored_arg_count, &parts)) {
    check_split(tail, std::size_t(tail_size), config.stored_arg_count, parts);
  }
  std::free(tail);
  return 0;
}
