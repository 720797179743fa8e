// The Starter's own four field blocks, as they stand in its loaded image.
//
// Only the velm-starter program links field_blocks.cpp; everything else
// (the launch steps, the tests) takes the blocks as plain byte pointers.
#pragma once

namespace starter {

const unsigned char* starter_config_block();
const char* config_dir_block();
const char* collects_block();
const char* type_tag_block();

}  // namespace starter
