// gapbird-bench: the world step, a frame, and the printed form, with the
// floor a frame cannot beat (filling a 640 x 960 buffer) in the same run.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
