// gapbird-survival-bench: on games without pick-ups, where the exact
// programme knows the best chance any player who cannot see the sticky draws
// has of reaching the limit, that chance beside the closed-loop planner's
// game on the same seeds; with pick-ups, the planner's games alone. Both
// under a registered id's rules (the benchmark's, Gapbird-v2, unless given).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "env/par.hpp"
#include "env/settings.hpp"
#include "env/survival.hpp"
#include "planner_settings.hpp"

namespace {

// Also the printf format for --help: its one %s takes the planner setting names, so a literal
// percent sign added here must be doubled.
constexpr const char* usage =
    "usage: gapbird-survival-bench [--seeds A-B] [--bonus on|off] [--env-id ID] [--jobs J]\n"
    "                              [--planner NAME=V,...]\n"
    "Under the id's rules (the benchmark's), for seeds A-B (1-100): with --bonus off (the "
    "default)\n"
    "the exact best chance of reaching the limit (survival_probability) beside\n"
    "whether the closed-loop planner's game reached it; with --bonus on the planner's\n"
    "games alone. A line a seed, then the means and the time. --jobs seeds at once (2).\n"
    "--planner tries other planner settings than its defaults: %s.\n";

// Exits with status 2 and never returns, so code after a failed check can rely on that check
// having passed.
[[noreturn]] void bad(const std::string& what) {
  std::fprintf(stderr, "gapbird-survival-bench: %s (see --help)\n", what.c_str());
  std::exit(2);
}

// Reads a whole decimal number. strtoull alone would skip leading blanks and accept a sign,
// turning -1 into a huge value, so the first character must be a digit, which refuses an empty
// text too. The end pointer then catches trailing characters, as in 12x.
std::uint64_t whole(const char* text, const char* what) {
  char* end = nullptr;
  if (*text < '0' || *text > '9')
    bad(std::string(what) + ": expected a number, given '" + text + "'");
  const std::uint64_t v = std::strtoull(text, &end, 10);
  if (*end != '\0') bad(std::string(what) + ": expected a number, given '" + text + "'");
  return v;
}

// One seed's results, written by a single worker and read by main only after the threads are
// joined. The chance stays at -1 when pick-ups are on, because the exact programme is not run
// then.
struct row {
  double chance = -1;  // the exact programme's, without pick-ups
  gapbird::env::par_result game;
  double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace gapbird;
  std::uint64_t first = 1, last = 100;
  bool bonus = false;
  unsigned jobs = 2;
  std::string id_name(env::benchmark_id);
  env::closed_loop_options planner;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(usage, bench::planner_setting_names);
      return 0;
    }
    // Every option except help takes a value. The name has not been looked at yet, so the message
    // has to cover an unknown option in last place as well.
    if (i + 1 >= argc) bad(a + ": expected a value, or an unknown option");
    const char* v = argv[++i];
    if (a == "--seeds") {
      // 1-100 splits at the first dash into 1 and 100, while a lone 7 plays seed 7 only. A missing
      // side, as in 5- or -5, reaches whole as an empty text and is refused.
      const char* dash = std::strchr(v, '-');
      const std::string a_text = dash ? std::string(v, dash) : std::string(v);
      first = whole(a_text.c_str(), "--seeds");
      last = dash ? whole(dash + 1, "--seeds") : first;
      if (last < first) bad("--seeds: expected A-B with A <= B");
    } else if (a == "--bonus") {
      if (std::strcmp(v, "on") != 0 && std::strcmp(v, "off") != 0)
        bad("--bonus: expected on or off");
      bonus = std::strcmp(v, "on") == 0;
    } else if (a == "--env-id") {
      id_name = v;
    } else if (a == "--planner") {
      if (const std::string at = bench::set_planner_list(planner, v); !at.empty())
        bad("--planner: unknown setting or no value in '" + at + "'");
    } else if (a == "--jobs") {
      jobs = static_cast<unsigned>(whole(v, "--jobs"));
      if (jobs == 0 || jobs > 256) bad("--jobs: expected 1 to 256");
    } else {
      bad("unknown option " + a);
    }
  }
  const env::env_id* id = env::find_env_id(id_name);
  if (id == nullptr)
    bad("--env-id: expected one of " + env::env_id_names() + ", given '" + id_name + "'");
  env::config game = env::with_id(*id);
  if (game.repeat_action_probability <= 0 || !game.ceiling) {
    bad("--env-id: " + id_name +
        " has no sticky actions or no ceiling rule: no closed-loop planner plays it");
  }
  // The command line decides on pick-ups, whatever the id's configuration holds. This must come
  // before the workers start, since they all read this one config.
  game.bonus = bonus;
  const std::int64_t limit = game.max_episode_ticks;

  std::vector<row> rows(last - first + 1);
  std::atomic<std::size_t> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  const auto work = [&] {
    // Each increment of next hands out a different index, so every row has one writer and needs no
    // lock. A worker stops at its first index past the end; with more jobs than seeds, the spare
    // ones find nothing to do.
    for (std::size_t k; (k = next++) < rows.size();) {
      const auto s0 = std::chrono::steady_clock::now();
      const std::uint64_t seed = first + k;
      if (!bonus) rows[k].chance = env::survival_probability(game, seed, limit);
      rows[k].game = env::closed_loop_par(game, seed, limit, planner);
      rows[k].seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned j = 0; j < jobs; ++j) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  double chances = 0, score = 0;
  std::size_t reached = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const row& r = rows[k];
    if (bonus) {
      std::printf("seed %llu  par %d ticks  %.2f s\n", static_cast<unsigned long long>(first + k),
                  static_cast<int>(r.game.ticks), r.seconds);
    } else {
      std::printf("seed %llu  best chance %.4f  par %d ticks  %.2f s\n",
                  static_cast<unsigned long long>(first + k), r.chance,
                  static_cast<int>(r.game.ticks), r.seconds);
    }
    // With pick-ups on this only adds up the -1 placeholders; the mean is printed only without
    // them.
    chances += r.chance;
    score += r.game.score;
    reached += r.game.reached_limit ? 1 : 0;
  }
  const double n = static_cast<double>(rows.size());
  if (!bonus)
    std::printf("the best chance of reaching %lld ticks, mean: %.4f\n",
                static_cast<long long>(limit), chances / n);
  // The seconds here are elapsed time for the whole run. With several jobs the seeds' own times
  // overlap, so their sum can exceed it.
  std::printf("par: mean %.2f, %zu of %zu reach the limit; %.1f s (%u jobs)\n", score / n, reached,
              rows.size(), seconds, jobs);
  return 0;
}
