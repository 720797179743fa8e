// A program of your own that plays Gapbird through the installed package:
// one seeded game with a simple pilot, then a batch of 256 games on two
// threads. Build it against an installed prefix:
//   cmake -S examples/cpp -B build-example -DCMAKE_PREFIX_PATH=/opt/gapbird
//   cmake --build build-example && build-example/gapbird-example
#include <cstdio>
#include <vector>

#include "env/batch.hpp"
#include "env/env.hpp"
#include "env/pilot.hpp"

using namespace gapbird;

int main() {
  // One game: the same game `gapbird-sim --seed 3` plays, given these flaps.
  env::Env game;
  env::observation o = game.reset(3);
  double score = 0;
  for (;;) {
    const env::step_result r = game.step(env::pilot(o));
    score += r.reward;
    o = r.obs;
    if (r.terminated || r.truncated) break;
  }
  std::printf("one game: %lld ticks, score %.1f\n", static_cast<long long>(game.ticks()), score);
  std::printf("final state: %s\n", game.state_text().c_str());

  // 256 games on two threads; a finished game starts again on its next step.
  env::batch_config c;
  c.num_envs = 256;
  c.threads = 2;
  env::Batch batch(c);
  const std::size_t n = 256;
  env::batch_buffers results = batch.make_buffers();  // observations, rewards, flags
  const env::outputs out = results.view();
  std::vector<std::uint8_t> actions(n);
  batch.reset(1000, out);
  long episodes = 0;
  for (int step = 0; step < 2000; ++step) {
    for (std::size_t i = 0; i < n; ++i)
      actions[i] = std::uint8_t(env::pilot(results.state(int(i))));
    batch.step(actions, out);
    for (std::size_t i = 0; i < n; ++i) episodes += results.terminated[i] || results.truncated[i];
  }
  std::printf("batch: %d games, 2000 steps, %ld episodes ended\n", batch.size(), episodes);
  return 0;
}
