#include "game/random.hpp"

#include <deque>
#include <random>
#include <string>

namespace gapbird::random {

namespace {

std::mt19937_64& engine() {
  static std::mt19937_64 e{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return e;
}

// Uniform in [0, range), range > 0, without modulo bias.
std::uint64_t bounded(std::uint64_t range) {
  auto& e = engine();
  unsigned __int128 m = static_cast<unsigned __int128>(e()) * range;
  auto low = static_cast<std::uint64_t>(m);
  if (low < range) {
    const std::uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(e()) * range;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

}  // namespace

uniform_source r = platform_random;
sample_source s = platform_sample;
script seq;

void seed(std::uint64_t value) { engine().seed(value); }

Number platform_random(std::span<const Number> args) {
  if (args.size() == 1 && args[0].is_integer() && args[0].integer() > 0) {
    return Number(static_cast<long long>(bounded(static_cast<std::uint64_t>(args[0].integer()))));
  }
  if (args.size() == 2 && args[0].is_integer() && args[1].is_integer() &&
      args[0].integer() < args[1].integer()) {
    const std::int64_t lo = args[0].integer();
    const auto range =
        static_cast<std::uint64_t>(args[1].integer()) - static_cast<std::uint64_t>(lo);
    return Number(static_cast<long long>(static_cast<std::uint64_t>(lo) + bounded(range)));
  }
  std::string given;
  for (const Number& a : args) given += (given.empty() ? "" : ", ") + to_text(a);
  throw error("random: expected a positive integer bound, or two integers low < high; given (" +
              given + ")");
}

void platform_sample(std::size_t entries, std::optional<std::int64_t> count,
                     std::vector<std::size_t>& picks) {
  if (entries == 0) throw error("sample: expected a distribution with at least one value");
  if (!count) {
    picks.push_back(static_cast<std::size_t>(bounded(entries)));
    return;
  }
  if (*count < 0) {
    throw error("sample: expected a non-negative count, given " + std::to_string(*count));
  }
  for (std::int64_t i = 0; i < *count; ++i)
    picks.push_back(static_cast<std::size_t>(bounded(entries)));
}

Number fake_random(std::span<const Number>) {
  if (seq.size() > 1) seq.drop_front();
  return seq.front();
}

void fake_sample(std::size_t entries, std::optional<std::int64_t> count,
                 std::vector<std::size_t>& picks) {
  if (!count) throw error("fake_sample: expected two arguments, a distribution and a count");
  const std::int64_t extra = *count - static_cast<std::int64_t>(entries);
  for (std::size_t i = 0; i < entries; ++i) picks.push_back(i);
  for (std::int64_t i = 0; i < extra; ++i) picks.push_back(0);
}

namespace {
// Buffers of indices, one per nesting level of draws. Like the slots, they
// belong to the one thread that runs the game.
struct pick_buffers {
  std::deque<std::vector<std::size_t>> levels;  // growing keeps earlier levels in place
  std::size_t depth = 0;
};
pick_buffers buffers;
}  // namespace

pick_list::pick_list(std::size_t entries, std::optional<std::int64_t> count) {
  if (entries == 0) throw error("choice_distribution: expected a non-empty list of values");
  if (buffers.levels.size() <= buffers.depth) buffers.levels.resize(buffers.depth + 1);
  picks_ = &buffers.levels[buffers.depth];
  picks_->clear();
  ++buffers.depth;
  try {
    s(entries, count, *picks_);
    for (std::size_t i : *picks_) {
      if (i >= entries) {
        throw error("sample: the sampling source answered entry " + std::to_string(i) + " of " +
                    std::to_string(entries));
      }
    }
  } catch (...) {
    --buffers.depth;
    throw;
  }
}

pick_list::~pick_list() { --buffers.depth; }

Number random(std::span<const Number> args) { return r(args); }

void make_predictive(std::vector<Number> script_values) {
  script_values.insert(script_values.begin(), Number(0));
  seq = script(std::move(script_values));
  r = fake_random;
  s = fake_sample;
}

bool platform_sampling() noexcept {
  using sampler = void (*)(std::size_t, std::optional<std::int64_t>, std::vector<std::size_t>&);
  const sampler* p = s.target<sampler>();
  return p != nullptr && *p == &platform_sample;
}

void remove_predictive() {
  r = platform_random;
  s = platform_sample;
}

}  // namespace gapbird::random
