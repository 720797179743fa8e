#include <string>

#include "game/constants.hpp"
#include "game/error.hpp"
#include "game/main.hpp"
#include "view/view.hpp"

namespace gapbird::main {

namespace ik = imagekit;
namespace c = constants;

namespace {

// The whole-number half of a whole size (81 gives 40): images are centred on
// whole-number points, so the drawn bird lies half a pixel left of and above
// its collision box.
constexpr Number whole_half(const Number& size) {
  return Number(static_cast<long long>(size.to_double()) / 2);
}

constexpr double pixels(const Number& n) { return n.to_double(); }

// The active abilities' row: icons at three quarters of their size, one every
// 50 pixels leftwards from abilities_posn.
constexpr double active_icon_scale = 0.75;
constexpr Number active_icon_spacing{50};
constexpr double score_text_size = 24;

}  // namespace

const ik::image initial_scene =
    ik::make_permanent(ik::empty_scene(pixels(c::scene_width), pixels(c::scene_height)));
const ik::image ground = ik::make_permanent(
    ik::rectangle(pixels(c::scene_width), pixels(c::ground_height), ik::mode::solid, "brown"));
const ik::image bird = ik::make_permanent(
    ik::rectangle(pixels(c::bird_width), pixels(c::bird_height), ik::mode::solid, "yellow"));
// The ground's centre: it covers the whole width from ground_y down.
const Point ground_posn{whole_half(c::scene_width), c::ground_y + whole_half(c::ground_height)};
const ik::font text_family{"Gill Sans", ik::font_family::swiss, ik::font_style::normal,
                           ik::font_weight::bold, false};

namespace {

// Every pipe is the same solid green pipe_width x pipe_height rectangle: one
// shared image.
const ik::image pipe_image = ik::make_permanent(
    ik::rectangle(pixels(c::pipe_width), pixels(c::pipe_height), ik::mode::solid, "green"));

ik::point to_point(const Number& x, const Number& y) {
  return ik::point{x.to_double(), y.to_double()};
}

}  // namespace

ik::image draw_pipe(const struct_pipe& pipe, const ik::image& scene) {
  const Number centre_x = pipe.x + whole_half(c::pipe_width);
  const Number upper_y = pipe.gap_y - whole_half(c::pipe_height);
  const Number lower_y = upper_y + c::pipe_height + c::pipe_self_gap;
  const ik::image with_lower =
      ik::place_image(pipe_image, centre_x.to_double(), lower_y.to_double(), scene);
  return ik::place_image(pipe_image, centre_x.to_double(), upper_y.to_double(), with_lower);
}

ik::image place_pipes(const std::vector<struct_pipe>& pipes, const ik::image& scene) {
  ik::image out = scene;
  for (const struct_pipe& p : pipes) out = draw_pipe(p, out);
  return out;
}

ik::image place_visible_abilities(const std::vector<struct_ability>& list, const ik::image& scene) {
  std::vector<ik::image> images;
  std::vector<ik::point> points;
  images.reserve(list.size());
  points.reserve(list.size());
  for (const struct_ability& a : list) {
    const Point& p = abilities::placed_position(a, "place_visible_abilities");
    images.push_back(a.image);
    points.push_back(to_point(p.x, p.y));
  }
  return ik::place_images(images, points, scene);
}

ik::image place_active_abilities(const std::vector<struct_ability>& list, const ik::image& scene) {
  std::vector<ik::image> images;
  std::vector<ik::point> points;
  images.reserve(list.size());
  points.reserve(list.size());
  Number x = c::abilities_posn.x;
  for (const struct_ability& a : list) {
    images.push_back(ik::scale(active_icon_scale, a.image));
    points.push_back(to_point(x, c::abilities_posn.y));
    x = x - active_icon_spacing;
  }
  return ik::place_images(images, points, scene);
}

ik::image score_to_image(const Number& score) {
  return ik::text(to_text(round_half_even(score)), score_text_size, "indigo", text_family);
}

ik::image draw_frame(const struct_state& state) {
  const ik::image with_visible = place_visible_abilities(state.abilities.visible, initial_scene);
  const ik::image with_pipes = place_pipes(state.pipes, with_visible);
  const ik::image with_active = place_active_abilities(state.abilities.active, with_pipes);
  // One placement, so the score goes down first, the ground over it and the
  // bird over both.
  const ik::image images[3] = {bird, ground, score_to_image(state.score)};
  const ik::point points[3] = {
      to_point(c::bird_x + whole_half(c::bird_width), state.bird.y + whole_half(c::bird_height)),
      to_point(ground_posn.x, ground_posn.y), to_point(c::text_posn.x, c::text_posn.y)};
  return ik::place_images(images, points, with_active);
}

}  // namespace gapbird::main
