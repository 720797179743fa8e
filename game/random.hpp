#pragma once
// The game's only source of randomness: a uniform integer source and a
// sampling source, each in a replaceable slot. Outside code can switch both
// to scripted mode (make_predictive), in which the integer source replays a
// given list of numbers and sampling becomes deterministic, so that a run is
// repeatable; remove_predictive switches back to the platform's sources.
//
// The slots and the script are plain module variables used from the one
// thread that runs the game (not thread-safe; run one game per thread only
// if the threads do not share this module's state).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

 private:
  std::vector<Number> values_{Number(32)};
  std::size_t head_ = 0;
};

// The three slots.
extern uniform_source r;
extern sample_source s;
extern script seq;

// The platform's sources: a 64-bit Mersenne Twister with unbiased bounded
// integers (Lemire's multiply-and-reject), seeded from the system's entropy
// unless seed() was called.
Number platform_random(std::span<const Number> args);
void platform_sample(std::size_t entries, std::optional<std::int64_t> count,
                     std::vector<std::size_t>& picks);
// Makes the platform sources repeat: the same seed gives the same draws.
void seed(std::uint64_t value);

// The scripted sources.
Number fake_random(std::span<const Number> args);
void fake_sample(std::size_t entries, std::optional<std::int64_t> count,
                 std::vector<std::size_t>& picks);

// Applies the function now in slot r (looked up at every call).
Number random(std::span<const Number> args);
inline Number random(const Number& bound) { return random(std::span<const Number>(&bound, 1)); }
inline Number random(const Number& low, const Number& high) {
  const Number args[2] = {low, high};
  return random(std::span<const Number>(args));
}

void make_predictive(std::vector<Number> script_values);
void remove_predictive();

// True while slot s holds the platform's sampler (normal mode).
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

// Applies the function now in slot s to the uniform distribution over
// `entries` values, and holds the indices it draws (checked against the
// list) until it goes out of scope. The world step samples on every tick,
// so the indices live in reused buffers of this module (one per nesting
// level, should a sampling source itself sample), which belong to the one
// thread that runs the game, like the slots.
class pick_list {
 public:
  pick_list(std::size_t entries, std::optional<std::int64_t> count);
  ~pick_list();
  pick_list(const pick_list&) = delete;
  pick_list& operator=(const pick_list&) = delete;
  std::span<const std::size_t> picks() const noexcept { return *picks_; }

 private:
  std::vector<std::size_t>* picks_;
};

// The values drawn (`count` of them, or, in scripted mode, the list that the
// scripted sampler prescribes, which may be longer), appended to `out`.
template <class T>
void sample_into(std::span<const T> values, std::int64_t count, std::vector<T>& out) {
  const pick_list drawn(values.size(), count);
  for (std::size_t i : drawn.picks()) out.push_back(values[i]);
}

template <class T>
std::vector<T> sample(const distribution<T>& d, std::int64_t count) {
  std::vector<T> out;
  sample_into(std::span<const T>(d.values()), count, out);
  return out;
}

// One value drawn from the distribution.
template <class T>
T sample(const distribution<T>& d) {
  const pick_list drawn(d.values().size(), std::nullopt);
  if (drawn.picks().empty()) throw error("sample: the sampling source returned no value");
  return d.values()[drawn.picks().front()];
}

}  // namespace gapbird::random
