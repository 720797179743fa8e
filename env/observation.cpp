// What an agent sees of a world: the state vector and the two frames.
#include <algorithm>
#include <cstring>
#include <limits>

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

}  // namespace

void observe(const struct_state& world, std::span<float> out) {
  if (out.size() < observation_size) throw error("observe: expected room for 18 values");
  float* o = out.data();
  o[0] = scaled(world.bird.y, per_height);
  o[1] = scaled(world.bird.v_y, per_momentum);

  // The next two pipes (the list is ordered by x).
  constexpr double pipe_width = c::pipe_width.to_double();
  constexpr double self_gap = c::pipe_self_gap.to_double();
  float* e = o + 2;
  float* const pipes_end = o + 8;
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
  o[8] = scaled(world.variables.scroll_speed, per_normal_speed);

  // The two visible pick-ups nearest ahead (the list is in the order they
  // were added, not by x). Kept without branches on the data: which is
  // nearer changes from tick to tick, and a mispredicted branch costs more
  // than the comparisons.
  constexpr double none = std::numeric_limits<double>::infinity();
  double x0 = none, x1 = none;
  const struct_ability* a0 = nullptr;
  const struct_ability* a1 = nullptr;
  for (const struct_ability& a : world.abilities.visible) {
    const double x = a.pos ? a.pos->x.to_double() : none;
    const double key = x + a.image.width() > bird_left ? x : none;
    const bool before0 = key < x0;
    const bool before1 = key < x1;
    const double next_x1 = before0 ? x0 : (before1 ? key : x1);
    const struct_ability* next_a1 = before0 ? a0 : (before1 ? &a : a1);
    x0 = before0 ? key : x0;
    a0 = before0 ? &a : a0;
    x1 = next_x1;
    a1 = next_a1;
  }
  const struct_ability* nearest[2] = {x0 < none ? a0 : nullptr, x1 < none ? a1 : nullptr};
  const double nearest_x[2] = {x0, x1};
  for (int k = 0; k < 2; ++k) {
    float* f = o + 9 + 3 * k;
    if (nearest[k] == nullptr) {
      f[0] = far_ahead;
      f[1] = 0.5f;
      f[2] = 0.0f;
    } else {
      f[0] = static_cast<float>((nearest_x[k] - bird_left) * per_width);
      f[1] = scaled(nearest[k]->pos->y, per_height);
      f[2] = is_slow(*nearest[k]) ? 1.0f : -1.0f;
    }
  }

  // The running effects.
  int slow = 0, fast = 0;
  double longest = 0;
  for (const struct_ability& a : world.abilities.active) {
    (is_slow(a) ? slow : fast) += 1;
    longest = std::max(longest, a.time.to_double());
  }
  o[15] = static_cast<float>(slow * per_count);
  o[16] = static_cast<float>(fast * per_count);
  o[17] = static_cast<float>(longest * per_longest_effect);
  for (std::size_t i = 0; i < observation_size; ++i) {
    o[i] = std::clamp(o[i], observation_low[i], observation_high[i]);
  }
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
