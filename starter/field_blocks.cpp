// The field blocks live in read-only data and are filled in by velm-pack
// after linking, in the file. The compiler must therefore never see their
// contents as known: each block is reached through a volatile pointer kept in
// writable data, so every read goes to the bytes that are in the loaded image,
// never to a value folded into the code from the initialisers below.
#include "starter/field_blocks.hpp"

#include "starter/field_layout.hpp"

namespace starter {
namespace {

// Unconfigured: state byte '[', the six 32-bit fields zero, "***", NUL.
// Separate literals keep "\0" from running into the text behind it.
const char config_bytes[config_block_size] = VELM_CONFIG_MARKER
    "["
    "\0\0\0\0"
    "\0\0\0\0"
    "\0\0\0\0"
    "\0\0\0\0"
    "\0\0\0\0"
    "\0\0\0\0"
    "***";
static_assert(sizeof(VELM_CONFIG_MARKER "[") - 1 == config_image_offset_at);

// Empty values; the rest of each block is NUL up to its closing NUL.
const char config_dir_bytes[config_dir_block_size] = VELM_CONFIG_DIR_MARKER;
const char collects_bytes[collects_block_size] = VELM_COLLECTS_MARKER;
const char type_tag_bytes[type_tag_block_size] = VELM_TYPE_TAG_MARKER "****";

}  // namespace

const char* volatile config_ref = config_bytes;
const char* volatile config_dir_ref = config_dir_bytes;
const char* volatile collects_ref = collects_bytes;
const char* volatile type_tag_ref = type_tag_bytes;

const unsigned char* starter_config_block() {
  return reinterpret_cast<const unsigned char*>(config_ref);
}

const char* config_dir_block() { return config_dir_ref; }
const char* collects_block() { return collects_ref; }
const char* type_tag_block() { return type_tag_ref; }

}  // namespace starter
