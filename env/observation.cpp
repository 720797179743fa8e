// What an agent sees of a world: the state vector and the two frames.
#include <algorithm>
#include <cstring>
#include <limits>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "env/env.hpp"
#include "platform/imagekit/render.hpp"
#include "view/view.hpp"

namespace gapbird::env {

namespace c = constants;
using main::struct_ability;
using main::struct_pipe;
using main::struct_state;

namespace {

// Fixed scales: positions in scene sizes, speeds in their usual units (as
// factors, so a step multiplies instead of dividing).
constexpr double per_width = 1 / c::scene_width.to_double();
constexpr double per_height = 1 / c::scene_height.to_double();
constexpr double bird_left = c::bird_x.to_double();
constexpr double per_momentum = 1 / c::initial_momentum.to_double();
constexpr double per_normal_speed = 1 / c::initial_scroll_speed.to_double();
constexpr double per_longest_effect = 1.0 / 30;  // the longest an ability runs, in seconds
constexpr double per_count = 1.0 / 4;            // abilities counted in fours
// Where nothing is ahead: far right, and an opening as wide as the scene.
constexpr float far_ahead = 2.0f;

float scaled(const Number& n, double factor) { return static_cast<float>(n.to_double() * factor); }

bool is_slow(const struct_ability& a) { return a.next == main::slow_ability.next; }

// Every entry clipped to its range as std::clamp does it: low when v < low,
// else high when high < v, else v (low < high everywhere; a NaN stays NaN).
void clip(float* o) {
#if defined(__SSE__)
  // MAXPS and MINPS make exactly those comparisons, four entries at a time:
  // max(low, v) is low when low > v and v otherwise (a NaN v included), and
  // min(high, m) is high when high < m and m otherwise. (The compiler's own
  // vector form of the loop below loads every four entries twice, each time
  // from four stores just made, and such a load waits until the stores reach
  // the cache: on x86-64 that made the whole step a fifth slower.)
  static_assert(observation_size % 4 == 2);
  std::size_t i = 0;
  for (; i + 4 <= observation_size; i += 4) {
    const __m128 v = _mm_loadu_ps(o + i);
    const __m128 raised = _mm_max_ps(_mm_loadu_ps(observation_low.data() + i), v);
    _mm_storeu_ps(o + i, _mm_min_ps(_mm_loadu_ps(observation_high.data() + i), raised));
  }
  for (; i < observation_size; ++i) {
    const __m128 raised = _mm_max_ss(_mm_set_ss(observation_low[i]), _mm_set_ss(o[i]));
    o[i] = _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(observation_high[i]), raised));
  }
#else
  for (std::size_t i = 0; i < observation_size; ++i) {
    o[i] = std::clamp(o[i], observation_low[i], observation_high[i]);
  }
#endif
}

}  // namespace

void observe(const struct_state& world, std::span<float> out) {
  if (out.size() < observation_size) throw error("observe: expected room for 18 values");
  float* o = out.data();
  o[bird_y] = scaled(world.bird.y, per_height);
  o[bird_speed] = scaled(world.bird.v_y, per_momentum);

  // The next two pipes (the list is ordered by x).
  constexpr double pipe_width = c::pipe_width.to_double();
  constexpr double self_gap = c::pipe_self_gap.to_double();
  float* e = o + pipe1_x;
  float* const pipes_end = o + scroll_speed;
  for (const struct_pipe& p : world.pipes) {
    const double x = p.x.to_double();
    if (!(x + pipe_width > bird_left)) continue;
    const double gap_y = p.gap_y.to_double();
    e[0] = static_cast<float>((x - bird_left) * per_width);
    e[1] = static_cast<float>(gap_y * per_height);
    e[2] = static_cast<float>((gap_y + self_gap) * per_height);
    e += 3;
    if (e == pipes_end) break;
  }
  for (; e != pipes_end; e += 3) {
    e[0] = far_ahead;
    e[1] = 0.0f;
    e[2] = 1.0f;
  }
  o[scroll_speed] = scaled(world.variables.scroll_speed, per_normal_speed);

  // The two visible pick-ups nearest ahead (the list is in the order they
  // were added, not by x), the nearer first; of equal ones the earlier.
  // x0 <= x1 always, and no key is NaN (a NaN x fails the test and becomes
  // `none`), so a key before x0 is before x1 too. The branches follow the
  // list's order against the pick-ups' x, which stays the same for many
  // ticks: they are predicted, and cheaper than selecting without them.
  constexpr double none = std::numeric_limits<double>::infinity();
  double x0 = none, x1 = none;
  const struct_ability* a0 = nullptr;
  const struct_ability* a1 = nullptr;
  for (const struct_ability& a : world.abilities.visible) {
    const double x = a.pos ? a.pos->x.to_double() : none;
    const double key = x + a.image.width() > bird_left ? x : none;
    if (key < x1) {
      if (key < x0) {
        x1 = x0;
        a1 = a0;
        x0 = key;
        a0 = &a;
      } else {
        x1 = key;
        a1 = &a;
      }
    }
  }
  const struct_ability* const nearest[2] = {a0, a1};
  const double nearest_x[2] = {x0, x1};
  for (int k = 0; k < 2; ++k) {
    float* f = o + pickup1_x + 3 * k;
    if (nearest_x[k] < none) {
      f[0] = static_cast<float>((nearest_x[k] - bird_left) * per_width);
      f[1] = scaled(nearest[k]->pos->y, per_height);
      f[2] = is_slow(*nearest[k]) ? 1.0f : -1.0f;
    } else {
      f[0] = far_ahead;
      f[1] = 0.5f;
      f[2] = 0.0f;
    }
  }

  // The running effects.
  int slow = 0, fast = 0;
  double longest = 0;
  for (const struct_ability& a : world.abilities.active) {
    (is_slow(a) ? slow : fast) += 1;
    longest = std::max(longest, a.time.to_double());
  }
  o[tomatoes_running] = static_cast<float>(slow * per_count);
  o[greens_running] = static_cast<float>(fast * per_count);
  o[longest_effect] = static_cast<float>(longest * per_longest_effect);
  clip(o);
}

observation observe(const struct_state& world) {
  observation o;
  observe(world, o);
  return o;
}

void render_rgb(const struct_state& world, std::span<std::uint8_t> out) {
  if (out.size() < frame_bytes) throw error("render_rgb: expected room for 640 x 960 x 3 bytes");
  imagekit::render_rgb(main::draw_frame(world), out.data(), frame_width, frame_height);
}

void render_grey(const struct_state& world, int w, int h, std::span<std::uint8_t> out) {
  if (w <= 0 || h <= 0 || w > frame_width || h > frame_height) {
    throw error("render_grey: expected a size from 1 x 1 to 640 x 960");
  }
  if (out.size() < std::size_t(w) * std::size_t(h)) {
    throw error("render_grey: expected room for width x height bytes");
  }
  imagekit::render_grey(main::draw_frame(world), out.data(), w, h, double(w) / frame_width,
                        double(h) / frame_height);
}

}  // namespace gapbird::env
