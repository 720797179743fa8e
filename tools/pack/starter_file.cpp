/*
 * Loads a Starter and proves that it can be packed before anything is changed. read_starter_file
 * reads the bytes, then checks the ELF structure, then looks for the four marked blocks, and last
 * tests the state byte. Each step relies on the bounds established by the one before, so the order
 * matters. described_end later tells the packer how much of the file has to be kept.
 */
#include "tools/pack/starter_file.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files/files.hpp"
#include "starter/field_layout.hpp"
#include "tools/pack/pack_error.hpp"

namespace velm_pack {
namespace {

// Ties a marker to the size of its block and, through a pointer to member, to the starter_file
// field that receives its offset. One search function can thus serve all four blocks.
struct block_kind {
  const char* marker;
  std::size_t block_size;
  std::size_t starter_file::*at;
};

const block_kind blocks[] = {
    {VELM_CONFIG_MARKER, starter::config_block_size, &starter_file::config_at},
    {VELM_CONFIG_DIR_MARKER, starter::config_dir_block_size, &starter_file::config_dir_at},
    {VELM_COLLECTS_MARKER, starter::collects_block_size, &starter_file::collects_at},
    {VELM_TYPE_TAG_MARKER, starter::type_tag_block_size, &starter_file::type_tag_at},
};

// Subtracts instead of adding, so huge values from a damaged header cannot wrap round. In a file
// of 100 bytes, offset 20 with size 90 fails because 90 > 80; an offset past the end fails before
// the subtraction could underflow.
bool fits(std::uint64_t offset, std::uint64_t size, std::size_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// Far beyond any launcher; a bigger file is surely not the Starter.
constexpr std::uint64_t max_starter_size = std::uint64_t{64} << 20;

std::vector<unsigned char> read_whole(const std::string& path) {
  // Only a regular file is opened (a FIFO or a device could block or never
  // end), and its first bytes are checked before the rest is read, so a huge
  // file of something else is refused at once.
  const files::input in = files::open_regular(path, UINT64_MAX);
  if (in.fd < 0) {
    const std::string why = in.refused == files::input::problem::system
                                ? std::strerror(in.system_error)
                                : "not a regular file";
    throw pack_error("cannot read the Starter " + path + " (" + why + ")");
  }
  std::vector<unsigned char> bytes(SELFMAG);
  // The checks run left to right: a file too short for an ELF header is rejected without being
  // read at all.
  const bool magic = in.size >= sizeof(Elf64_Ehdr) &&
                     files::read_exact(in.fd, bytes.data(), bytes.size(), 0) &&
                     std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
  if (!magic || in.size > max_starter_size) {
    close(in.fd);
    throw pack_error(path + " is not an unconfigured Starter: " +
                     (magic ? "it is larger than " + std::to_string(max_starter_size) + " bytes"
                            : std::string("it is not an ELF file")));
  }
  // The second read starts at offset 0 again, so the vector holds the whole file, magic bytes
  // included.
  bytes.resize(static_cast<std::size_t>(in.size));
  const bool read = files::read_exact(in.fd, bytes.data(), bytes.size(), 0);
  // Saved before close, which may overwrite errno.
  const int e = errno;
  close(in.fd);
  if (!read) {
    throw pack_error("cannot read the Starter " + path + " (" + std::strerror(e) + ")");
  }
  return bytes;
}

// Fills header and sections from bytes. Each offset is checked before it is followed, so the later
// steps can index the file without repeating the tests.
void read_elf_headers(const std::string& path, starter_file& starter) {
  const std::vector<unsigned char>& bytes = starter.bytes;
  auto refuse = [&](const std::string& why) {
    throw pack_error(path + " is not an unconfigured Starter: " + why);
  };
  if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    refuse("it is not an ELF file");
  }
  // Copied rather than cast, because the format's structures need an alignment that an arbitrary
  // offset in the file does not promise.
  std::memcpy(&starter.header, bytes.data(), sizeof starter.header);
  const Elf64_Ehdr& h = starter.header;
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB) {
    refuse("it is not a 64-bit little-endian ELF file");
  }
  // The entry size must match because the table is copied straight into an array of Elf64_Shdr. In
  // ELF, a count of 0 or one from SHN_LORESERVE up means no table or a count kept elsewhere;
  // neither form is accepted.
  if (h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shnum == 0 || h.e_shnum >= SHN_LORESERVE ||
      h.e_shstrndx >= h.e_shnum ||
      !fits(h.e_shoff, std::uint64_t{h.e_shnum} * sizeof(Elf64_Shdr), bytes.size())) {
    refuse("its section headers are missing or lie outside the file");
  }
  starter.sections.resize(h.e_shnum);
  std::memcpy(starter.sections.data(), bytes.data() + h.e_shoff, h.e_shnum * sizeof(Elf64_Shdr));
  const Elf64_Shdr& names = starter.sections[h.e_shstrndx];
  if (names.sh_type != SHT_STRTAB || !fits(names.sh_offset, names.sh_size, bytes.size())) {
    refuse("its section-name table lies outside the file");
  }
  const char* table = reinterpret_cast<const char*>(bytes.data() + names.sh_offset);
  for (const Elf64_Shdr& section : starter.sections) {
    // A SHT_NOBITS section, such as .bss, takes no room in the file, so its size may reach past
    // the end.
    if (section.sh_type != SHT_NOBITS && !fits(section.sh_offset, section.sh_size, bytes.size())) {
      refuse("a section lies outside the file");
    }
    // Requires a NUL between the name's start and the end of the table; without it, the strcmp
    // calls below could run past the table.
    if (section.sh_name >= names.sh_size ||
        std::memchr(table + section.sh_name, '\0', names.sh_size - section.sh_name) == nullptr) {
      refuse("a section name lies outside the section-name table");
    }
    const char* name = table + section.sh_name;
    if (std::strcmp(name, VELM_PROGRAM_SECTION) == 0 ||
        std::strcmp(name, VELM_COMMAND_LINE_SECTION) == 0) {
      refuse(std::string("it already has a ") + name + " payload section");
    }
  }
}

// The marker must be found exactly once in the sections the Starter reads at
// run time (loaded, not writable); copies elsewhere, such as debugging
// information, are not what the Starter reads.
void find_block(const std::string& path, starter_file& starter, const block_kind& kind) {
  std::size_t marker_size = std::strlen(kind.marker);
  std::size_t found = 0;
  std::size_t at = 0;
  for (const Elf64_Shdr& section : starter.sections) {
    if (section.sh_type != SHT_PROGBITS || (section.sh_flags & SHF_ALLOC) == 0 ||
        (section.sh_flags & SHF_WRITE) != 0) {
      continue;
    }
    auto first = starter.bytes.begin() + static_cast<std::ptrdiff_t>(section.sh_offset);
    auto last = first + static_cast<std::ptrdiff_t>(section.sh_size);
    // Restarts one byte after each hit, so overlapping copies are counted too. A search that finds
    // nothing returns last, which ends the loop.
    for (auto hit = std::search(first, last, kind.marker, kind.marker + marker_size); hit != last;
         hit = std::search(hit + 1, last, kind.marker, kind.marker + marker_size)) {
      ++found;
      at = static_cast<std::size_t>(hit - starter.bytes.begin());
      // The whole block, not just its marker, has to lie in the section. A block of 64 bytes with
      // 40 left before the section's end is refused, so filling it cannot spill into what follows.
      if (static_cast<std::size_t>(last - hit) < kind.block_size) {
        throw pack_error(path + " is not an unconfigured Starter: the block of \"" + kind.marker +
                         "\" is cut short");
      }
    }
  }
  // Zero hits mean that there is no block to fill; several would leave it open which one to fill.
  if (found != 1) {
    throw pack_error(path + " is not an unconfigured Starter: the marker \"" + kind.marker +
                     "\" appears " + std::to_string(found) +
                     " times in its read-only data, not once");
  }
  starter.*kind.at = at;
}

}  // namespace

