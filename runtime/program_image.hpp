// The program image: the module declarations region and the start-up forms
// region, as laid out in docs/program-image.md. The readers here work on
// bytes already in memory and check every field and bound before trusting
// it, so any byte string can be handed to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/image_error.hpp"

namespace velmok {

// Module declarations region.
inline constexpr char declarations_magic[8] = {'V', 'E', 'L', 'M', 'D', 'E', 'C', 'L'};
inline constexpr uint32_t declarations_version = 1;
inline constexpr size_t declarations_header_size = 32;
inline constexpr size_t checksummed_header_size = 28;  // the header without its checksum
inline constexpr size_t module_entry_size = 64;
inline constexpr size_t module_name_field = 32;  // NUL-padded; names up to 31 bytes
inline constexpr size_t max_module_name = module_name_field - 1;
inline constexpr uint32_t module_flag_external = 1;
inline constexpr uint32_t max_modules = 256;

// Beyond this size the offsets are surely wrong rather than the image (or a
// module of it) that large.
inline constexpr uint64_t max_image_size = uint64_t(1) << 30;

// Start-up forms region.
inline constexpr char startup_magic[] = "velm-startup";
inline constexpr uint32_t startup_version = 1;
inline constexpr size_t max_form_line = 160;  // bytes, newline included
inline constexpr size_t max_entry_symbol = 127;

struct module_decl {
  std::string name;
  bool external = false;          // named only: found in the module directories
  const uint8_t* data = nullptr;  // the blob, inside the region handed to the reader
  uint64_t size = 0;
  uint32_t checksum = 0;
};

struct startup_forms {
  std::vector<std::string> load_order;
  std::string main_module;
  std::string entry;
};

// What velmok runs: the modules in load order, the index of the main one
// among them, and the entry function's name.
struct program_image {
  std::vector<module_decl> modules;
  size_t main_index = 0;
  std::string entry;
};

// Letters, digits, '_' and '-', 1 to 31 bytes, not beginning with '-'. A name
// also forms file names (NAME.so), so it never holds '/' or '.'.
bool valid_module_name(const char* text, size_t length);
// A C identifier of at most 127 bytes.
bool valid_entry_symbol(const char* text, size_t length);

// CRC-32 of the header's first 28 bytes followed by `count` table entries;
// `region` must hold at least that many bytes.
uint32_t declarations_header_checksum(const uint8_t* region, size_t count);

bool read_declarations(const uint8_t* data, size_t size, std::vector<module_decl>& modules,
                       image_error& err);
bool read_startup_forms(const uint8_t* data, size_t size, startup_forms& forms, image_error& err);

// Reads both regions and checks them against each other: every loaded module
// declared and every declared module loaded, once; each embedded module an
// ELF shared object for this machine with all its segments inside its bytes; the entry function
// defined by the main module when its symbol table can be read. The result points into `decl`.
bool read_program_image(const uint8_t* decl, size_t decl_size, const uint8_t* forms,
                        size_t forms_size, program_image& image, image_error& err);

}  // namespace velmok
