/*
 * Checks ELF bytes by hand, from memory or through a file descriptor, before a loader maps them.
 * The header is tested first, then the program header table, then each segment's range, since each
 * step relies on bounds the one before established. The symbol search takes a separate path
 * through the section headers to the dynamic symbol table and its strings. Structures are copied
 * out with memcpy because their offsets come from the file and may be misaligned.
 */
#include "runtime/elf_module.hpp"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmok {
namespace {

#if defined(__x86_64__)
constexpr uint16_t host_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t host_machine = EM_AARCH64;
#else
#error "velmok knows the ELF machine number of x86-64 and AArch64 only"
#endif

// True when [offset, offset + count * entry) lies inside [0, size), without
// overflowing on hostile values.
bool table_inside(uint64_t offset, uint64_t count, uint64_t entry, uint64_t size) {
  // Dividing the room left avoids the product count * entry, which could wrap. With size 100,
  // offset 40 and count 3, the room is 60, so entries of 20 pass and 21 fail. An empty table
  // passes even at offset == size.
  if (offset > size) return false;
  if (count != 0 && entry > (size - offset) / count) return false;
  return true;
}

bool read_header(const uint8_t* data, size_t size, Elf64_Ehdr& header) {
  if (size < sizeof header) return false;
  std::memcpy(&header, data, sizeof header);
  return true;
}

bool read_section(const uint8_t* data, size_t size, const Elf64_Ehdr& header, uint64_t index,
                  Elf64_Shdr& section) {
  if (index >= header.e_shnum) return false;
  // Cannot wrap, because elf_find_function has already placed the whole section table inside the
  // data and index is below e_shnum.
  uint64_t at = header.e_shoff + index * sizeof section;
  if (!table_inside(at, 1, sizeof section, size)) return false;
  std::memcpy(&section, data + at, sizeof section);
  return true;
}

// Undefined symbols are imports, and local or hidden ones cannot be looked up from outside, so
// neither counts as an export.
bool exported_function(const Elf64_Sym& symbol) {
  unsigned type = ELF64_ST_TYPE(symbol.st_info);
  unsigned binding = ELF64_ST_BIND(symbol.st_info);
  unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
  return symbol.st_shndx != SHN_UNDEF && (type == STT_FUNC || type == STT_GNU_IFUNC) &&
         (binding == STB_GLOBAL || binding == STB_WEAK) &&
         (visibility == STV_DEFAULT || visibility == STV_PROTECTED);
}

// Searches one SHT_DYNSYM section; its names live in the section it links to.
bool dynsym_defines(const uint8_t* data, size_t size, const Elf64_Ehdr& header,
                    const Elf64_Shdr& symbols, const char* name, bool& readable) {
  Elf64_Shdr strings;
  // The order matters: read_section must succeed before the fields of strings are looked at. A
  // false readable tells the caller that the table could not be searched, which differs from a
  // search that found nothing.
  readable = symbols.sh_entsize == sizeof(Elf64_Sym) &&
             table_inside(symbols.sh_offset, 1, symbols.sh_size, size) &&
             read_section(data, size, header, symbols.sh_link, strings) &&
             strings.sh_type == SHT_STRTAB &&
             table_inside(strings.sh_offset, 1, strings.sh_size, size);
  if (!readable) return false;
  const uint8_t* names = data + strings.sh_offset;
  size_t name_length = std::strlen(name);
  uint64_t count = symbols.sh_size / sizeof(Elf64_Sym);
  // Entry 0 of an ELF symbol table is the reserved null symbol.
  for (uint64_t i = 1; i < count; ++i) {
    Elf64_Sym symbol;
    std::memcpy(&symbol, data + symbols.sh_offset + i * sizeof symbol, sizeof symbol);
    if (symbol.st_name >= strings.sh_size) continue;
    uint64_t room = strings.sh_size - symbol.st_name;
    // A four-letter name needs at least five bytes up to the end of the string table; with fewer,
    // the comparison below would read past it.
    if (room <= name_length) continue;  // the name and its NUL must both fit
    const uint8_t* candidate = names + symbol.st_name;
    if (std::memcmp(candidate, name, name_length) == 0 && candidate[name_length] == 0 &&
        exported_function(symbol))
      return true;
  }
  return false;
}

// Zero program headers are refused too, as a shared object without segments gives a loader nothing
// to map.
bool program_headers_inside(const Elf64_Ehdr& header, uint64_t file_size, image_error& err) {
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      !table_inside(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), file_size))
    return reject(err, "has no program header table inside its %llu bytes",
                  static_cast<unsigned long long>(file_size));
  return true;
}

