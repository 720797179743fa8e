// gapbird-bench: the world step, a frame, and the printed form, with the
// floor a frame cannot beat (filling a 640 x 960 buffer) in the same run.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "env/batch.hpp"
#include "env/env.hpp"
#include "env/par.hpp"
#include "env/pilot.hpp"
#include "game/constants.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "game/random.hpp"
#include "game/reader.hpp"
#include "platform/imagekit/render.hpp"
#include "view/view.hpp"

namespace {

using namespace gapbird;
using namespace gapbird::main;

// A realistic mid-game world: six pipes, four visible pick-ups on their way
// in, two running, the bird mid-air, a real score.
struct_state mid_game() {
  random::make_predictive({Number(100)});
  struct_state s = get_initial_state();
  for (int i = 0; i < 8; ++i) s = next_state(s);
  random::remove_predictive();
  auto at = [](const struct_ability& a, double x, double y) {
    struct_ability out = a;
    out.pos = Point{Number(x), Number(y)};
    return out;
  };
  s.bird = struct_bird{Number(412.7), Number(3.9)};
  s.abilities.visible = {at(slow_ability, 350.0, 120), at(fast_ability, 520.0, 300),
                         at(slow_ability, 900.0, 500), at(slow_ability, 1400.0, 80)};
  struct_ability running = at(slow_ability, 250.0, 400);
  running.time = Number(21.5);
  struct_ability other = at(fast_ability, 250.0, 420);
  other.time = Number(4.25);
  s.abilities.active = {running, other};
  return s;
}

void BM_NextState(benchmark::State& st) {
  const struct_state s = mid_game();
  // Scripted draws far right of the scene, so the step does the whole
  // refill work without ever touching the bird.
  random::make_predictive({Number(1500)});
  constants::enable_bonus();
  for (auto _ : st) {
    struct_state next = next_state(s);
    benchmark::DoNotOptimize(next);
  }
  random::remove_predictive();
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_NextState);

void BM_DrawFrame(benchmark::State& st) {
  const struct_state s = mid_game();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 960);
  imagekit::render(draw_frame(s), surface);  // the icons' ready rasters are made once
  for (auto _ : st) {
    imagekit::render(draw_frame(s), surface);
    benchmark::ClobberMemory();
  }
  cairo_surface_destroy(surface);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DrawFrame);

void BM_FrameFill(benchmark::State& st) {
  std::vector<std::uint32_t> pixels(640 * 960);
  std::uint32_t colour = 0xffffffff;
  for (auto _ : st) {
    std::fill(pixels.begin(), pixels.end(), colour);
    colour ^= 0x00010101;
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FrameFill);

void BM_PrintState(benchmark::State& st) {
  const struct_state s = mid_game();
  std::string out;
  for (auto _ : st) {
    out.clear();
    print(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_PrintState);

void BM_ReadState(benchmark::State& st) {
  const std::string text = to_text(mid_game());
  for (auto _ : st) {
    struct_state s = read_state(text);
    benchmark::DoNotOptimize(s);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadState);

// One game as an environment: state vector, normal mode, bonus on; a new
// episode (the draws going on) whenever one ends.
void BM_EnvStep(benchmark::State& st) {
  gapbird::env::Env e;
  gapbird::env::observation o = e.reset(7);
  std::int64_t episodes = 0;
  for (auto _ : st) {
    const gapbird::env::step_result r = e.step(gapbird::env::pilot(o));
    o = r.obs;
    if (r.terminated || r.truncated) {
      o = e.reset();
      ++episodes;
    }
    benchmark::DoNotOptimize(o);
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["steps_per_episode"] = static_cast<double>(st.iterations()) /
                                     static_cast<double>(std::max<std::int64_t>(1, episodes));
}
BENCHMARK(BM_EnvStep);

// Par over 2,000 ticks of seed 1; items are the worlds the search steps
// (two children of every world of the beam, every tick), to set beside a
// plain Env step. gapbird-par-bench measures whole 10,000-tick searches.
void BM_Par(benchmark::State& st) {
  std::int64_t stepped = 0;
  for (auto _ : st) {
    const gapbird::env::par_result r = gapbird::env::par(gapbird::env::config{}, 1, 2000);
    stepped += r.worlds_stepped;
    benchmark::DoNotOptimize(r.ticks);
  }
  st.SetItemsProcessed(stepped);
}
BENCHMARK(BM_Par)->Unit(benchmark::kMillisecond);

// 1,024 games stepped together on 1 and 2 threads; items are game steps.
void BM_BatchStep(benchmark::State& st) {
  using namespace gapbird::env;
  batch_config c;
  c.num_envs = 1024;
  c.threads = static_cast<int>(st.range(0));
  Batch b(c);
  batch_buffers buffers = b.make_buffers();
  const outputs out = buffers.view();
  std::vector<std::uint8_t> actions(std::size_t(c.num_envs));
  b.reset(1, out);
  for (auto _ : st) {
    for (std::size_t i = 0; i < actions.size(); ++i) {
      observation o;
      std::ranges::copy(buffers.state(int(i)), o.begin());
      actions[i] = static_cast<std::uint8_t>(pilot(o));
    }
    b.step(actions, out);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * c.num_envs);
}
BENCHMARK(BM_BatchStep)->Arg(1)->Arg(2)->UseRealTime();

// The small frame (84 x 84 grey) and the full frame (640 x 960 RGB into a
// caller's buffer) of a mid-game world.
void BM_EnvSmallFrame(benchmark::State& st) {
  const struct_state s = mid_game();
  std::vector<std::uint8_t> out(84 * 84);
  gapbird::env::render_grey(s, 84, 84, out);
  for (auto _ : st) {
    gapbird::env::render_grey(s, 84, 84, out);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EnvSmallFrame);

void BM_EnvFullFrame(benchmark::State& st) {
  const struct_state s = mid_game();
  std::vector<std::uint8_t> out(gapbird::env::frame_bytes);
  gapbird::env::render_rgb(s, out);
  for (auto _ : st) {
    gapbird::env::render_rgb(s, out);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EnvFullFrame);

}  // namespace

BENCHMARK_MAIN();
