/*
 * Holds the parts of Number that need not be inline: access checked by kind, the overflow error,
 * rounding, and conversion to and from text. Printing and parsing must stay in step, since the
 * text alone carries the kind: a decimal point or an exponent marks a real, bare digits an
 * integer. Access and overflow report failure by throwing, the parser by returning false.
 */
#include "game/number.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "game/error.hpp"

namespace gapbird {

std::int64_t Number::integer() const {
  // Building the message cannot recurse: the value is a real here, and append_text calls integer()
  // only for integers.
  if (!is_int_) throw error("expected an exact integer, given the real " + to_text(*this));
  return int_;
}

double Number::real() const {
  if (is_int_) throw error("expected a real, given the integer " + to_text(*this));
  return real_;
}

// Reached from the inline +, - and * when both operands are integers. Negating the lowest 64-bit
// integer also ends here, reported as a subtraction from 0.
void Number::overflow(const char* op, std::int64_t a, std::int64_t b) {
  throw error("integer overflow: " + std::to_string(a) + " " + op + " " + std::to_string(b) +
              " does not fit in a 64-bit integer");
}

Number round_half_even(const Number& n) {
  if (n.is_integer()) return n;
  const double x = n.to_double();
  if (!std::isfinite(x)) return n;
  const double down = std::floor(x);
  const double diff = x - down;
  double r;
  // diff lies in [0, 1) for negative x too, as floor goes downwards: 2.5 gives down 2, even, so 2;
  // -2.5 gives down -3, odd, so -2.
  if (diff < 0.5) {
    r = down;
  } else if (diff > 0.5) {
    r = down + 1.0;
  } else {
    r = std::fmod(down, 2.0) == 0.0 ? down : down + 1.0;
  }
  return Number(std::copysign(r, x));  // -0.4 rounds to -0.0
}

void append_text(std::string& out, const Number& n) {
  char buf[64];
  if (n.is_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, n.integer());
    out.append(buf, r.ptr);
    return;
  }
  const double d = n.to_double();
  if (std::isnan(d)) {
    out += "+nan.0";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+inf.0" : "-inf.0";
    return;
  }
  // Plain decimals over the range a game can reach; exponent form only for
  // magnitudes so large or small that the digits would run on.
  const double mag = std::fabs(d);
  const bool plain = mag == 0.0 || (mag >= 1e-7 && mag < 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (plain) {
    out += text;
    // to_chars writes 15.0 as "15", which parse_number would read back as an integer; the added
    // ".0" keeps it a real.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // The point belongs in the mantissa, before the exponent: "1e+30" becomes "1.0e+30".
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  out += mantissa;
  if (mantissa.find('.') == std::string_view::npos) out += ".0";
  out += text.substr(e);
}

std::string to_text(const Number& n) {
  std::string s;
  append_text(s, n);
  return s;
}

bool parse_number(std::string_view t, Number& out) noexcept {
  if (t == "+inf.0") {
    out = Number(std::numeric_limits<double>::infinity());
    return true;
  }
  if (t == "-inf.0") {
    out = Number(-std::numeric_limits<double>::infinity());
    return true;
  }
  if (t == "+nan.0" || t == "-nan.0") {
    out = Number(std::numeric_limits<double>::quiet_NaN());
    return true;
  }

  // [-]digits[.digits][(e|E)[+|-]digits]; a point or an exponent makes a real.
  std::size_t i = 0;
  // The shape is checked by hand because from_chars alone is looser: it also takes "inf" and
  // "nan", and stops quietly at trailing text. Forms such as "+5", ".5" and "5." are refused.
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == int_start) return false;
  bool real = false;
  if (i < t.size() && t[i] == '.') {
    real = true;
    ++i;
    const std::size_t frac_start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == frac_start) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    real = true;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == exp_start) return false;
  }
  if (i != t.size()) return false;

  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (real) {
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // Out of range reals (1e999) are refused rather than turned into infinity.
    if (r.ec != std::errc() || r.ptr != last) return false;
    out = Number(d);
    return true;
  }
  long long v = 0;
  auto r = std::from_chars(first, last, v);
  // Parsing into a local first keeps `out` unchanged when the digits exceed 64 bits, as
  // 9223372036854775808 does.
  if (r.ec != std::errc() || r.ptr != last) return false;
  out = Number(v);
  return true;
}

}  // namespace gapbird
