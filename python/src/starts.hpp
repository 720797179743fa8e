// Where a game of a batch starts at a reset: its draws going on, a seed, a
// snapshot (exactly the episode restoring it plays) or a world (a new
// episode there, the draws going on). Read from Python and checked before
// any game changes, so a refused reset changes none; kept a game, so that
// the XLA handle's reset can start each game again as it last started.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "env/batch.hpp"
#include "env/env.hpp"

namespace gapbird::binding {

using game_start =
    std::variant<std::monostate, std::uint64_t, env::Env::snapshot, main::struct_state>;

// Reads snapshots' texts (what save gives) under one game's settings; a
// damaged text is refused.
class snapshot_reader {
 public:
  explicit snapshot_reader(const env::config& game) : reader_(game) {}
  env::Env::snapshot operator()(std::string_view text) {
    reader_.restore_text(text);
    return reader_.save();
  }

 private:
  env::Env reader_;
};

// The starts that `states` gives (each a State or a snapshot's text), every
// one checked to be a game that goes on.
std::vector<game_start> starts_of(const nanobind::sequence& states, const env::config& game);

// Game i started as `start` says, its observation written to `out`.
void start_game(env::Batch& b, int i, const game_start& start, const env::outputs& out);

}  // namespace gapbird::binding
