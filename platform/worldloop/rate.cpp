#include "platform/worldloop/rate.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace worldloop {
namespace {

// The shortest text that reads back as the same double ("-1", "0.5",
// "inf"); a NaN prints as "nan" whatever its sign bit.
std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

constexpr millis longest_interval = millis{1} << 53;

}  // namespace

invalid_rate::invalid_rate(double given)
    : std::invalid_argument("rate: expected a positive number, given " + number_text(given)),
      given_(given) {}

millis tick_interval_ms(double rate) {
  if (!std::isfinite(rate) || !(rate > 0.0)) throw invalid_rate(rate);
  double whole = std::floor(rate * 1000.0);
  if (whole < 1.0) return 1;
  if (whole >= static_cast<double>(longest_interval)) return longest_interval;
  return static_cast<millis>(whole);
}

millis add_saturating(millis a, millis b) noexcept {
  millis sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<millis>::max() : std::numeric_limits<millis>::min();
  }
  return sum;
}

}  // namespace worldloop
