#pragma once
// gapbird::Number: an exact 64-bit integer or a double, and the arithmetic of
// the game model over them. Integer op integer stays integer (an overflow is
// an error, never a wrap); anything that touches a real is real. The kind is
// part of the value: 640 and 640.0 are different numbers that compare equal
// numerically but not with ==, and they print differently.
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace gapbird {

class Number {
 public:
  constexpr Number() noexcept : int_(0), is_int_(true) {}
  constexpr Number(int v) noexcept : int_(v), is_int_(true) {}
  constexpr Number(long v) noexcept : int_(v), is_int_(true) {}
  constexpr Number(long long v) noexcept : int_(v), is_int_(true) {}
  constexpr Number(double v) noexcept : real_(v), is_int_(false) {}

  constexpr bool is_integer() const noexcept { return is_int_; }
  constexpr bool is_real() const noexcept { return !is_int_; }

  // The exact integer; an error for a real.
  std::int64_t integer() const;
  // The double; an error for an integer.
  double real() const;
  // A real, or an integer below 2^52 in magnitude: sums of two such numbers
  // and comparisons between them come out the same in plain doubles.
  constexpr bool plain_double() const noexcept {
    return !is_int_ || (int_ > -(std::int64_t{1} << 52) && int_ < (std::int64_t{1} << 52));
  }
  // The numeric value as a double, whatever the kind (exact below 2^53).
  constexpr double to_double() const noexcept {
    return is_int_ ? static_cast<double>(int_) : real_;
  }

  friend Number operator+(const Number& a, const Number& b);
  friend Number operator-(const Number& a, const Number& b);
  friend Number operator*(const Number& a, const Number& b);
  friend Number operator-(const Number& a);

  // Kind and value: 640 == 640 but 640 != 640.0. Reals compare by their
  // bits, so -0.0 differs from 0.0; every NaN equals every other (they all
  // print as +nan.0).
  friend constexpr bool operator==(const Number& a, const Number& b) noexcept {
    if (a.is_int_ != b.is_int_) return false;
    if (a.is_int_) return a.int_ == b.int_;
    if (a.real_ != a.real_) return b.real_ != b.real_;
    return std::bit_cast<std::uint64_t>(a.real_) == std::bit_cast<std::uint64_t>(b.real_);
  }

  // Numeric order, exact across kinds (no rounding of large integers).
  friend std::partial_ordering compare(const Number& a, const Number& b) noexcept;
  // Same-kind comparisons and mixed ones with small integers (exact as
  // doubles) take the direct path; the rest go through compare().
  friend bool operator<(const Number& a, const Number& b) noexcept {
    if (a.is_int_ && b.is_int_) return a.int_ < b.int_;
    if (a.small() && b.small()) return a.to_double() < b.to_double();
    return compare(a, b) < 0;
  }
  friend bool operator>(const Number& a, const Number& b) noexcept { return b < a; }
  friend bool operator<=(const Number& a, const Number& b) noexcept {
    if (a.is_int_ && b.is_int_) return a.int_ <= b.int_;
    if (a.small() && b.small()) return a.to_double() <= b.to_double();
    return compare(a, b) <= 0;
  }
  friend bool operator>=(const Number& a, const Number& b) noexcept { return b <= a; }

 private:
  union {
    std::int64_t int_;
    double real_;
  };
  // The kind as a whole word (1 for an integer, 0 for a real), not a bool:
  // a Number then has no padding, and the compiler keeps the results of the
  // arithmetic in two registers instead of copying them through memory.
  std::uint64_t is_int_;

  // A real, or an integer that a double holds exactly.
  constexpr bool small() const noexcept {
    return !is_int_ || (int_ > -(std::int64_t{1} << 53) && int_ < (std::int64_t{1} << 53));
  }

  friend Number max(const Number& a, const Number& b);
  [[noreturn]] static void overflow(const char* op, std::int64_t a, std::int64_t b);
};

// Numeric equality across kinds (640 and 640.0 are numerically equal).
inline bool numeric_equal(const Number& a, const Number& b) noexcept { return compare(a, b) == 0; }

// The larger of two numbers; real when either is real: max(5, 4.0) is 5.0.
inline Number max(const Number& a, const Number& b);

// Nearest whole number, halves to the even neighbour; keeps the kind.
Number round_half_even(const Number& n);

// The printed form: integers as digits; reals as the shortest text that reads
// back as the same double, always with a decimal point (15.0, 0.1,
// 3.0000000000000013); +inf.0, -inf.0 and +nan.0 for the non-finite reals.
std::string to_text(const Number& n);
void append_text(std::string& out, const Number& n);

// Reads the printed form back: "12" is the integer 12, "12.5" or "1.0e+30"
// a real. Returns false (and leaves `out` alone) for anything else,
// including an integer outside the 64-bit range.
bool parse_number(std::string_view text, Number& out) noexcept;

// ---- inline arithmetic: the world step runs millions of times a second ----

inline Number operator+(const Number& a, const Number& b) {
  if (!a.is_int_ && !b.is_int_) return Number(a.real_ + b.real_);  // the game's usual case
  if (a.is_int_ && b.is_int_) {
    std::int64_t r;
    if (__builtin_add_overflow(a.int_, b.int_, &r)) Number::overflow("+", a.int_, b.int_);
    return Number(r);
  }
  return Number(a.to_double() + b.to_double());
}

inline Number operator-(const Number& a, const Number& b) {
  if (!a.is_int_ && !b.is_int_) return Number(a.real_ - b.real_);  // the game's usual case
  if (a.is_int_ && b.is_int_) {
    std::int64_t r;
    if (__builtin_sub_overflow(a.int_, b.int_, &r)) Number::overflow("-", a.int_, b.int_);
    return Number(r);
  }
  return Number(a.to_double() - b.to_double());
}

inline Number operator*(const Number& a, const Number& b) {
  if (!a.is_int_ && !b.is_int_) return Number(a.real_ * b.real_);  // the game's usual case
  if (a.is_int_ && b.is_int_) {
    std::int64_t r;
    if (__builtin_mul_overflow(a.int_, b.int_, &r)) Number::overflow("*", a.int_, b.int_);
    return Number(r);
  }
  return Number(a.to_double() * b.to_double());
}

inline Number operator-(const Number& a) {
  if (a.is_int_) return Number(0) - a;
  return Number(-a.real_);
}

namespace detail {
// An integer against a double, exactly: no rounding of the integer.
inline std::partial_ordering compare_int_real(std::int64_t i, double d) noexcept {
  constexpr std::int64_t exact_limit = std::int64_t{1} << 53;
  if (i > -exact_limit && i < exact_limit) return static_cast<double>(i) <=> d;
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= 9223372036854775808.0) return std::partial_ordering::less;
  if (d < -9223372036854775808.0) return std::partial_ordering::greater;
  const double whole = std::trunc(d);
  const auto whole_int = static_cast<std::int64_t>(whole);
  if (i != whole_int) return i <=> whole_int;
  return 0.0 <=> (d - whole);
}
}  // namespace detail

inline std::partial_ordering compare(const Number& a, const Number& b) noexcept {
  if (a.is_int_ && b.is_int_) return a.int_ <=> b.int_;
  if (!a.is_int_ && !b.is_int_) return a.real_ <=> b.real_;
  if (a.is_int_) return detail::compare_int_real(a.int_, b.real_);
  return 0 <=> detail::compare_int_real(b.int_, a.real_);
}

inline Number max(const Number& a, const Number& b) {
  if (a.is_int_ && b.is_int_) return a.int_ >= b.int_ ? a : b;
  const double x = a.to_double();
  const double y = b.to_double();
  if (x != x || y != y) return Number(std::numeric_limits<double>::quiet_NaN());
  return Number(compare(a, b) >= 0 ? x : y);
}

}  // namespace gapbird
