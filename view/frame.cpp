#include <string>

#include "game/constants.hpp"
#include "game/error.hpp"
#include "game/main.hpp"
#include "view/view.hpp"

namespace gapbird::main {

namespace ik = imagekit;

const ik::image initial_scene = ik::make_permanent(ik::empty_scene(640, 960));
const ik::image ground = ik::make_permanent(ik::rectangle(640, 160, ik::mode::solid, "brown"));
const ik::image bird = ik::make_permanent(ik::rectangle(81, 57, ik::mode::solid, "yellow"));
const Point ground_posn{Number(320), Number(880)};
const ik::font text_family{"Gill Sans", ik::font_family::swiss, ik::font_style::normal,
                           ik::font_weight::bold, false};

namespace {

// Every pipe is the same solid green 104 x 960 rectangle: one shared image.
const ik::image pipe_image = ik::make_permanent(ik::rectangle(104, 960, ik::mode::solid, "green"));

ik::point to_point(const Number& x, const Number& y) {
  return ik::point{x.to_double(), y.to_double()};
}

}  // namespace

ik::image draw_pipe(const struct_pipe& pipe, const ik::image& scene) {
  const Number centre_x = pipe.x + Number(52);
  const Number upper_y = pipe.gap_y - Number(480);
  const Number lower_y = upper_y + constants::pipe_height + constants::pipe_self_gap;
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
  Number x = constants::abilities_posn.x;
  for (const struct_ability& a : list) {
    images.push_back(ik::scale(0.75, a.image));
    points.push_back(to_point(x, constants::abilities_posn.y));
    x = x - Number(50);
  }
  return ik::place_images(images, points, scene);
}

ik::image score_to_image(const Number& score) {
  return ik::text(to_text(round_half_even(score)), 24, "indigo", text_family);
}

ik::image draw_frame(const struct_state& state) {
  const ik::image with_visible = place_visible_abilities(state.abilities.visible, initial_scene);
  const ik::image with_pipes = place_pipes(state.pipes, with_visible);
  const ik::image with_active = place_active_abilities(state.abilities.active, with_pipes);
  // One placement, so the score goes down first, the ground over it and the
  // bird over both.
  const ik::image images[3] = {bird, ground, score_to_image(state.score)};
  const ik::point points[3] = {to_point(Number(253), state.bird.y + Number(28)),
                               to_point(ground_posn.x, ground_posn.y),
                               to_point(constants::text_posn.x, constants::text_posn.y)};
  return ik::place_images(images, points, with_active);
}

}  // namespace gapbird::main
