#pragma once
// ImageKit images: immutable descriptions of pictures that know their width
// and height without being rasterised. An image is a cheap handle to a shared
// node; every operation returns a new image and changes none. Rasterising
// (render.hpp) walks a description onto one Cairo surface.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imagekit/colour.hpp"
#include "platform/imagekit/error.hpp"

namespace imagekit {

enum class mode : std::uint8_t { solid, outline };
enum class pen_style : std::uint8_t { solid, dot, long_dash, short_dash, dot_dash };
enum class pen_cap : std::uint8_t { round, projecting, butt };
enum class pen_join : std::uint8_t { round, bevel, miter };

struct pen {
  colour value;
  double width = 1;
  pen_style style = pen_style::solid;
  pen_cap cap = pen_cap::round;
  pen_join join = pen_join::round;
  friend bool operator==(const pen&, const pen&) = default;
};
// A pen of a named colour (an unknown name is an error).
pen make_pen(std::string_view colour_name, double width, pen_style style, pen_cap cap,
             pen_join join);

struct point {
  double x = 0;
  double y = 0;
  friend bool operator==(const point&, const point&) = default;
};

enum class font_family : std::uint8_t {
  default_family,
  decorative,
  roman,
  script,
  swiss,
  modern,
  symbol,
  system
};
enum class font_style : std::uint8_t { normal, italic, slant };
enum class font_weight : std::uint8_t { normal, bold, light };

// Font settings of a text image: a face name and a family, weight and slant.
// They are kept with the image; the text is drawn in ImageKit's built-in face
// (font.hpp).
struct font {
  std::string face;
  font_family family = font_family::default_family;
  font_style style = font_style::normal;
  font_weight weight = font_weight::normal;
  bool underline = false;
  friend bool operator==(const font&, const font&) = default;
};

namespace detail {

enum class kind : std::uint8_t {
  empty,
  rectangle,
  polygon,
  overlay,
  scale,
  text,
  scene,
  place,
  labelled
};

// The part of every node that handles need: the count, the permanent mark
// and the size. Kept here so copying a handle and asking its size are inline.
struct node {
  constexpr node(kind k, double w, double h, bool is_permanent = false) noexcept
      : permanent(is_permanent), what(k), width(w), height(h) {}
  // Not virtual: destroy() deletes each node as the kind it is.
  ~node() = default;
  node(const node&) = delete;
  node& operator=(const node&) = delete;

  mutable std::atomic<std::int32_t> refs{1};
  // Set once, before the image is shared: no counting from then on.
  mutable bool permanent;
  kind what;
  double width;
  double height;
};

// The node of the empty image: permanent, shared by every empty handle.
extern const node empty_node;

void destroy(const node* n) noexcept;

}  // namespace detail

class image {
 public:
  // The empty image, 0 by 0.
  image() noexcept : n_(&detail::empty_node) {}
  image(const image& other) noexcept : n_(other.n_) { retain(n_); }
  image(image&& other) noexcept : n_(other.n_) { other.n_ = &detail::empty_node; }
  image& operator=(const image& other) noexcept {
    retain(other.n_);
    release(n_);
    n_ = other.n_;
    return *this;
  }
  image& operator=(image&& other) noexcept {
    if (this != &other) {
      release(n_);
      n_ = other.n_;
      other.n_ = &detail::empty_node;
    }
    return *this;
  }
  ~image() { release(n_); }

  double width() const noexcept { return n_->width; }
  double height() const noexcept { return n_->height; }
  // The text given to labelled(), or empty.
  std::string_view label() const noexcept;

  // Two images are equal when they describe the same picture the same way.
  friend bool operator==(const image& a, const image& b) noexcept;

  const detail::node& root() const noexcept { return *n_; }
  // Leaves this handle empty and gives up its reference: the node, when that
  // was the last reference (the caller then destroys it), else null. Lets a
  // long chain of nodes be freed one by one instead of recursively.
  const detail::node* release_for_destroy() noexcept {
    const detail::node* n = n_;
    n_ = &detail::empty_node;
    if (!n->permanent && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) return n;
    return nullptr;
  }
  // Adopts a freshly made node (its one reference).
  explicit image(const detail::node* adopted) noexcept : n_(adopted) {}

 private:
  static void retain(const detail::node* n) noexcept {
    if (!n->permanent) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const detail::node* n) noexcept {
    if (!n->permanent && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::destroy(n);
  }
  const detail::node* n_;
};

// A width x height rectangle, filled ("solid") or drawn as a one-pixel
// outline, in a named colour.
image rectangle(double width, double height, mode m, std::string_view colour_name);

// A polygon through the points, closed back to the first. Its size is the
// extent of the points; it is drawn shifted so the smallest x and y land on 0.
image polygon(std::vector<point> points, mode m, std::string_view colour_name);
// The outline of the polygon stroked with a pen.
image polygon(std::vector<point> points, const pen& p);

// `top` over `bottom`, their centres on each other; the size of the larger.
image overlay(const image& top, const image& bottom);

// The image grown or shrunk by the factor in both directions.
image scale(double factor, const image& img);

// A line of text; its size is the extent of the rendered text in that font.
image text(std::string content, double size, std::string_view colour_name, const font& f);

// A white width x height scene with a black border drawn by a pen 2 wide,
// cut off at the scene's edges.
image empty_scene(double width, double height);

// The scene with the image drawn over it, the image's centre at (x, y);
// whatever falls outside the scene is cut off: the result has the scene's size.
image place_image(const image& img, double x, double y, const image& scene);

// The images placed one at a time from the last to the first, each at its
// point, so the first of the list ends up on top. The lists have equal lengths.
image place_images(std::span<const image> images, std::span<const point> points,
                   const image& scene);

// The same picture, carrying a label that names it (printed forms use it).
image labelled(const image& img, std::string label);

// Marks an image that is made once and shared for the whole run: copying it
// then costs no reference counting, and the rasteriser may keep a ready
// raster of it. Its nodes are never freed.
image make_permanent(image img);

}  // namespace imagekit
