#pragma once
// The game's only source of randomness: a uniform integer source and a
// sampling source, each in a replaceable slot. Outside code can switch both
// to scripted mode (make_predictive), in which the integer source replays a
// given list of numbers and sampling becomes deterministic, so that a run is
// repeatable; remove_predictive switches back to the platform's sources.
//
// The slots, the script, the platform generator and the buffers sampling
// reuses make up one `sources` object. The process has one, the default
// game's: the exported slots r, s and seq are its members, and the exported
// functions (random, sample, make_predictive, ...) use it, from the one thread
// that runs that game. A game object (env/) owns a `sources` of its own, so
// any number of games run at once, on any threads, sharing nothing; the
// rules take the sources to draw from as an argument and are the same code
// for both.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "game/error.hpp"
#include "game/number.hpp"

namespace gapbird::random {

// A uniform integer source takes any number of arguments; the platform's
// takes one positive bound k (result 0..k-1) or two bounds lo < hi (lo..hi-1).
using uniform_source = std::function<Number(std::span<const Number>)>;

// A sampling source takes the number of entries of a distribution and a
// count (absent: draw one value) and appends the indices of the entries
// drawn, in order, to `picks`.
using sample_source = std::function<void(std::size_t entries, std::optional<std::int64_t> count,
                                         std::vector<std::size_t>& picks)>;

// The script of scripted mode. Its front is the value most recently handed
// out (a placeholder 0 right after make_predictive).
class script {
 public:
  script() = default;
  explicit script(std::vector<Number> values) : values_(std::move(values)) {}
  std::size_t size() const noexcept { return values_.size() - head_; }
  const Number& front() const { return values_[head_]; }
  void drop_front() noexcept { ++head_; }
  std::span<const Number> items() const noexcept {
    return std::span<const Number>(values_).subspan(head_);
  }
  // Where the replay stands: how many values have been dropped.
  std::size_t position() const noexcept { return head_; }
  const std::vector<Number>& all() const noexcept { return values_; }
  friend bool operator==(const script&, const script&) = default;

 private:
  std::vector<Number> values_{Number(32)};
  std::size_t head_ = 0;
};

// The platform generator behind normal mode: a 64-bit Mersenne Twister with
// unbiased bounded integers (Lemire's multiply-and-reject). The mapping from
// seed to draws is ours and the same on every machine.
class generator {
 public:
  generator();  // seeded from the system's entropy
  explicit generator(std::uint64_t seed) : engine_(seed) {}
  void seed(std::uint64_t value) { engine_.seed(value); }
  // Uniform in [0, range), range > 0.
  std::uint64_t bounded(std::uint64_t range);
  // The whole state as text, and back (for saving and restoring a game).
  std::string state() const;
  void set_state(std::string_view text);

 private:
  std::mt19937_64 engine_;
};

class sources;

// The platform sources of one `sources`: they draw from its generator.
struct platform_uniform {
  sources* owner;
  Number operator()(std::span<const Number> args) const;
};
struct platform_sampler {
  sources* owner;
  void operator()(std::size_t entries, std::optional<std::int64_t> count,
                  std::vector<std::size_t>& picks) const;
};
// The scripted sources of one `sources`: the integer source replays its
// script; the sampler prescribes its list and consumes nothing.
struct scripted_uniform {
  sources* owner;
  Number operator()(std::span<const Number> args) const;
};
struct scripted_sampler {
  void operator()(std::size_t entries, std::optional<std::int64_t> count,
                  std::vector<std::size_t>& picks) const;
};

// One game's random sources: the two slots, the script of scripted mode, the
// platform generator of normal mode, and the index buffers sampling reuses.
// Not copyable (the slots refer to their owner); save() and restore() carry
// the mode, the script with its position and the generator's state.
class sources {
 public:
  sources();  // normal mode, generator seeded from the system's entropy
  explicit sources(std::uint64_t seed);
  sources(const sources&) = delete;
  sources& operator=(const sources&) = delete;

  uniform_source r;
  sample_source s;
  script seq;
  generator platform;

  // The function now in slot r (looked up at every call).
  Number random(std::span<const Number> args) { return r(args); }
  Number random(const Number& bound) { return r(std::span<const Number>(&bound, 1)); }
  Number random(const Number& low, const Number& high) {
    const Number args[2] = {low, high};
    return r(std::span<const Number>(args));
  }

