// The payload section of the Starter's own file: finding it through the ELF
// section headers, and turning the stored offsets into the ones in use.
#pragma once

#include <stdint.h>

#include "starter/fields.hpp"

namespace starter {

enum class payload_kind {
  none,          // no payload section: the stored offsets are used
  program,       // ".velmprog": the offset arguments are rewritten
  command_line,  // ".velmcmdl": the stored arguments pass as they stand
  bad_name,      // a section name offset lies outside the section-name table
};

struct payload_location {
  payload_kind kind;
  uint64_t offset;  // S, the section's file offset
  uint64_t size;    // Z, the section's size
};

struct effective_offsets {
  int32_t image_offset;
  int32_t startup_offset;
  int32_t tail_offset;
  int32_t tail_end;
  bool rewrite_offsets;
};

// Reads the ELF header and section headers of the file, 64 bytes at a time,
// and the section-name table; the first header named ".velmprog" or
// ".velmcmdl" is the payload section. A file that cannot be opened or read,
// has no ELF signature or no such section gives kind none.
payload_location find_payload_section(const char* starter_path);

// The offsets moved to where the section really is, in 32-bit arithmetic
// (modulo 2^32, read back as signed). Without a section, the stored ones.
effective_offsets rebase_offsets(const starter_config& config, const payload_location& where);

// Why a payload cannot be launched from, or nullptr when it can: offsets that
// 32 bits cannot hold, a tail that ends before it begins, a program section
// without room for "-k" and its three offsets.
const char* payload_fault(const starter_config& config, const payload_location& where,
                          const effective_offsets& offsets);

}  // namespace starter
