// gapbird-protocol-bench: par under the benchmark's settings, to choose them
// by measurement. For each frame skip and sticky probability asked for, the
// mean of par's score over a range of seeds (closed-loop par where the
// probability is above 0), the pilot's mean on the same games, and the time.
//   build/bin/gapbird-protocol-bench --seeds 1-100 --skips 1,2,4 --sticky 0
//   build/bin/gapbird-protocol-bench --seeds 1-100 --skips 4 --sticky 0,0.25,0.2,0.15,0.1
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "env/env.hpp"
#include "env/par.hpp"
#include "env/pilot.hpp"
#include "planner_settings.hpp"

using namespace gapbird;

namespace {

// "1,2,4" gives three values, the last one found when no comma is left. A part that is not a
// number makes stod throw, which main's catch turns into a usage error. Empty text gives an empty
// list, and then the table has no rows.
std::vector<double> list_of(std::string_view text) {
  std::vector<double> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    out.push_back(std::stod(std::string(text.substr(0, comma))));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return out;
}

// Plays one whole game with the pilot, choosing each action from the current observation, until
// the game is over or the config's tick limit cuts it off.
double pilot_score(const env::config& c, std::uint64_t seed) {
  env::Env e(c);
  e.reset(seed);
  while (!e.terminated() && !e.truncated()) e.step(env::pilot(e.observe()));
  return e.state().score.to_double();
}

}  // namespace

// A printf format: its one %s takes planner_setting_names, so each print of it must pass that
// argument.
constexpr const char* usage =
    "usage: gapbird-protocol-bench [--seeds A-B] [--max-episode-ticks N] [--skips K,...]\n"
    "                              [--sticky P,...] [--speed-weights W,...] [--jobs J]\n"
    "                              [--planner NAME=V,...]\n"
    "Par's mean at each frame skip and sticky probability (the closed-loop planner's game\n"
    "where the probability is above 0), beside the pilot's, on seeds A-B (1-100) under the\n"
    "ceiling rule to N ticks (10000); --speed-weights tries the planner's tomato weight.\n"
    "--planner tries other planner settings: "
    "%s.\n"
    "Runs --jobs seeds at once (2).\n";

int main(int argc, char** argv) {
  std::uint64_t first = 1, last = 100;
  std::int64_t ticks = env::evaluation_ticks;
  std::vector<double> skips{1}, sticky{0}, costs{env::closed_loop_options{}.rules.speed_weight};
  unsigned jobs = 2;
  env::closed_loop_options planner;
  const auto fail = [](const std::string& what) {
    std::fprintf(stderr, "gapbird-protocol-bench: %s\n", what.c_str());
    std::fprintf(stderr, usage, bench::planner_setting_names);
    return 2;
  };
  // Options come as a flag and its value, hence the step of 2. Help takes no value and so is
  // tested before the check that one follows.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::printf(usage, bench::planner_setting_names);
      return 0;
    }
    if (i + 1 >= argc) return fail(std::string(flag) + ": expected a value");
    const std::string_view value = argv[i + 1];
    try {
      if (flag == "--seeds") {
        const std::size_t dash = value.find('-');
        // "1-100" splits into 1 and 100. Without a dash, substr takes the whole text and last
        // equals first, so "7" runs a single seed.
        first = std::stoull(std::string(value.substr(0, dash)));
        last = dash == std::string_view::npos ? first
                                              : std::stoull(std::string(value.substr(dash + 1)));
        if (last < first) return fail("--seeds: expected A-B with A <= B");
      } else if (flag == "--max-episode-ticks") {
        ticks = std::stoll(std::string(value));
        if (ticks < 1) return fail("--max-episode-ticks: expected 1 or more");
      } else if (flag == "--skips") {
        skips = list_of(value);
      } else if (flag == "--sticky") {
        sticky = list_of(value);
      } else if (flag == "--speed-weights") {
        costs = list_of(value);
      } else if (flag == "--planner") {
        if (const std::string at = bench::set_planner_list(planner, value); !at.empty())
          return fail("--planner: unknown setting or no value in '" + at + "'");
      } else if (flag == "--jobs") {
        jobs = unsigned(std::stoul(std::string(value)));
        if (jobs < 1) return fail("--jobs: expected 1 or more");
      } else {
        return fail("unknown option " + std::string(flag));
      }
    } catch (const std::exception&) {
      return fail(std::string(flag) + ": not a number: " + std::string(value));
    }
  }
  // Both ends are included, so 1-100 makes 100 seeds.
  const std::size_t n = last - first + 1;
  std::printf("seeds %llu-%llu, %lld ticks, ceiling rule, %u threads\n", (unsigned long long)first,
              (unsigned long long)last, (long long)ticks, jobs);
  std::printf("%6s %7s %7s %10s %10s %10s %9s\n", "skip", "sticky", "weight", "par mean", "reached",
              "pilot mean", "s/seed");
  for (const double skip : skips) {
    for (const double p : sticky) {
      for (const double cost : costs) {
        env::config c;
        c.ceiling = true;
        c.frame_skip = int(skip);
        c.repeat_action_probability = p;
        // The same limit goes to closed_loop_par below, so the pilot and par are compared over
        // equal lengths of game.
        c.max_episode_ticks = ticks;
        // Each row starts from a fresh copy of the --planner settings, and its weight then comes
        // from the list being looped over.
        env::closed_loop_options options = planner;
        options.rules.speed_weight = cost;
        std::vector<double> par(n), pilot(n);
        // Workers write their results without a lock, which works because each index belongs to
        // one worker. The flags are ints because vector<bool> packs neighbours into shared words,
        // and two threads writing there would race.
        std::vector<int> reached(n);
        std::atomic<std::size_t> next{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (unsigned j = 0; j < jobs; ++j) {
          workers.emplace_back([&] {
            // The atomic increment hands out each index once, so a worker held up by a slow seed
            // does not delay the others. With 100 seeds and 2 jobs, the workers stop on drawing
            // 100 and 101.
            for (std::size_t i; (i = next++) < n;) {
              const env::par_result r = env::closed_loop_par(c, first + i, ticks, options);
              par[i] = r.score;
              reached[i] = r.reached_limit;
              pilot[i] = pilot_score(c, first + i);
            }
          });
        }
        // The results may be read only after every worker has been joined. They are then summed in
        // seed order, so the means do not depend on which thread finished first.
        for (std::thread& t : workers) t.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double par_sum = 0, pilot_sum = 0;
        int reached_sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
          par_sum += par[i];
          pilot_sum += pilot[i];
          reached_sum += reached[i];
        }
        // The share that reached the limit is cut to a whole percent: 2 of 3 prints 66. The last
        // column is thread time, not elapsed time: 100 seeds in 50 s on 2 jobs print 1.00, with
        // the pilot's games included.
        std::printf("%6d %7.3f %7.4f %10.2f %9d%% %10.2f %9.2f\n", int(skip), p, cost,
                    par_sum / double(n), int(100 * reached_sum / int(n)), pilot_sum / double(n),
                    seconds * jobs / double(n));
        // Shows each row as soon as it is measured, even when the output is a file or a pipe.
        std::fflush(stdout);
      }
    }
  }
}