  // Scripted mode with this script (a 0 put in front: the first draw gives
  // its first value), or back to the platform's sources.
  void make_predictive(std::vector<Number> script_values);
  void remove_predictive();
  // True while slot s holds this object's platform sampler (normal mode).
  // (Inline: the world step asks it on every tick.)
  bool platform_sampling() const noexcept {
    if (const platform_sampler* p = s.target<platform_sampler>()) return p->owner == this;
    return platform_function_in_slot();
  }

  // Where the draws stand, and back: the mode, the script and its position,
  // the generator. Slots that outside code filled with functions of its own
  // are not carried (a restore puts the platform's or the scripted ones).
  struct saved {
    bool scripted = false;
    script seq;
    std::string platform;
    friend bool operator==(const saved&, const saved&) = default;
  };
  saved save() const;
  void restore(const saved& s);

  // Index buffers for sampling, one per nesting level (a sampling source
  // might itself sample); growing keeps earlier levels in place.
  std::deque<std::vector<std::size_t>> pick_levels;
  std::size_t pick_depth = 0;

 private:
  // Whether slot s holds the exported free function platform_sample, put
  // into the process's slot by hand (the rest of platform_sampling).
  bool platform_function_in_slot() const noexcept;
};

// The process's sources: the default game's.
sources& process_sources() noexcept;

// The three exported slots: members of the process's sources.
extern uniform_source& r;
extern sample_source& s;
extern script& seq;

// The platform's sources on the process's generator.
Number platform_random(std::span<const Number> args);
void platform_sample(std::size_t entries, std::optional<std::int64_t> count,
                     std::vector<std::size_t>& picks);
// Makes the process's platform sources repeat: the same seed gives the same
// draws (gapbird-sim --seed).
void seed(std::uint64_t value);

// The scripted sources on the process's script.
Number fake_random(std::span<const Number> args);
void fake_sample(std::size_t entries, std::optional<std::int64_t> count,
                 std::vector<std::size_t>& picks);

// Applies the function now in the process's slot r (looked up at every call).
Number random(std::span<const Number> args);
inline Number random(const Number& bound) { return process_sources().random(bound); }
inline Number random(const Number& low, const Number& high) {
  return process_sources().random(low, high);
}

void make_predictive(std::vector<Number> script_values);
void remove_predictive();

// True while the process's slot s holds the platform's sampler (normal mode).
bool platform_sampling() noexcept;

// A distribution: the list of values as given (equal values stay separate
// entries), each entry with the weight 1 / length.
template <class T>
class distribution {
 public:
  explicit distribution(std::vector<T> values) : values_(std::move(values)) {}
  const std::vector<T>& values() const noexcept { return values_; }
  double weight() const noexcept { return 1.0 / static_cast<double>(values_.size()); }

 private:
  std::vector<T> values_;
};

template <class T>
distribution<T> choice_distribution(std::vector<T> values) {
  if (values.empty()) throw error("choice_distribution: expected a non-empty list of values");
  return distribution<T>(std::move(values));
}

// Applies the function now in slot s of `from` to the uniform distribution
// over `entries` values, and holds the indices it draws (checked against the
// list) until it goes out of scope. The world step samples on every tick, so
// the indices live in the sources' reused buffers.
class pick_list {
 public:
  pick_list(sources& from, std::size_t entries, std::optional<std::int64_t> count);
  ~pick_list();
  pick_list(const pick_list&) = delete;
  pick_list& operator=(const pick_list&) = delete;
  std::span<const std::size_t> picks() const noexcept { return *picks_; }

 private:
  sources& from_;
  std::vector<std::size_t>* picks_;
};

// The values drawn (`count` of them, or, in scripted mode, the list that the
// scripted sampler prescribes, which may be longer), appended to `out`.
template <class T>
void sample_into(sources& from, std::span<const T> values, std::int64_t count,
                 std::vector<T>& out) {
  const pick_list drawn(from, values.size(), count);
  for (std::size_t i : drawn.picks()) out.push_back(values[i]);
}

template <class T>
std::vector<T> sample(const distribution<T>& d, std::int64_t count) {
  std::vector<T> out;
  sample_into(process_sources(), std::span<const T>(d.values()), count, out);
  return out;
}

// One value drawn from the distribution.
template <class T>
T sample(const distribution<T>& d) {
  const pick_list drawn(process_sources(), d.values().size(), std::nullopt);
  if (drawn.picks().empty()) throw error("sample: the sampling source returned no value");
  return d.values()[drawn.picks().front()];
}

}  // namespace gapbird::random
