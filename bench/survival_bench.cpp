#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "env/par.hpp"
using namespace gapbird;
int main(int argc, char** argv) {
  std::uint64_t first = std::strtoull(argv[1], nullptr, 10),
                n = std::strtoull(argv[2], nullptr, 10);
  double w = argc > 3 ? std::strtod(argv[3], nullptr) : 10;
  int res = argc > 4 ? std::atoi(argv[4]) : 10;
  int bw = argc > 5 ? std::atoi(argv[5]) : 240;
  int bt = argc > 6 ? std::atoi(argv[6]) : 150;
  int la = argc > 7 ? std::atoi(argv[7]) : 240;
  int win = argc > 8 ? std::atoi(argv[8]) : 480;
  double p = argc > 9 ? std::strtod(argv[9], nullptr) : 0.1;
  double uc = argc > 10 ? std::strtod(argv[10], nullptr) : 0;
  int depth = argc > 11 ? std::atoi(argv[11]) : 1;
  int sw = argc > 12 ? std::atoi(argv[12]) : 60;
  int st = argc > 13 ? std::atoi(argv[13]) : 240;
  double sn = argc > 14 ? std::strtod(argv[14], nullptr) : 80;
  int bonus = argc > 15 ? std::atoi(argv[15]) : 1;
  env::config c;
  c.ceiling = true;
  c.frame_skip = 4;
  c.repeat_action_probability = p;
  c.max_episode_ticks = 10000;
  c.bonus = bonus;
  int reached = 0;
  double score = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t seed = first; seed < first + n; ++seed) {
    env::Env real(c);
    real.reset(seed);
    env::closed_loop_options o;
    o.rules.speed_weight = w;
    o.rules.resolution = res;
    o.rules.branch_within = bw;
    o.rules.branch_ticks = bt;
    o.lookahead = la;
    o.window = win;
    o.rules.unbranched_touch_cost = uc;
    o.rules.branch_depth = depth;
    o.rules.second_within = sw;
    o.rules.second_ticks = st;
    o.rules.second_nearby = sn;
    env::closed_loop_planner planner(c, 10000, o);
    struct ev {
      long long t;
      double risk;
      char touch;
      double speed;
    };
    std::vector<ev> evs;
    int tomatoes = 0, greens = 0;
    while (!real.terminated() && !real.truncated()) {
      auto now = real.save();
      auto ch = planner.choose(now.world, now.draws, now.ticks);
      size_t before = now.world.abilities.active.size();
      real.step(ch.action);
      char touch = '.';
      if (real.state().abilities.active.size() > before) {
        touch = real.state().abilities.active.back().next == main::slow_ability.next ? 'T' : 'G';
        (touch == 'T' ? tomatoes : greens)++;
      }
      evs.push_back({(long long)now.ticks, std::min(ch.loss[0], ch.loss[1]), touch,
                     now.world.variables.scroll_speed.to_double()});
    }
    reached += !real.terminated();
    score += real.state().score.to_double();
    std::printf("seed %llu %s ticks %lld T%d G%d plans %lld", (unsigned long long)seed,
                real.terminated() ? "DIED" : "ok  ", (long long)real.ticks(), tomatoes, greens,
                (long long)planner.plans_made());
    if (real.terminated()) {
      size_t k = evs.size();
      while (k > 0 && evs[k - 1].risk >= 0.01) --k;
      std::printf(
          " | last safe t%lld (risk %.2g, %lld ticks before end) then:", k ? evs[k - 1].t : -1LL,
          k ? evs[k - 1].risk : -1.0, (long long)real.ticks() - (k ? evs[k - 1].t : 0));
      for (size_t i = (k ? k - 1 : 0); i < evs.size() && i < (k ? k - 1 : 0) + 14; ++i)
        std::printf(" %.2g%c@%.0f", evs[i].risk, evs[i].touch, evs[i].speed);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("reached %d of %llu, mean score %.2f, %.2f s a seed\n", reached,
              (unsigned long long)n, score / n, sec / n);
}
