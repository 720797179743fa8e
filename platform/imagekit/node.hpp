#pragma once
// The nodes behind image handles: shared by the constructors and the
// rasteriser, not by users of ImageKit.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/imagekit/image.hpp"

namespace imagekit::detail {

struct rectangle_node final : node {
  rectangle_node(double w, double h, mode m, colour c) noexcept
      : node(kind::rectangle, w, h), fill(m), value(c) {}
  mode fill;
  colour value;
};

struct polygon_node final : node {
  polygon_node(double w, double h) noexcept : node(kind::polygon, w, h) {}
  std::vector<point> points;  // already shifted so the smallest x and y are 0
  bool stroked_with_pen = false;
  pen outline_pen;          // when stroked_with_pen
  mode fill = mode::solid;  // otherwise
  colour value;
};

struct overlay_node final : node {
  overlay_node(image t, image b) noexcept
      : node(kind::overlay, std::max(t.width(), b.width()), std::max(t.height(), b.height())),
        top(std::move(t)),
        bottom(std::move(b)) {}
  image top;
  image bottom;
};

struct scale_node final : node {
  scale_node(double f, image c) noexcept
      : node(kind::scale, c.width() * f, c.height() * f), factor(f), child(std::move(c)) {}
  double factor;
  image child;
};

struct text_node final : node {
  text_node(double w, double h) noexcept : node(kind::text, w, h) {}
  std::string content;
  double size = 0;
  colour value;
  font settings;
  double ascent = 0;  // baseline below the top edge
};

struct scene_node final : node {
  scene_node(double w, double h) noexcept : node(kind::scene, w, h) {}
};

struct place_node final : node {
  explicit place_node(image s) noexcept
      : node(kind::place, s.width(), s.height()), scene(std::move(s)) {}
  image scene;
  std::vector<image> items;  // drawn from the last to the first
  std::vector<point> centres;
};

struct labelled_node final : node {
  labelled_node(image c, std::string l) noexcept
      : node(kind::labelled, c.width(), c.height()), child(std::move(c)), label(std::move(l)) {}
  image child;
  std::string label;
};

}  // namespace imagekit::detail
