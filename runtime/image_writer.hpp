// Builds the two regions of a program image. The writer trusts its input;
// velm-image checks names first and reads its own output back with the
// runtime's reader before writing any file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmok {

struct module_input {
  std::string name;            // a valid module name
  bool external = false;       // named only, not embedded
  std::vector<uint8_t> bytes;  // the shared object, empty when external
};

// The module declarations region: header, table, then the embedded modules
// back to back in the order given.
std::vector<uint8_t> build_declarations(const std::vector<module_input>& modules);

// The start-up forms region: load every module in the order given, name the
// main module and the entry function, and seal it with its checksum line.
std::string build_startup_forms(const std::vector<std::string>& load_order,
                                const std::string& main_module, const std::string& entry);

// Appends "end XXXXXXXX\n" holding the CRC-32 of `body`, which must already
// begin with the magic and version line.
std::string seal_startup_forms(std::string_view body);

// Rewrites the header checksum after the header or table was edited.
void reseal_declarations(std::vector<uint8_t>& region);

}  // namespace velmok
