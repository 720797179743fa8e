// An unconfigured Starter as velm-pack reads it: its bytes, its section
// headers, and where its four field blocks are.
#pragma once

#include <elf.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velm_pack {

struct starter_file {
  std::vector<unsigned char> bytes;
  Elf64_Ehdr header;
  std::vector<Elf64_Shdr> sections;
  // File offsets of the blocks, each at its marker.
  std::size_t config_at;
  std::size_t config_dir_at;
  std::size_t collects_at;
  std::size_t type_tag_at;
};

// Reads and checks the file: a 64-bit little-endian ELF executable whose
// section headers and names lie inside it, with no payload section yet, each
// marker exactly once in its loaded read-only data, and the state byte '['.
// Throws pack_error naming what is wrong.
starter_file read_starter_file(const std::string& path);

// The end of everything the file's headers describe: the ELF header, the
// program headers and the contents of every section.
std::size_t described_end(const starter_file& starter);

}  // namespace velm_pack