// `table` holds `count` program headers; each segment's bytes must lie within
// the file's first `file_size` bytes.
bool segments_inside(const uint8_t* table, uint16_t count, uint64_t file_size, image_error& err) {
  for (uint16_t i = 0; i < count; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, table + size_t(i) * sizeof segment, sizeof segment);
    // The second test subtracts only after the first has shown that p_offset is not beyond the
    // file, so neither can wrap. A segment ending exactly at file_size passes.
    if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset)
      return reject(err, "is cut short: segment %u needs bytes up to %llu of its %llu", unsigned(i),
                    static_cast<unsigned long long>(segment.p_offset + segment.p_filesz),
                    static_cast<unsigned long long>(file_size));
  }
  return true;
}

// Reads [offset, offset + count) of the file in full.
bool read_at(int fd, uint8_t* to, size_t count, uint64_t offset) {
  while (count > 0) {
    // pread may deliver less than asked, so the loop goes on from where it stopped. An interrupted
    // call is retried, while end of file (0) counts as failure. The descriptor's own position does
    // not move.
    ssize_t n = pread(fd, to, count, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    count -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

}  // namespace

bool elf_is_shared_object(const uint8_t* data, size_t size, image_error& err) {
  Elf64_Ehdr header;
  if (!read_header(data, size, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return reject(err, "is not an ELF file");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_ident[EI_VERSION] != EV_CURRENT)
    return reject(err, "is not a 64-bit little-endian ELF file");
  if (header.e_type != ET_DYN) return reject(err, "is an ELF file but not a shared object");
  if (header.e_machine != host_machine)
    return reject(err, "is a shared object for another machine (ELF machine %u)",
                  unsigned(header.e_machine));
  return true;
}

// Does not test the magic or the class itself, so elf_is_shared_object has to accept the bytes
// first, as elf_check_module arranges.
bool elf_segments_inside(const uint8_t* data, size_t size, image_error& err) {
  Elf64_Ehdr header;
  if (!read_header(data, size, header)) return reject(err, "is not an ELF file");
  if (!program_headers_inside(header, size, err)) return false;
  return segments_inside(data + header.e_phoff, header.e_phnum, size, err);
}

bool elf_check_module_file(int fd, image_error& err) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return reject(err, "is not a regular file");
  uint64_t file_size = uint64_t(st.st_size);
  // The file header alone is enough for elf_is_shared_object; the segment checks then use the size
  // from fstat, not the size of this buffer.
  uint8_t bytes[sizeof(Elf64_Ehdr)];
  if (!read_at(fd, bytes, sizeof bytes, 0)) return reject(err, "is not an ELF file");
  if (!elf_is_shared_object(bytes, sizeof bytes, err)) return false;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes, sizeof header);
  if (!program_headers_inside(header, file_size, err)) return false;
  // e_phnum has 16 bits and the table is already known to fit in the file, so this allocation
  // stays below 4 MB.
  std::vector<uint8_t> table(size_t(header.e_phnum) * sizeof(Elf64_Phdr));
  if (!read_at(fd, table.data(), table.size(), header.e_phoff))
    return reject(err, "cannot be read");
  return segments_inside(table.data(), header.e_phnum, file_size, err);
}

symbol_lookup elf_find_function(const uint8_t* data, size_t size, const char* name) {
  Elf64_Ehdr header;
  // A missing or odd section table is no proof of a missing function: section headers can be
  // stripped from a module that still loads. The answer is therefore unknown, not absent.
  if (!read_header(data, size, header) || header.e_shnum == 0 ||
      header.e_shentsize != sizeof(Elf64_Shdr) ||
      !table_inside(header.e_shoff, header.e_shnum, sizeof(Elf64_Shdr), size))
    return symbol_lookup::unknown;
  bool found_table = false;
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    if (!read_section(data, size, header, i, section)) return symbol_lookup::unknown;
    if (section.sh_type != SHT_DYNSYM) continue;
    bool readable = false;
    if (dynsym_defines(data, size, header, section, name, readable)) return symbol_lookup::defined;
    if (!readable) return symbol_lookup::unknown;
    found_table = true;
  }
  // Absent is claimed only after at least one dynamic symbol table was searched to its end.
  return found_table ? symbol_lookup::absent : symbol_lookup::unknown;
}

}  // namespace velmok