starter_file read_starter_file(const std::string& path) {
  starter_file starter{};
  starter.bytes = read_whole(path);
  read_elf_headers(path, starter);
  for (const block_kind& kind : blocks) {
    find_block(path, starter, kind);
  }
  // Usable only after the loop above, which sets config_at.
  if (starter.bytes[starter.config_at + starter::config_state_at] !=
      static_cast<unsigned char>(starter::unconfigured_state)) {
    throw pack_error(path + " is not an unconfigured Starter: its state byte is not '" +
                     starter::unconfigured_state + "' (already packed?)");
  }
  return starter;
}

std::size_t described_end(const starter_file& starter) {
  const Elf64_Ehdr& h = starter.header;
  // The result is never below the size of the ELF header. The section-header table is deliberately
  // not counted: if the last section ends at 5100 and the table follows at 5104, the result is
  // 5100.
  std::uint64_t end = sizeof(Elf64_Ehdr);
  std::uint64_t program_headers_size = std::uint64_t{h.e_phnum} * h.e_phentsize;
  // The table is walked only if its entries have the expected size and all lie inside the file;
  // otherwise only the sections and the ELF header count.
  if (h.e_phentsize == sizeof(Elf64_Phdr) &&
      fits(h.e_phoff, program_headers_size, starter.bytes.size())) {
    end = std::max<std::uint64_t>(end, h.e_phoff + program_headers_size);
    for (std::size_t i = 0; i < h.e_phnum; ++i) {
      Elf64_Phdr segment;
      std::memcpy(&segment, starter.bytes.data() + h.e_phoff + i * sizeof segment, sizeof segment);
      end = std::max<std::uint64_t>(end, segment.p_offset + segment.p_filesz);
    }
  }
  for (const Elf64_Shdr& section : starter.sections) {
    if (section.sh_type != SHT_NOBITS) {
      end = std::max<std::uint64_t>(end, section.sh_offset + section.sh_size);
    }
  }
  // Segment ends were not checked against the file as section ends were, so the result is capped
  // at the file's size. The caller can use it as a length within bytes.
  return static_cast<std::size_t>(std::min<std::uint64_t>(end, starter.bytes.size()));
}

}  // namespace velm_pack
