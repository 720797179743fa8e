// An env's saved text (Env::restore_text) on arbitrary text. A damaged text
// must be refused with the env's own error and leave the env as it was; a
// text that restores must save to a text that restores to the same game.
#include <cstdint>
#include <string>
#include <string_view>

#include "env/env.hpp"
#include "tests/fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using gapbird::env::Env;
  using gapbird_fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Env e;
  e.reset(7);
  const Env::snapshot before = e.save();
  try {
    e.restore_text(text);
  } catch (const gapbird::error&) {
    require(e.save() == before, "a refused text changes nothing");
    return 0;
  }
  const std::string saved = e.save_text();
  Env again;
  again.restore_text(saved);
  require(again.save() == e.save(), "a restored text saves to one that restores the same game");
  require(again.save_text() == saved, "the saved text is canonical");
  return 0;
}
