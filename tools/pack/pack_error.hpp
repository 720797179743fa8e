// The one way velm-pack refuses: a message that says what is wrong with the
// input. main prints it behind the program name and writes no output file.
#pragma once

#include <stdexcept>
#include <string>

namespace velm_pack {

class pack_error : public std::runtime_error {
 public:
  explicit pack_error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace velm_pack
