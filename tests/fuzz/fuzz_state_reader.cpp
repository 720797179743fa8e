// The printed-state reader on arbitrary text. Malformed text must end in a
// read_error that points inside the text (any other exception escapes and
// counts as a finding); text that reads must print to a canonical form that
// reads back to the same state and prints to the same text again.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "game/printer.hpp"
#include "game/reader.hpp"
#include "tests/fuzz/support.hpp"

namespace {

using gapbird_fuzz::require;
using namespace gapbird::main;

[[noreturn]] void round_trip_failed(const std::string& printed, const char* what) {
  std::fprintf(stderr, "printed: %s\n", printed.c_str());
  gapbird_fuzz::violated(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  struct_state first;
  try {
    first = read_state(text);
  } catch (const read_error& e) {
    require(e.position() <= text.size(), "a read error points inside the text or at its end");
    return 0;
  }
  const std::string printed = to_text(first);
  struct_state again;
  try {
    again = read_state(printed);
  } catch (const read_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    round_trip_failed(printed, "the printed form of a state read reads back");
  }
  if (!(again == first))
    round_trip_failed(printed, "the printed form reads back to the same state");
  if (to_text(again) != printed)
    round_trip_failed(printed, "the printed form prints to the same text");
  return 0;
}
