// A program of your own that plays Gapbird through the installed package:
// one seeded game with a simple pilot, then a batch of 256 games on two
// threads. Build it against an installed prefix:
//   cmake -S examples/cpp -B build-example -DCMAKE_PREFIX_PATH=/opt/gapbird
//   cmake --build build-example && build-example/gapbird-example
#include <cstdio>
#include <vector>

#include "env/batch.hpp"
#include "env/env.hpp"

using namespace gapbird;

// Flap when the bird's middle is below the middle of the next opening.
int pilot(const float* o) {
  const float bird_middle = o[0] + 28.0f / 960.0f;
  const float opening_middle = (o[3] + o[4]) / 2;
  return bird_middle > opening_middle + 0.02f && o[1] > -0.2f ? 1 : 0;
}

int main() {
  // One game: the same game `gapbird-sim --seed 3` plays, given these flaps.
  env::Env game;
  env::observation o = game.reset(3);
  double score = 0;
  for (;;) {
    const env::step_result r = game.step(pilot(o.data()));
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
  std::vector<float> states(n * env::observation_size), rewards(n);
  std::vector<std::uint8_t> terminated(n), truncated(n), actions(n);
  const env::outputs out{states, {}, rewards, terminated, truncated};
  batch.reset(1000, out);
  long episodes = 0;
  for (int step = 0; step < 2000; ++step) {
    for (std::size_t i = 0; i < n; ++i) actions[i] = pilot(&states[i * env::observation_size]);
    batch.step(actions, out);
    for (std::size_t i = 0; i < n; ++i) episodes += terminated[i] || truncated[i];
  }
  std::printf("batch: %d games, 2000 steps, %ld episodes ended\n", batch.size(), episodes);
  return 0;
}
