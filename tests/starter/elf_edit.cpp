/*
 * Edits a 64-bit ELF file held in memory, so that a test can read a packed program, alter it and
 * write it back. The section helpers look up the ELF header and section table afresh in the bytes
 * and work on copies, so a change counts only once it is copied back. Offsets found before an
 * insertion may be stale after it. Callers must pass a file whose header, offsets and indexes are
 * valid.
 */
#include "tests/starter/elf_edit.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velm_test {

Elf64_Ehdr elf_header(const bytes& file) {
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  return header;
}

std::vector<Elf64_Shdr> section_headers(const bytes& file) {
  Elf64_Ehdr header = elf_header(file);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  // After remove_section_headers the count is 0, so the list is empty and nothing is copied.
  std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  return sections;
}

void set_section_header(bytes& file, std::size_t index, const Elf64_Shdr& header) {
  std::memcpy(file.data() + elf_header(file).e_shoff + index * sizeof header, &header,
              sizeof header);
}

std::string section_name(const bytes& file, const Elf64_Shdr& header) {
  Elf64_Shdr names = section_headers(file)[elf_header(file).e_shstrndx];
  // sh_name is a byte offset into the name table, and the name runs from there to its NUL.
  return reinterpret_cast<const char*>(file.data() + names.sh_offset + header.sh_name);
}

// Needs at least one section header; with none, the unsigned subtraction wraps round.
std::size_t payload_index(const bytes& file) { return elf_header(file).e_shnum - 1u; }

// Only the payload's own sh_offset follows the shift. The section-header table and the other
// sections' data must therefore lie before the payload, or their recorded offsets would end up
// shift bytes short.
void move_payload(bytes& file, std::size_t shift) {
  std::size_t index = payload_index(file);
  Elf64_Shdr payload = section_headers(file)[index];
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(payload.sh_offset), shift, 0);
  payload.sh_offset += shift;
  set_section_header(file, index, payload);
}

void rename_section(bytes& file, std::size_t index, const std::string& name) {
  Elf64_Ehdr header = elf_header(file);
  std::vector<Elf64_Shdr> sections = section_headers(file);
  std::size_t at = sections[header.e_shstrndx].sh_offset + sections[index].sh_name;
  // An equal length keeps the old NUL in place and the next name untouched. If another section
  // shares these bytes for its name, it is renamed too.
  if (std::strlen(reinterpret_cast<const char*>(file.data() + at)) != name.size()) {
    throw std::logic_error("rename_section keeps the name's length");
  }
  std::copy(name.begin(), name.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

// Afterwards payload_index names the added header, so callers that need the real payload's header
// must fetch it first.
void append_section_header(bytes& file, const std::string& name, std::uint64_t offset,
                           std::uint64_t size) {
  Elf64_Ehdr header = elf_header(file);
  std::vector<Elf64_Shdr> sections = section_headers(file);
  // A reference, so the new offset and size reach the table written below. It must not be used
  // after push_back, which may move the elements.
  Elf64_Shdr& names = sections[header.e_shstrndx];
  bytes table(file.begin() + static_cast<std::ptrdiff_t>(names.sh_offset),
              file.begin() + static_cast<std::ptrdiff_t>(names.sh_offset + names.sh_size));
  Elf64_Shdr added{};
  // The new name starts where the old table ended: behind a table of 50 bytes, sh_name is 50.
  added.sh_name = static_cast<Elf64_Word>(table.size());
  added.sh_type = SHT_PROGBITS;
  added.sh_offset = offset;
  added.sh_size = size;
  added.sh_addralign = 1;
  table.insert(table.end(), name.begin(), name.end());
  table.push_back(0);
  // Taken before the insertion, because the current end of the file is where the copy will begin.
  names.sh_offset = file.size();
  names.sh_size = table.size();
  file.insert(file.end(), table.begin(), table.end());
  // Rounds up to a multiple of 8 for the section headers: 1001 becomes 1008, and 1000 stays.
  file.resize((file.size() + 7) / 8 * 8, 0);
  sections.push_back(added);
  header.e_shoff = file.size();
  header.e_shnum = static_cast<Elf64_Half>(sections.size());
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(sections.data());
  file.insert(file.end(), raw, raw + sections.size() * sizeof(Elf64_Shdr));
  // Written last, through a fresh data(), because the insertions may have moved the storage.
  std::memcpy(file.data(), &header, sizeof header);
}

// The table and section data stay in the file, and the program can still start, because loading
// goes by the program headers.
void remove_section_headers(bytes& file) {
  Elf64_Ehdr header = elf_header(file);
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = 0;
  std::memcpy(file.data(), &header, sizeof header);
}

std::size_t block_at(const bytes& file, const std::string& marker) {
  for (const Elf64_Shdr& section : section_headers(file)) {
    // Sections without SHT_PROGBITS are passed over; a .bss, for one, has an offset and size but
    // no bytes in the file.
    if ((section.sh_flags & SHF_ALLOC) == 0 || (section.sh_flags & SHF_WRITE) != 0 ||
        section.sh_type != SHT_PROGBITS) {
      continue;
    }
    auto first = file.begin() + static_cast<std::ptrdiff_t>(section.sh_offset);
    auto last = first + static_cast<std::ptrdiff_t>(section.sh_size);
    auto hit = std::search(first, last, marker.begin(), marker.end());
    if (hit != last) {
      return static_cast<std::size_t>(hit - file.begin());
    }
  }
  throw std::runtime_error("no block with marker " + marker);
}

void put_u32(bytes& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first on any host: 0x01020304 is stored as 04 03 02 01.
    file[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
  }
}

std::uint32_t get_u32(const bytes& file, std::size_t at) {
  // Each byte is widened before its shift; as a plain int, a byte of 0x80 or more would overflow
  // when shifted by 24.
  return static_cast<std::uint32_t>(file[at]) | static_cast<std::uint32_t>(file[at + 1]) << 8 |
         static_cast<std::uint32_t>(file[at + 2]) << 16 |
         static_cast<std::uint32_t>(file[at + 3]) << 24;
}

std::size_t find_string(const bytes& file, const std::string& text, std::size_t from) {
  const char* first = text.c_str();
  // The extra byte is the NUL that c_str() guarantees, so "123" is not found in "1234". The byte
  // in front is not compared, so "9123" does match, from its second character.
  auto hit = std::search(file.begin() + static_cast<std::ptrdiff_t>(from), file.end(), first,
                         first + text.size() + 1);
  if (hit == file.end()) {
    throw std::runtime_error("no string " + text);
  }
  return static_cast<std::size_t>(hit - file.begin());
}

}  // namespace velm_test
