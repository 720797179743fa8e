// Editing packed executables the way other tools might: moving the payload
// section, renaming it, adding a second one, removing the section headers,
// patching the field blocks and the command tail.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velm_test {

using bytes = std::vector<unsigned char>;

Elf64_Ehdr elf_header(const bytes& file);
std::vector<Elf64_Shdr> section_headers(const bytes& file);
void set_section_header(bytes& file, std::size_t index, const Elf64_Shdr& header);
std::string section_name(const bytes& file, const Elf64_Shdr& header);

// The payload section: the last section header, as velm-pack writes it.
std::size_t payload_index(const bytes& file);

// Inserts shift zero bytes where the payload section's data begins and moves
// its header's offset along.
void move_payload(bytes& file, std::size_t shift);

// Gives the section a new name of the same length, in place.
void rename_section(bytes& file, std::size_t index, const std::string& name);

// Appends a new section-name table holding the name and a new section-header
// table with one more header, behind everything else in the file.
void append_section_header(bytes& file, const std::string& name, std::uint64_t offset,
                           std::uint64_t size);

// Zeroes the header fields that locate the section headers.
void remove_section_headers(bytes& file);

// The file offset of the block whose marker is in the loaded, read-only data.
std::size_t block_at(const bytes& file, const std::string& marker);

void put_u32(bytes& file, std::size_t at, std::uint32_t value);
std::uint32_t get_u32(const bytes& file, std::size_t at);

// The offset of the first occurrence of the text (with its NUL) at or after from.
std::size_t find_string(const bytes& file, const std::string& text, std::size_t from = 0);

}  // namespace velm_test
