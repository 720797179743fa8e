// gapbird-par-bench: par for a range of seeds, one line a seed and a total:
// the survival found, whether it is exact, what the search did, its time and
// the worlds it stepped a second.
//   gapbird-par-bench [FIRST_SEED [SEEDS [TICKS [BEAM [Y_TOL [V_TOL]]]]]]
//   (default 1 100 10000, and par's default options)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env/par.hpp"

namespace {

// A whole decimal number, or the usage line and status 2.
const char* number(const char* text) {
  // strspn counts the leading run of digits and points, which equals the whole length only when
  // nothing else is present, so "-5", "1e3" and "12x" all end the program. The empty string needs
  // its own test because both counts would be 0 and match.
  if (*text == '\0' || std::strspn(text, "0123456789.") != std::strlen(text)) {
    std::fprintf(stderr, "gapbird-par-bench: expected a number, given '%s' (see --help)\n", text);
    std::exit(2);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace gapbird;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(
        "usage: gapbird-par-bench [FIRST_SEED [SEEDS [TICKS [BEAM [Y_TOL [V_TOL]]]]]]\n"
        "Open-loop par for SEEDS seeds from FIRST_SEED (default 1 100) at a TICKS limit\n"
        "(10000), one thread: a line a seed (ticks, exact or not, restarts, the widest\n"
        "beam, worlds stepped, time) and a total. BEAM, Y_TOL, V_TOL: the search's\n"
        "beam width and merge tolerances (par's defaults).");
    return 0;
  }
  // Every argument is checked before the first search, because the strto calls below check no
  // errors and would turn a word into 0.
  for (int i = 1; i < argc; ++i) number(argv[i]);
  const std::uint64_t first = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
  const std::uint64_t seeds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const std::int64_t ticks = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 10000;
  // Starts from par's defaults and overwrites only what was given. The arguments are positional,
  // so setting V_TOL means giving the five before it too.
  env::par_options options;
  if (argc > 4) options.beam_width = std::strtoull(argv[4], nullptr, 10);
  if (argc > 5) options.y_tolerance = std::strtod(argv[5], nullptr);
  if (argc > 6) options.v_tolerance = std::strtod(argv[6], nullptr);
  const env::config game;
  double total_seconds = 0;
  std::int64_t total_stepped = 0, reached = 0, exact = 0;
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    // The clock covers the search alone, so printing and flushing stay out of the times and rates.
    const auto t0 = std::chrono::steady_clock::now();
    const env::par_result r = env::par(game, seed, ticks, options);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total_seconds += s;
    total_stepped += r.worlds_stepped;
    reached += r.reached_limit;
    exact += r.exact;
    std::printf(
        "seed %llu ticks %lld %s %s restarts %lld widest %zu stepped %lld  %.3f s  %.0f worlds/s\n",
        static_cast<unsigned long long>(seed), static_cast<long long>(r.ticks),
        r.over ? "over" : "alive", r.exact ? "exact" : "lower-bound",
        static_cast<long long>(r.restarts), r.widest_beam, static_cast<long long>(r.worlds_stepped),
        s, static_cast<double>(r.worlds_stepped) / s);
    // A long search would otherwise leave its line in the buffer when the output goes to a pipe or
    // a file.
    std::fflush(stdout);
  }
  // The rate divides all worlds by all seconds and is not a mean of the lines' rates: 100 worlds
  // in 1 s and 100 in 3 s give 50 a second, not 67.
  std::printf(
      "%llu seeds, %lld ticks: %lld reached the limit, %lld exact; %.1f s in all, %.3f s a "
      "seed, %.0f worlds stepped a second\n",
      static_cast<unsigned long long>(seeds), static_cast<long long>(ticks),
      static_cast<long long>(reached), static_cast<long long>(exact), total_seconds,
      total_seconds / static_cast<double>(seeds),
      static_cast<double>(total_stepped) / total_seconds);
}
