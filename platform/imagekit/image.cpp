/*
 * Builds images as trees of nodes. Functions such as rectangle, scale and place_image check what
 * they are given, make a node and wrap it in an image; an operand is not redrawn but kept as an
 * image inside the new node. Comparison, marking as permanent and destruction walk these trees by
 * switching on the node's kind, so a new kind has to be added to each of the three walks.
 */
#include "platform/imagekit/image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "platform/imagekit/font.hpp"
#include "platform/imagekit/node.hpp"

namespace imagekit {

namespace {

// Written as !(w >= 0) rather than w < 0 so that NaN is refused too, since every ordered
// comparison with NaN is false. Zero passes; infinity is caught by isfinite.
void check_size(const char* what, double w, double h) {
  if (!(w >= 0) || !(h >= 0) || !std::isfinite(w) || !std::isfinite(h)) {
    throw error(std::string(what) + ": expected a non-negative width and height, given " +
                std::to_string(w) + " x " + std::to_string(h));
  }
}

void check_coordinate(const char* what, double v) {
  if (!std::isfinite(v)) throw error(std::string(what) + ": expected a finite coordinate");
}

// Shifts the points so that their smallest x and y become 0, and takes the width and height from
// the same bounds. (2,5), (6,5), (4,9) become (0,0), (4,0), (2,4) with an extent of 4 x 4; the
// same triangle given 10 further right stores the same points. The list must not be empty, because
// front() is read first, and it is moved from at the end.
void set_extent(detail::polygon_node& n, std::vector<point>& pts) {
  double min_x = pts.front().x, max_x = min_x, min_y = pts.front().y, max_y = min_y;
  for (const point& p : pts) {
    check_coordinate("polygon", p.x);
    check_coordinate("polygon", p.y);
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  for (point& p : pts) p = point{p.x - min_x, p.y - min_y};
  n.width = max_x - min_x;
  n.height = max_y - min_y;
  n.points = std::move(pts);
}

// Declared ahead because equal_images and equal_nodes call each other.
bool equal_nodes(const detail::node& a, const detail::node& b) noexcept;

bool equal_images(const image& a, const image& b) noexcept {
  return equal_nodes(a.root(), b.root());
}

bool equal_nodes(const detail::node& a, const detail::node& b) noexcept {
  using detail::kind;
  // A node equals itself, so a shared subtree costs one comparison of addresses.
  if (&a == &b) return true;
  // Equal kinds are what make the casts below valid for both nodes.
  if (a.what != b.what || a.width != b.width || a.height != b.height) return false;
  switch (a.what) {
    case kind::empty:
    case kind::scene:
      return true;
    case kind::rectangle: {
      auto& x = static_cast<const detail::rectangle_node&>(a);
      auto& y = static_cast<const detail::rectangle_node&>(b);
      return x.fill == y.fill && x.value == y.value;
    }
    case kind::polygon: {
      auto& x = static_cast<const detail::polygon_node&>(a);
      auto& y = static_cast<const detail::polygon_node&>(b);
      if (x.points != y.points || x.stroked_with_pen != y.stroked_with_pen) return false;
      // Only the drawing style in use counts: with a pen, fill and value were not set by polygon()
      // and are ignored.
      return x.stroked_with_pen ? x.outline_pen == y.outline_pen
                                : (x.fill == y.fill && x.value == y.value);
    }
    case kind::overlay: {
      auto& x = static_cast<const detail::overlay_node&>(a);
      auto& y = static_cast<const detail::overlay_node&>(b);
      return equal_images(x.top, y.top) && equal_images(x.bottom, y.bottom);
    }
    case kind::scale: {
      auto& x = static_cast<const detail::scale_node&>(a);
      auto& y = static_cast<const detail::scale_node&>(b);
      return x.factor == y.factor && equal_images(x.child, y.child);
    }
    case kind::text: {
      auto& x = static_cast<const detail::text_node&>(a);
      auto& y = static_cast<const detail::text_node&>(b);
      // The font settings count although measure_text ignores them, so texts of the same measured
      // size can still be unequal.
      return x.content == y.content && x.size == y.size && x.value == y.value &&
             x.settings == y.settings;
    }
    case kind::place: {
      // Along the chain of scenes in a loop (see destroy), then the bases.
      const detail::node* p = &a;
      const detail::node* q = &b;
      // Ends early when both chains reach the same node, so images built on one shared scene
      // compare only the placements above it. Grouping matters: two place_image calls do not equal
      // one place_images call with the same two items, as the item counts are 1 and 2.
      while (p->what == kind::place && q->what == kind::place && p != q) {
        auto& x = static_cast<const detail::place_node&>(*p);
        auto& y = static_cast<const detail::place_node&>(*q);
        // The test at the top of equal_nodes covered only the first pair; scenes further down need
        // their own.
        if (x.width != y.width || x.height != y.height) return false;
        if (x.centres != y.centres || x.items.size() != y.items.size()) return false;
        for (std::size_t i = 0; i < x.items.size(); ++i) {
          if (!equal_images(x.items[i], y.items[i])) return false;
        }
        p = &x.scene.root();
        q = &y.scene.root();
      }
      // Here the nodes are the same or at least one is not a placement, so this call cannot enter
      // the loop again.
      return equal_nodes(*p, *q);
    }
    case kind::labelled: {
      auto& x = static_cast<const detail::labelled_node&>(a);
      auto& y = static_cast<const detail::labelled_node&>(b);
      return x.label == y.label && equal_images(x.child, y.child);
    }
  }
  return false;
}

// Flags the node and the nodes below it. The walk stops at a node that is already flagged, which
// relies on its parts having been flagged along with it.
void mark_permanent(const detail::node& n) noexcept {
  using detail::kind;
  if (n.permanent) return;
  n.permanent = true;
  switch (n.what) {
    case kind::overlay: {
      auto& x = static_cast<const detail::overlay_node&>(n);
      mark_permanent(x.top.root());
      mark_permanent(x.bottom.root());
      break;
    }
    case kind::scale:
      mark_permanent(static_cast<const detail::scale_node&>(n).child.root());
      break;
    case kind::place: {
      // Along the chain of scenes in a loop (see destroy).
      const detail::node* p = &n;
      for (;;) {
        auto& x = static_cast<const detail::place_node&>(*p);
        for (const image& i : x.items) mark_permanent(i.root());
        p = &x.scene.root();
        // Leaves p at the first node that is not a placement or is already flagged; the call after
        // the loop marks the former and returns at once for the latter.
        if (p->what != kind::place || p->permanent) break;
        p->permanent = true;
      }
      mark_permanent(*p);
      break;
    }
    case kind::labelled:
      mark_permanent(static_cast<const detail::labelled_node&>(n).child.root());
      break;
    default:
      break;
  }
}

}  // namespace

namespace detail {
// Initialised at compile time, so it is ready before any dynamic initialiser in another file runs.
constinit const node empty_node(kind::empty, 0, 0, true);

namespace {
// Deletes through the node's exact type, so that its own members, such as a label or a list of
// items, are destroyed with it.
void delete_one(const node* n) noexcept {
  switch (n->what) {
    case kind::empty:
      return;  // only the permanent empty node
    case kind::rectangle:
      delete static_cast<const rectangle_node*>(n);
      return;
    case kind::polygon:
      delete static_cast<const polygon_node*>(n);
      return;
    case kind::overlay:
      delete static_cast<const overlay_node*>(n);
      return;
    case kind::scale:
      delete static_cast<const scale_node*>(n);
      return;
    case kind::text:
      delete static_cast<const text_node*>(n);
      return;
    case kind::scene:
      delete static_cast<const scene_node*>(n);
      return;
    case kind::place:
      delete static_cast<const place_node*>(n);
      return;
    case kind::labelled:
      delete static_cast<const labelled_node*>(n);
      return;
  }
}
}  // namespace

void destroy(const node* n) noexcept {
  // A fold over a list places each image onto the result of the one before,
  // so placements form chains as long as the list. Each node's scene is
  // taken out before the node goes, so the chain is freed in a loop, never
  // by recursion as deep as the list.
  while (n != nullptr) {
    const node* next = nullptr;
    if (n->what == kind::place) {
      // The const_cast is sound because place nodes are created non-const. A null result ends the
      // loop.
      next =
          const_cast<place_node*>(static_cast<const place_node*>(n))->scene.release_for_destroy();
    }
    delete_one(n);
    n = next;
  }
}
}  // namespace detail

// Looks at the outermost node only: a labelled image inside an overlay or a scale gives an empty
// label. The view points into the node, so it must not outlive the image.
std::string_view image::label() const noexcept {
  if (n_->what != detail::kind::labelled) return {};
  return static_cast<const detail::labelled_node*>(n_)->label;
}

bool operator==(const image& a, const image& b) noexcept { return equal_images(a, b); }

// A width of zero is accepted; an unknown colour name throws from colour_named.
pen make_pen(std::string_view colour_name, double width, pen_style style, pen_cap cap,
             pen_join join) {
  if (!(width >= 0) || !std::isfinite(width)) throw error("pen: expected a non-negative width");
  return pen{colour_named(colour_name), width, style, cap, join};
}

image rectangle(double width, double height, mode m, std::string_view colour_name) {
  check_size("rectangle", width, height);
  return image(new detail::rectangle_node(width, height, m, colour_named(colour_name)));
}

namespace {
// A polygon node holding the points (shifted so the smallest x and y are 0)
// and their extent; the caller sets how it is drawn.
detail::polygon_node* new_polygon(std::vector<point>& points, image& result) {
  if (points.size() < 3) throw error("polygon: expected at least three points");
  auto* n = new detail::polygon_node(0, 0);
  // The handle owns the node before set_extent runs, so a coordinate that is not finite throws
  // without leaking it.
  result = image(n);
  set_extent(*n, points);
  return n;
}
}  // namespace

image polygon(std::vector<point> points, mode m, std::string_view colour_name) {
  image result;
  detail::polygon_node* n = new_polygon(points, result);
  n->fill = m;
  n->value = colour_named(colour_name);
  return result;
}

// The extent comes from the points alone; the pen's width does not enlarge it.
image polygon(std::vector<point> points, const pen& p) {
  image result;
  detail::polygon_node* n = new_polygon(points, result);
  n->stroked_with_pen = true;
  n->outline_pen = p;
  return result;
}

image overlay(const image& top, const image& bottom) {
  return image(new detail::overlay_node(top, bottom));
}

// The negated test refuses zero, negative factors and NaN together.
image scale(double factor, const image& img) {
  if (!(factor > 0) || !std::isfinite(factor)) {
    throw error("scale: expected a positive factor, given " + std::to_string(factor));
  }
  return image(new detail::scale_node(factor, img));
}

image text(std::string content, double size, std::string_view colour_name, const font& f) {
  if (!(size > 0) || !std::isfinite(size)) throw error("text: expected a positive size");
  const colour c = colour_named(colour_name);
  // Measured before content is moved into the node, and before the node exists, so a throw here
  // leaves nothing to free.
  const text_extent e = measure_text(content, size, f);
  auto* n = new detail::text_node(e.width, e.height);
  image result(n);
  n->content = std::move(content);
  n->size = size;
  n->value = c;
  n->settings = f;
  n->ascent = e.ascent;
  return result;
}

image empty_scene(double width, double height) {
  check_size("empty_scene", width, height);
  return image(new detail::scene_node(width, height));
}

image place_image(const image& img, double x, double y, const image& scene) {
  check_coordinate("place_image", x);
  check_coordinate("place_image", y);
  auto* n = new detail::place_node(scene);
  image result(n);
  n->items.push_back(img);
  n->centres.push_back(point{x, y});
  return result;
}

image place_images(std::span<const image> images, std::span<const point> points,
                   const image& scene) {
  if (images.size() != points.size()) {
    throw error("place_images: expected as many points as images, given " +
                std::to_string(images.size()) + " images and " + std::to_string(points.size()) +
                " points");
  }
  // Every point is checked before the node is made, so one bad coordinate refuses the whole list.
  for (const point& p : points) {
    check_coordinate("place_images", p.x);
    check_coordinate("place_images", p.y);
  }
  // Nothing to place adds no node: the result is the scene itself and equals it.
  if (images.empty()) return scene;
  auto* n = new detail::place_node(scene);
  image result(n);
  n->items.assign(images.begin(), images.end());
  n->centres.assign(points.begin(), points.end());
  return result;
}

// The label is a node of its own, so a labelled image never equals the same image without one.
image labelled(const image& img, std::string label) {
  return image(new detail::labelled_node(img, std::move(label)));
}

image make_permanent(image img) {
  if (!img.root().permanent) {
    // Kept in a list that lives as long as the program, so a permanent image
    // stays reachable (and is never reported as lost) after its last handle.
    static std::mutex m;
    static auto* kept = new std::vector<const detail::node*>();
    std::lock_guard lock(m);
    // Recorded before marking: if push_back throws, the image is still unmarked and a later call
    // can try again.
    kept->push_back(&img.root());
    mark_permanent(img.root());
  }
  return img;
}

}  // namespace imagekit
