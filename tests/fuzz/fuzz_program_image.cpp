// velmok's program image reader on arbitrary bytes: the module declarations
// region, the start-up forms region, the checks between the two, and the ELF
// checks of the embedded modules.
//
// Input: one flags byte, the declarations' length (16-bit little-endian,
// cut to what follows), the declarations, then the start-up forms.
//   bit 0  reseal the declarations first: region size, module checksums and
//          header checksum made right, so mutations get past the checksums
//   bit 1  seal the forms: the bytes are the body, "end XXXXXXXX\n" is added
//   bit 2  also read everything behind the length as one module file, in
//          memory and through a descriptor, and require the same verdict
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/crc32.hpp"
#include "runtime/elf_module.hpp"
#include "runtime/image_writer.hpp"
#include "runtime/program_image.hpp"
#include "tests/fuzz/support.hpp"

namespace {

using gapbird_fuzz::require;
using namespace velmok;

constexpr unsigned reseal_declarations_flag = 1;
constexpr unsigned seal_forms_flag = 2;
constexpr unsigned module_file_flag = 4;

std::uint64_t load_le(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void store_le(std::uint8_t* p, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Makes every checksum and the stated size agree with the bytes, wherever
// the table says where a module is.
void reseal(std::vector<std::uint8_t>& r) {
  if (r.size() < declarations_header_size) return;
  store_le(r.data() + 16, r.size(), 8);
  const std::uint64_t count = load_le(r.data() + 12, 4);
  if (count > (r.size() - declarations_header_size) / module_entry_size) return;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint8_t* entry = r.data() + declarations_header_size + i * module_entry_size;
    if (load_le(entry + 52, 4) & module_flag_external) continue;
    const std::uint64_t offset = load_le(entry + 32, 8);
    const std::uint64_t size = load_le(entry + 40, 8);
    if (offset <= r.size() && size <= r.size() - offset) {
      store_le(entry + 48, crc32(r.data() + offset, std::size_t(size)), 4);
    }
  }
  store_le(r.data() + checksummed_header_size, declarations_header_checksum(r.data(), count), 4);
}

// What velmok relies on once the image is accepted.
void check_image(const std::vector<std::uint8_t>& decl, const program_image& image) {
  require(!image.modules.empty() && image.main_index < image.modules.size(),
          "an accepted image has modules and its main module among them");
  require(valid_entry_symbol(image.entry.data(), image.entry.size()),
          "the entry is a C identifier");
  for (std::size_t i = 0; i < image.modules.size(); ++i) {
    const module_decl& m = image.modules[i];
    require(valid_module_name(m.name.data(), m.name.size()), "every module name is valid");
    for (std::size_t j = 0; j < i; ++j) {
      require(image.modules[j].name != m.name, "every module is loaded once");
    }
    if (m.external) {
      require(m.data == nullptr && m.size == 0, "a named-only module has no bytes");
      continue;
    }
    require(m.size > 0 && m.data >= decl.data() && m.size <= decl.size() &&
                std::size_t(m.data - decl.data()) <= decl.size() - m.size,
            "an embedded module lies inside the declarations");
    require(crc32(m.data, std::size_t(m.size)) == m.checksum,
            "an embedded module matches its checksum");
    image_error why;
    require(elf_check_module(m.data, std::size_t(m.size), why),
            "an embedded module is a sound shared object");
  }
  const module_decl& main = image.modules[image.main_index];
  if (!main.external) {
    require(elf_find_function(main.data, std::size_t(main.size), image.entry.c_str()) !=
                symbol_lookup::absent,
            "the main module does not lack the entry");
  }
}

// The same module bytes judged in memory (embedded) and on a descriptor
// (named only, on disk) must get the same answer and the same words.
void check_module_file(const std::uint8_t* data, std::size_t size) {
  static gapbird_fuzz::memory_file file("image-fuzz-module");
  file.assign(data, size);
  image_error in_memory;
  image_error on_disk;
  const bool accepted_in_memory = elf_check_module(data, size, in_memory);
  const bool accepted_on_disk = elf_check_module_file(file.fd(), on_disk);
  require(accepted_in_memory == accepted_on_disk, "memory and file checks of a module agree");
  require(std::strcmp(in_memory.text, on_disk.text) == 0,
          "memory and file checks give the same reason");
  (void)elf_find_function(data, size, "gapbird_main");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned flags = data[0];
  const std::size_t rest = size - 3;
  const std::size_t decl_size = std::min<std::size_t>(load_le(data + 1, 2), rest);
  // Copies of exactly the region sizes, so reading one byte past a region is
  // caught by the address sanitizer.
  std::vector<std::uint8_t> decl(data + 3, data + 3 + decl_size);
  std::string forms_text(reinterpret_cast<const char*>(data + 3 + decl_size), rest - decl_size);

  if (flags & reseal_declarations_flag) reseal(decl);
  if (flags & seal_forms_flag) forms_text = seal_startup_forms(forms_text);
  std::vector<std::uint8_t> forms(forms_text.begin(), forms_text.end());

  program_image image;
  image_error err;
  if (read_program_image(decl.data(), decl.size(), forms.data(), forms.size(), image, err)) {
    check_image(decl, image);
  } else {
    require(err.text[0] != '\0' && std::memchr(err.text, '\n', sizeof err.text) == nullptr,
            "a refusal gives one line of reason");
  }
  if (flags & module_file_flag) check_module_file(data + 3, rest);
  return 0;
}
