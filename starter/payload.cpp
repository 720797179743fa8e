#include "starter/payload.hpp"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "starter/field_layout.hpp"
#include "starter/memory.hpp"

namespace starter {
namespace {

constexpr size_t elf_header_size = sizeof(Elf64_Ehdr);
constexpr size_t section_header_size = sizeof(Elf64_Shdr);
constexpr uint64_t max_file_offset = static_cast<uint64_t>(INT64_MAX);

// A little-endian field of a header as <elf.h> lays it out: where it lies
// and how wide it is.
struct elf_field {
  size_t at;
  int width;
};

constexpr elf_field e_shoff{offsetof(Elf64_Ehdr, e_shoff), sizeof(Elf64_Ehdr::e_shoff)};
constexpr elf_field e_shentsize{offsetof(Elf64_Ehdr, e_shentsize), sizeof(Elf64_Ehdr::e_shentsize)};
constexpr elf_field e_shnum{offsetof(Elf64_Ehdr, e_shnum), sizeof(Elf64_Ehdr::e_shnum)};
constexpr elf_field e_shstrndx{offsetof(Elf64_Ehdr, e_shstrndx), sizeof(Elf64_Ehdr::e_shstrndx)};
constexpr elf_field sh_name{offsetof(Elf64_Shdr, sh_name), sizeof(Elf64_Shdr::sh_name)};
constexpr elf_field sh_offset{offsetof(Elf64_Shdr, sh_offset), sizeof(Elf64_Shdr::sh_offset)};
constexpr elf_field sh_size{offsetof(Elf64_Shdr, sh_size), sizeof(Elf64_Shdr::sh_size)};

uint64_t read_le(const unsigned char* bytes, elf_field field) {
  uint64_t value = 0;
  for (int i = field.width - 1; i >= 0; --i) {
    value = value << 8 | bytes[field.at + static_cast<size_t>(i)];
  }
  return value;
}

// The file offset of section header i, or false when it does not fit.
bool section_header_at(uint64_t table, uint64_t entry_size, uint64_t i, uint64_t* offset) {
  uint64_t step;
  return !__builtin_mul_overflow(i, entry_size, &step) &&
         !__builtin_add_overflow(table, step, offset);
}

bool names_section(const char* table, uint64_t table_size, uint64_t name_at, const char* name) {
  uint64_t wanted = strlen(name) + 1;
  return table_size - name_at >= wanted && memcmp(table + name_at, name, wanted) == 0;
}

// Reads as much as it can, up to size bytes at offset: the count, or -1.
int64_t read_some_at(int fd, void* buffer, uint64_t size, uint64_t offset) {
  unsigned char* into = static_cast<unsigned char*>(buffer);
  uint64_t done = 0;
  while (done < size) {
    if (offset + done > max_file_offset) {
      break;
    }
    ssize_t got = pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

// Reads exactly size bytes at offset; false on any shortfall or error.
bool read_at(int fd, void* buffer, uint64_t size, uint64_t offset) {
  return read_some_at(fd, buffer, size, offset) == static_cast<int64_t>(size);
}

// The first section header whose name is one of the payload names. Headers
// are read a batch at a time (one read for a whole ordinary table instead of
// one per header); a header that cannot be read in full ends the search as
// "no payload section", as a short read of that header alone would.
payload_location match_section_names(int fd, uint64_t table, uint64_t entry_size, uint64_t count,
                                     const char* names, uint64_t names_size) {
  const payload_location none{payload_kind::none, 0, 0};
  constexpr uint64_t batch = 64;
  unsigned char headers[batch * section_header_size];
  uint64_t i = 0;
  while (i < count) {
    // Contiguous headers of the usual size come in batches; any other
    // layout one at a time.
    uint64_t in_batch = entry_size == section_header_size ? count - i : 1;
    if (in_batch > batch) {
      in_batch = batch;
    }
    uint64_t at;
    if (!section_header_at(table, entry_size, i, &at)) {
      return none;
    }
    int64_t got = read_some_at(fd, headers, in_batch * section_header_size, at);
    if (got < static_cast<int64_t>(section_header_size)) {
      return none;
    }
    uint64_t complete = static_cast<uint64_t>(got) / section_header_size;
    if (complete < in_batch) {
      in_batch = complete;  // the next round reads the short header again and stops
    }
    for (uint64_t k = 0; k < in_batch; ++k, ++i) {
      const unsigned char* section = headers + k * section_header_size;
      uint64_t name_at = read_le(section, sh_name);
      if (name_at >= names_size) {
        return payload_location{payload_kind::bad_name, 0, 0};
      }
      payload_kind kind = payload_kind::none;
      if (names_section(names, names_size, name_at, VELM_COMMAND_LINE_SECTION)) {
        kind = payload_kind::command_line;
      } else if (names_section(names, names_size, name_at, VELM_PROGRAM_SECTION)) {
        kind = payload_kind::program;
      }
      if (kind != payload_kind::none) {
        return payload_location{kind, read_le(section, sh_offset), read_le(section, sh_size)};
      }
    }
  }
  return none;
}

payload_location scan_sections(int fd) {
  const payload_location none{payload_kind::none, 0, 0};
  unsigned char header[elf_header_size];
  if (!read_at(fd, header, sizeof header, 0) || memcmp(header, ELFMAG, SELFMAG) != 0) {
    return none;
  }
  uint64_t table = read_le(header, e_shoff);
  uint64_t entry_size = read_le(header, e_shentsize);
  uint64_t count = read_le(header, e_shnum);
  uint64_t names_index = read_le(header, e_shstrndx);

  unsigned char section[section_header_size];
  uint64_t at;
  if (!section_header_at(table, entry_size, names_index, &at) ||
      !read_at(fd, section, sizeof section, at)) {
    return none;
  }
  uint64_t names_offset = read_le(section, sh_offset);
  uint64_t names_size = read_le(section, sh_size);
  // A table larger than the file cannot be read in full; asking for it
  // would only allocate for nothing.
  off_t file_size = lseek(fd, 0, SEEK_END);
  if (file_size < 0 || names_size > static_cast<uint64_t>(file_size)) {
    return none;
  }
  char* names = alloc_array<char>(names_size);
  payload_location found =
      read_at(fd, names, names_size, names_offset)
          ? match_section_names(fd, table, entry_size, count, names, names_size)
          : none;
  free(names);
  return found;
}

int32_t wrap32(uint32_t value) { return static_cast<int32_t>(value); }

bool found(const payload_location& where) {
  return where.kind == payload_kind::program || where.kind == payload_kind::command_line;
}

}  // namespace

payload_location find_payload_section(const char* starter_path) {
  int fd = open(starter_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return payload_location{payload_kind::none, 0, 0};
  }
  payload_location where = scan_sections(fd);
  close(fd);
  return where;
}

effective_offsets rebase_offsets(const starter_config& config, const payload_location& where) {
  if (!found(where)) {
    return effective_offsets{config.image_offset, config.startup_offset, config.tail_offset,
                             config.tail_end, false};
  }
  uint32_t start = static_cast<uint32_t>(where.offset);
  uint32_t size = static_cast<uint32_t>(where.size);
  uint32_t image = static_cast<uint32_t>(config.image_offset);
  uint32_t startup = static_cast<uint32_t>(config.startup_offset);
  uint32_t tail = static_cast<uint32_t>(config.tail_offset);
  return effective_offsets{wrap32(start), wrap32(startup - image + start),
                           wrap32(tail - image + start), wrap32(start + size),
                           where.kind == payload_kind::program};
}

const char* payload_fault(const starter_config& config, const payload_location& where,
                          const effective_offsets& offsets) {
  if (found(where) && (where.offset > INT32_MAX || where.size > INT32_MAX - where.offset)) {
    return "the payload section lies beyond what 32-bit offsets reach";
  }
  if (offsets.tail_end < offsets.tail_offset) {
    return "the command tail ends before it begins";
  }
  if (offsets.rewrite_offsets) {
    if (config.stored_arg_count < program_section_min_stored_args) {
      return "a program section needs \"-k\" and three offsets among its stored arguments";
    }
    if (offsets.image_offset < 0 || offsets.startup_offset < 0 || offsets.tail_offset < 0) {
      return "an offset of the program image is negative";
    }
  }
  return nullptr;
}

}  // namespace starter
