#pragma once
// The tick rate: seconds between two ticks, turned into the whole-millisecond
// interval the timer counts.
#include <cstdint>
#include <stdexcept>

namespace worldloop {

// Milliseconds on a backend's monotonic clock.
using millis = std::int64_t;

// Raised before anything starts when the rate is not a positive, finite
// number of seconds. The message calls the argument "rate":
//   rate: expected a positive number, given -1
class invalid_rate : public std::invalid_argument {
 public:
  explicit invalid_rate(double given);
  double given() const noexcept { return given_; }

 private:
  double given_;
};

// The interval between ticks: rate x 1000, rounded down to whole
// milliseconds (35 for 1/28 s). Never less than 1 ms, so that a rate below a
// millisecond still leaves the loop time to take events and show frames, and
// never more than about 285,000 years, so deadlines cannot overflow.
// Throws invalid_rate for a rate that is not a positive finite number.
millis tick_interval_ms(double rate);

// a + b, held at the largest millis instead of overflowing.
millis add_saturating(millis a, millis b) noexcept;

}  // namespace worldloop
