// The random choices of a soak game: scripts, keys, and a pilot that keeps
// the bird alive so that games also reach the stages a falling bird never
// sees (pipes culled, pick-ups collected and running out).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "bench/soak/soak.hpp"

namespace gapbird::soak {

namespace {

std::int64_t between(std::mt19937_64& g, std::int64_t low, std::int64_t high) {
  return std::uniform_int_distribution<std::int64_t>(low, high)(g);
}

Number integer(std::int64_t v) { return Number(static_cast<long long>(v)); }

// Reals that stress the printed form: signed zeros, subnormals, the edges
// of the plain-decimal range, integers that doubles no longer hold exactly.
constexpr std::array<double, 12> odd_reals{-0.0, 0.0,     5e-324, 2.2250738585072014e-308,
                                           1e-7, 9.99e-8, 1e21,   9.999999999999999e20,
                                           0.1,  1e300,   -1e300, 9007199254740993.0};

// Integers at the edges of the 64-bit range: the game's additions overflow
// on some of them, which the rules report as an error.
constexpr std::array<std::int64_t, 8> odd_integers{std::numeric_limits<std::int64_t>::max(),
                                                   std::numeric_limits<std::int64_t>::min(),
                                                   std::numeric_limits<std::int64_t>::max() - 120,
                                                   std::numeric_limits<std::int64_t>::max() - 400,
                                                   std::int64_t{1} << 53,
                                                   -(std::int64_t{1} << 53) - 1,
                                                   std::int64_t{1} << 62,
                                                   -(std::int64_t{1} << 62)};

Number script_value(std::mt19937_64& g) {
  const std::int64_t kind = between(g, 0, 99);
  if (kind < 30) return integer(between(g, 0, 439));     // a pipe's usual draw
  if (kind < 42) return integer(between(g, 300, 1999));  // a pick-up's usual x
  if (kind < 52) return integer(between(g, 30, 549));    // a pick-up's usual y
  if (kind < 58) return integer(between(g, 174, 293));   // across the bird's columns
  if (kind < 65) return integer(between(g, -3000, -1));
  if (kind < 70) return integer(between(g, 2000, 1000000));
  if (kind < 80) return Number(std::uniform_real_distribution<double>(-50.0, 2100.0)(g));
  if (kind < 85)
    return Number(odd_reals[static_cast<std::size_t>(between(g, 0, odd_reals.size() - 1))]);
  if (kind < 91) {
    double d;
    do {
      d = std::bit_cast<double>(g());
    } while (!std::isfinite(d));
    return Number(d);
  }
  if (kind < 96) {
    return integer(odd_integers[static_cast<std::size_t>(between(g, 0, odd_integers.size() - 1))]);
  }
  if (kind < 98)
    return Number(kind == 96 ? std::numeric_limits<double>::infinity()
                             : -std::numeric_limits<double>::infinity());
  return Number(std::numeric_limits<double>::quiet_NaN());
}

// Names the window reports for keys the game ignores, and texts no window
// would report at all.
const std::array<std::string, 22> other_keys{"S",        "space",
                                             "up",       "down",
                                             "left",     "right",
                                             "return",   "escape",
                                             "a",        "",
                                             "  ",       "s ",
                                             " s",       "ss",
                                             "shift",    "f1",
                                             "\xc3\xa9", "\t",
                                             "\n",       std::string(1, '\0'),
                                             "\x7f",     std::string(300, 'k')};

}  // namespace

std::vector<Number> random_script(std::mt19937_64& g) {
  const std::int64_t shape = between(g, 0, 9);
  const std::int64_t length = shape == 0 ? 0 : shape < 4 ? between(g, 1, 4) : between(g, 5, 40);
  std::vector<Number> script;
  for (std::int64_t i = 0; i < length; ++i) script.push_back(script_value(g));
  return script;
}

std::string random_key(std::mt19937_64& g) {
  const std::int64_t kind = between(g, 0, 99);
  if (kind < 70) return " ";
  if (kind < 75) return "s";
  return other_keys[static_cast<std::size_t>(between(g, 0, other_keys.size() - 1))];
}

bool pilot_flaps(const main::struct_state& s) {
  // The first pipe whose right edge is still right of the bird's left edge.
  double target = 400;
  for (const main::struct_pipe& p : s.pipes) {
    if (p.x.to_double() + 104 > 213) {
      const double gap = p.gap_y.to_double();
      if (std::isfinite(gap)) target = std::clamp(gap + 140 - 28, 60.0, 700.0);
      break;
    }
  }
  return s.bird.y.to_double() > target && s.bird.v_y.to_double() >= 0;
}

}  // namespace gapbird::soak
