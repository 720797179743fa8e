/*
 * Draws the game's random numbers and list picks, either from a 64-bit Mersenne Twister or by
 * replaying a fixed script. A sources object holds one game's generator, its script and two
 * replaceable slots, r for numbers and s for picks; switching between chance and script reassigns
 * the slots and leaves the generator's position alone. Picks are indices into a distribution,
 * gathered by a pick_list in buffers its sources object keeps for reuse. The free functions at the
 * end work on one sources object shared by the whole process.
 */
#include "game/random.hpp"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string>

namespace gapbird::random {

namespace {

std::uint64_t entropy_seed() {
  std::random_device rd;
  // The first draw is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// One bound n gives 0 to n - 1; two bounds give low up to but not including high. Anything else,
// reals and an empty range included, is an error that quotes the arguments.
Number platform_draw(generator& g, std::span<const Number> args) {
  if (args.size() == 1 && args[0].is_integer() && args[0].integer() > 0) {
    return Number(static_cast<long long>(g.bounded(static_cast<std::uint64_t>(args[0].integer()))));
  }
  if (args.size() == 2 && args[0].is_integer() && args[1].is_integer() &&
      args[0].integer() < args[1].integer()) {
    const std::int64_t lo = args[0].integer();
    // The width is taken in unsigned arithmetic because high - low can exceed the signed range.
    // For -3 and 2 it is 5, so draws of 0 to 4 become -3 to 1.
    const auto range =
        static_cast<std::uint64_t>(args[1].integer()) - static_cast<std::uint64_t>(lo);
    return Number(static_cast<long long>(static_cast<std::uint64_t>(lo) + g.bounded(range)));
  }
  std::string given;
  for (const Number& a : args) given += (given.empty() ? "" : ", ") + to_text(a);
  throw error("random: expected a positive integer bound, or two integers low < high; given (" +
              given + ")");
}

// Appends to picks without clearing it. Picks are independent, so an entry can come up repeatedly;
// without a count exactly one is made.
void platform_picks(generator& g, std::size_t entries, std::optional<std::int64_t> count,
                    std::vector<std::size_t>& picks) {
  if (entries == 0) throw error("sample: expected a distribution with at least one value");
  if (!count) {
    picks.push_back(static_cast<std::size_t>(g.bounded(entries)));
    return;
  }
  if (*count < 0) {
    throw error("sample: expected a non-negative count, given " + std::to_string(*count));
  }
  for (std::int64_t i = 0; i < *count; ++i) {
    picks.push_back(static_cast<std::size_t>(g.bounded(entries)));
  }
}

// Drops the value given last time, then answers the new front. The final value is never dropped,
// so a script that has run out repeats it.
Number replay(script& seq) {
  if (seq.size() > 1) seq.drop_front();
  return seq.front();
}

}  // namespace

// ---- the platform generator ------------------------------------------------

generator::generator() : engine_(entropy_seed()) {}

// Scales a 64-bit draw to 0 .. range - 1 by keeping the high half of a 128-bit product, with no
// bias towards some results.
std::uint64_t generator::bounded(std::uint64_t range) {
  unsigned __int128 m = static_cast<unsigned __int128>(engine_()) * range;
  auto low = static_cast<std::uint64_t>(m);
  if (low < range) {
    // This is 2^64 mod range, the number of low halves to reject so that every result is equally
    // likely; for range 6 it is 4. Being smaller than range, it needs its costly division only
    // when low is below range.
    const std::uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(engine_()) * range;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::string generator::state() const {
  std::ostringstream out;
  out << engine_;
  return out.str();
}

void generator::set_state(std::string_view text) {
  // Exactly what state() writes: as many whole numbers, one space apart, as
  // this library writes for a generator, each within 64 bits; nothing else.
  static const std::size_t words = [] {
    std::ostringstream out;
    out << std::mt19937_64{};
    const std::string t = out.str();
    return std::size_t(std::count(t.begin(), t.end(), ' ') + 1);
  }();
  const auto fail = [] { throw error("random: expected the saved state of a generator"); };
  std::size_t count = 0;
  // The bound is <= so that a trailing space, or an empty text, yields an empty word and is
  // refused.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    std::uint64_t v = 0;
    const auto r = std::from_chars(word.data(), word.data() + word.size(), v);
    if (word.empty() || word[0] < '0' || word[0] > '9' || r.ec != std::errc() ||
        r.ptr != word.data() + word.size()) {
      fail();
    }
    ++count;
    start = end + 1;
  }
  if (count != words) fail();
  std::istringstream in{std::string(text)};
  // Read into a separate engine, so a failure leaves the current one as it was.
  std::mt19937_64 e;
  in >> e;
  if (in.fail()) fail();
  engine_ = e;
}

// ---- the four kinds of source ----------------------------------------------

Number platform_uniform::operator()(std::span<const Number> args) const {
  return platform_draw(owner->platform, args);
}

void platform_sampler::operator()(std::size_t entries, std::optional<std::int64_t> count,
                                  std::vector<std::size_t>& picks) const {
  platform_picks(owner->platform, entries, count, picks);
}

Number scripted_uniform::operator()(std::span<const Number>) const { return replay(owner->seq); }

void scripted_sampler::operator()(std::size_t entries, std::optional<std::int64_t> count,
                                  std::vector<std::size_t>& picks) const {
  if (!count) throw error("fake_sample: expected two arguments, a distribution and a count");
  // Every entry once in order, then entry 0 for the remainder: 3 entries and a count of 5 give 0,
  // 1, 2, 0, 0.
  const std::int64_t extra = *count - static_cast<std::int64_t>(entries);
  for (std::size_t i = 0; i < entries; ++i) picks.push_back(i);
  for (std::int64_t i = 0; i < extra; ++i) picks.push_back(0);
}

// ---- one game's sources ----------------------------------------------------

sources::sources() : r(platform_uniform{this}), s(platform_sampler{this}) {}

sources::sources(std::uint64_t seed)
    : r(platform_uniform{this}), s(platform_sampler{this}), platform(seed) {}

void sources::make_predictive(std::vector<Number> script_values) {
  // replay() drops the front before answering, so a leading 0 is put there to be dropped: 7, 9 is
  // stored as 0, 7, 9 and answers 7, 9, 9. An empty script answers 0 each time.
  script_values.insert(script_values.begin(), Number(0));
  seq = script(std::move(script_values));
  r = scripted_uniform{this};
  s = scripted_sampler{};
}

void sources::remove_predictive() {
  r = platform_uniform{this};
  s = platform_sampler{this};
}

// The exported platform_sample draws from the process's generator, so finding it in the slot
// counts only for the process's own sources.
bool sources::platform_function_in_slot() const noexcept {
  using sampler = void (*)(std::size_t, std::optional<std::int64_t>, std::vector<std::size_t>&);
  const sampler* f = s.target<sampler>();
  return f != nullptr && *f == &platform_sample && this == &process_sources();
}

sources::saved sources::save() const {
  return saved{s.target<scripted_sampler>() != nullptr, seq, platform.state()};
}

void sources::restore(const saved& from) {
  // First, because it throws on a bad text, and then the script and slots are still untouched.
  platform.set_state(from.platform);
  // Copied directly rather than through make_predictive(), which would put another 0 in front of a
  // script already under way.
  seq = from.seq;
  if (from.scripted) {
    r = scripted_uniform{this};
    s = scripted_sampler{};
  } else {
    remove_predictive();
  }
}

// Each live pick_list uses the buffer at its own depth, so one made while another is alive does
// not overwrite its picks. They must be destroyed in the reverse order of their making.
pick_list::pick_list(sources& from, std::size_t entries, std::optional<std::int64_t> count)
    : from_(from) {
  if (entries == 0) throw error("choice_distribution: expected a non-empty list of values");
  if (from.pick_levels.size() <= from.pick_depth) from.pick_levels.resize(from.pick_depth + 1);
  picks_ = &from.pick_levels[from.pick_depth];
  picks_->clear();
  ++from.pick_depth;
  try {
    from.s(entries, count, *picks_);
    for (std::size_t i : *picks_) {
      // The slot can hold any callable, so its answers are checked before they serve as indices.
      if (i >= entries) {
        throw error("sample: the sampling source answered entry " + std::to_string(i) + " of " +
                    std::to_string(entries));
      }
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the depth is given back here.
    --from.pick_depth;
    throw;
  }
}

pick_list::~pick_list() { --from_.pick_depth; }

// ---- the process's sources and the exported names --------------------------

sources& process_sources() noexcept {
  // Built on first use, so the references below, set during static initialisation, refer to a
  // finished object.
  static sources process;
  return process;
}

uniform_source& r = process_sources().r;
sample_source& s = process_sources().s;
script& seq = process_sources().seq;

void seed(std::uint64_t value) { process_sources().platform.seed(value); }

// Goes straight to the generator, whatever the slots hold, so it stays random while a script is in
// force.
Number platform_random(std::span<const Number> args) {
  return platform_draw(process_sources().platform, args);
}

void platform_sample(std::size_t entries, std::optional<std::int64_t> count,
                     std::vector<std::size_t>& picks) {
  platform_picks(process_sources().platform, entries, count, picks);
}

Number fake_random(std::span<const Number>) { return replay(process_sources().seq); }

void fake_sample(std::size_t entries, std::optional<std::int64_t> count,
                 std::vector<std::size_t>& picks) {
  scripted_sampler{}(entries, count, picks);
}

Number random(std::span<const Number> args) { return process_sources().random(args); }

void make_predictive(std::vector<Number> script_values) {
  process_sources().make_predictive(std::move(script_values));
}

void remove_predictive() { process_sources().remove_predictive(); }

bool platform_sampling() noexcept { return process_sources().platform_sampling(); }

}  // namespace gapbird::random
