/*
 * Builds two parts of an image: the binary declarations region and the startup text. The region is
 * a header, a table of fixed-size entries and then the module bytes, end to end in table order.
 * Both parts are sealed last, since their checksums cover what was written before.
 */
#include "runtime/image_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "runtime/crc32.hpp"
#include "runtime/program_image.hpp"

namespace velmok {
namespace {

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void store_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> build_declarations(const std::vector<module_input>& modules) {
  size_t table_end = declarations_header_size + modules.size() * module_entry_size;
  size_t total = table_end;
  for (const module_input& m : modules) total += m.external ? 0 : m.bytes.size();

  // The zero fill matters: an external module's entry gets only its name and flag, so its offset,
  // size and checksum stay zero.
  std::vector<uint8_t> region(total, 0);
  uint8_t* header = region.data();
  std::copy(std::begin(declarations_magic), std::end(declarations_magic), header);
  store_u32(header + 8, declarations_version);
  store_u32(header + 12, uint32_t(modules.size()));
  store_u64(header + 16, total);

  size_t cursor = table_end;
  for (size_t i = 0; i < modules.size(); ++i) {
    const module_input& m = modules[i];
    uint8_t* entry = header + declarations_header_size + i * module_entry_size;
    std::copy(m.name.begin(), m.name.end(), entry);
    if (m.external) {
      store_u32(entry + 52, module_flag_external);
      continue;
    }
    // Offsets count from the start of the region, not from the end of the table.
    store_u64(entry + 32, cursor);
    store_u64(entry + 40, m.bytes.size());
    store_u32(entry + 48, crc32(m.bytes.data(), m.bytes.size()));
    std::copy(m.bytes.begin(), m.bytes.end(), region.begin() + long(cursor));
    cursor += m.bytes.size();
  }
  reseal_declarations(region);
  return region;
}

void reseal_declarations(std::vector<uint8_t>& region) {
  if (region.size() < declarations_header_size) return;
  uint32_t count = load_u32(region.data() + 12);
  // The count comes from the region itself, so it is checked against the room for entries before
  // the checksum relies on it. A region that fails is left unchanged.
  if (count > (region.size() - declarations_header_size) / module_entry_size) return;
  store_u32(region.data() + checksummed_header_size,
            declarations_header_checksum(region.data(), count));
}

std::string seal_startup_forms(std::string_view body) {
  // "end ", eight hex digits, the newline and the NUL take 14 bytes.
  char line[16];
  std::snprintf(line, sizeof line, "end %08x\n",
                crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  return std::string(body) + line;
}

std::string build_startup_forms(const std::vector<std::string>& load_order,
                                const std::string& main_module, const std::string& entry) {
  std::string body = std::string(startup_magic) + " " + std::to_string(startup_version) + "\n";
  for (const std::string& name : load_order) body += "load " + name + "\n";
  body += "main " + main_module + "\n";
  body += "entry " + entry + "\n";
  return seal_startup_forms(body);
}

}  // namespace velmok
