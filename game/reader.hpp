#pragma once
// Reads the printed form (printer.hpp) back into a world. Abilities are
// recognised by their icon's label ("hourglass:<colour>") and their effect's
// name ("slow", "fast"). Whitespace between items may be any run of blanks,
// and the text may end with a line break; printing what is read gives the
// canonical text again.
#include <cstddef>
#include <string>
#include <string_view>

#include "game/error.hpp"
#include "game/records.hpp"

namespace gapbird::main {

// Malformed text: where (a 0-based byte offset) and what was expected.
class read_error : public error {
 public:
  read_error(std::size_t position, const std::string& message)
      : error("at character " + std::to_string(position + 1) + ": " + message),
        position_(position) {}
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

struct_state read_state(std::string_view text);

}  // namespace gapbird::main
