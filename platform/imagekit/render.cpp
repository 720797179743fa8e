#include "platform/imagekit/render.hpp"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/imagekit/font.hpp"
#include "platform/imagekit/node.hpp"

namespace imagekit {

namespace {

using detail::kind;
using detail::node;

void set_colour(cairo_t* cr, colour c) {
  cairo_set_source_rgb(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0);
}

void set_pen(cairo_t* cr, const pen& p) {
  set_colour(cr, p.value);
  cairo_set_line_width(cr, p.width);
  cairo_set_line_cap(cr, p.cap == pen_cap::round        ? CAIRO_LINE_CAP_ROUND
                         : p.cap == pen_cap::projecting ? CAIRO_LINE_CAP_SQUARE
                                                        : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, p.join == pen_join::round   ? CAIRO_LINE_JOIN_ROUND
                          : p.join == pen_join::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                      : CAIRO_LINE_JOIN_MITER);
  const double w = std::max(p.width, 1.0);
  switch (p.style) {
    case pen_style::solid:
      cairo_set_dash(cr, nullptr, 0, 0);
      break;
    case pen_style::dot: {
      const double d[] = {w, 2 * w};
      cairo_set_dash(cr, d, 2, 0);
      break;
    }
    case pen_style::long_dash: {
      const double d[] = {6 * w, 3 * w};
      cairo_set_dash(cr, d, 2, 0);
      break;
    }
    case pen_style::short_dash: {
      const double d[] = {3 * w, 3 * w};
      cairo_set_dash(cr, d, 2, 0);
      break;
    }
    case pen_style::dot_dash: {
      const double d[] = {w, 2 * w, 6 * w, 2 * w};
      cairo_set_dash(cr, d, 4, 0);
      break;
    }
  }
}

// The widest pen in a description, in its own units: how far ink may reach
// outside the image's box.
double ink_margin(const node& n) {
  switch (n.what) {
    case kind::polygon: {
      auto& p = static_cast<const detail::polygon_node&>(n);
      return p.stroked_with_pen ? p.outline_pen.width / 2 : 0.5;
    }
    case kind::overlay: {
      auto& o = static_cast<const detail::overlay_node&>(n);
      return std::max(ink_margin(o.top.root()), ink_margin(o.bottom.root()));
    }
    case kind::scale: {
      auto& s = static_cast<const detail::scale_node&>(n);
      return ink_margin(s.child.root()) * s.factor;
    }
    case kind::labelled:
      return ink_margin(static_cast<const detail::labelled_node&>(n).child.root());
    case kind::text:
      return static_cast<const detail::text_node&>(n).size;  // italics and accents
    default:
      return 0;
  }
}

bool opaque_cover(const node& n) {
  switch (n.what) {
    case kind::scene:
      return true;
    case kind::rectangle:
      return static_cast<const detail::rectangle_node&>(n).fill == mode::solid;
    case kind::place: {
      // Down the chain of scenes in a loop: it is as long as a folded list.
      const node* base = &n;
      while (base->what == kind::place) {
        base = &static_cast<const detail::place_node*>(base)->scene.root();
      }
      return opaque_cover(*base);
    }
    case kind::labelled:
      return opaque_cover(static_cast<const detail::labelled_node&>(n).child.root());
    default:
      return false;
  }
}

bool worth_caching(const node& n) {
  switch (n.what) {
    case kind::polygon:
    case kind::overlay:
    case kind::scale:
    case kind::text:
    case kind::labelled:
      return true;
    default:
      return false;
  }
}

struct cached_raster {
  cairo_surface_t* surface = nullptr;
  int margin = 0;
};

// Ready rasters of permanent images, per thread (Cairo surfaces are not to
// be shared between threads that draw at the same time).
class raster_cache {
 public:
  ~raster_cache() {
    for (auto& [key, r] : entries_) cairo_surface_destroy(r.surface);
  }
  const cached_raster* find(const node* n, double s) const {
    auto it = entries_.find({n, s});
    return it == entries_.end() ? nullptr : &it->second;
  }
  const cached_raster& add(const node* n, double s, cached_raster r) {
    if (entries_.size() >= 256) {
      for (auto& [key, old] : entries_) cairo_surface_destroy(old.surface);
      entries_.clear();
    }
    return entries_.emplace(std::make_pair(n, s), r).first->second;
  }

 private:
  std::map<std::pair<const node*, double>, cached_raster> entries_;
};

thread_local raster_cache cache;

class walker {
 public:
  explicit walker(cairo_t* cr) : cr_(cr) {}

  void draw(const node& n) {
    if (n.permanent && worth_caching(n) && draw_cached(n)) return;
    draw_direct(n);
  }

 private:
  // Uniform scale and translation only; anything else draws directly.
  bool current_scale(double& s, double& tx, double& ty) const {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    if (m.xy != 0 || m.yx != 0 || m.xx != m.yy || !(m.xx > 0)) return false;
    s = m.xx;
    tx = m.x0;
    ty = m.y0;
    return true;
  }

  bool draw_cached(const node& n) {
    double s, tx, ty;
    if (!current_scale(s, tx, ty)) return false;
    const cached_raster* r = cache.find(&n, s);
    if (!r) {
      const int margin = static_cast<int>(std::ceil(ink_margin(n) * s)) + 1;
      const int w = static_cast<int>(std::ceil(n.width * s)) + 2 * margin;
      const int h = static_cast<int>(std::ceil(n.height * s)) + 2 * margin;
      if (w > 4096 || h > 4096) return false;
      cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* c = cairo_create(surf);
      cairo_translate(c, margin, margin);
      cairo_scale(c, s, s);
      walker(c).draw_direct(n);
      cairo_destroy(c);
      cairo_surface_flush(surf);
      r = &cache.add(&n, s, cached_raster{surf, margin});
    }
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, r->surface, std::floor(tx + 0.5) - r->margin,
                             std::floor(ty + 0.5) - r->margin);
    cairo_paint(cr_);
    cairo_restore(cr_);
    return true;
  }

  void draw_direct(const node& n) {
    switch (n.what) {
      case kind::empty:
        return;
      case kind::rectangle:
        return draw_rectangle(static_cast<const detail::rectangle_node&>(n));
      case kind::polygon:
        return draw_polygon(static_cast<const detail::polygon_node&>(n));
      case kind::overlay: {
        auto& o = static_cast<const detail::overlay_node&>(n);
        draw_at(o.bottom.root(), (n.width - o.bottom.width()) / 2,
                (n.height - o.bottom.height()) / 2);
        draw_at(o.top.root(), (n.width - o.top.width()) / 2, (n.height - o.top.height()) / 2);
        return;
      }
      case kind::scale: {
        auto& s = static_cast<const detail::scale_node&>(n);
        cairo_save(cr_);
        cairo_scale(cr_, s.factor, s.factor);
        draw(s.child.root());
        cairo_restore(cr_);
        return;
      }
      case kind::text:
        return draw_text(static_cast<const detail::text_node&>(n));
      case kind::scene:
        return draw_scene(n);
      case kind::place:
        return draw_place(static_cast<const detail::place_node&>(n));
      case kind::labelled:
        return draw(static_cast<const detail::labelled_node&>(n).child.root());
    }
  }

  void draw_at(const node& n, double x, double y) {
    if (x == 0 && y == 0) return draw(n);
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    draw(n);
    cairo_restore(cr_);
  }

  void draw_rectangle(const detail::rectangle_node& r) {
    set_colour(cr_, r.value);
    if (r.fill == mode::solid) {
      cairo_rectangle(cr_, 0, 0, r.width, r.height);
      cairo_fill(cr_);
    } else {
      cairo_set_line_width(cr_, 1);
      cairo_rectangle(cr_, 0.5, 0.5, std::max(r.width - 1, 0.0), std::max(r.height - 1, 0.0));
      cairo_stroke(cr_);
    }
  }

  void draw_polygon(const detail::polygon_node& p) {
    cairo_new_path(cr_);
    cairo_move_to(cr_, p.points[0].x, p.points[0].y);
    for (std::size_t i = 1; i < p.points.size(); ++i)
      cairo_line_to(cr_, p.points[i].x, p.points[i].y);
    cairo_close_path(cr_);
    if (p.stroked_with_pen) {
      set_pen(cr_, p.outline_pen);
      cairo_stroke(cr_);
      cairo_set_dash(cr_, nullptr, 0, 0);
    } else if (p.fill == mode::solid) {
      set_colour(cr_, p.value);
      cairo_fill(cr_);
    } else {
      set_colour(cr_, p.value);
      cairo_set_line_width(cr_, 1);
      cairo_stroke(cr_);
    }
  }

  void draw_text(const detail::text_node& t) {
    set_colour(cr_, t.value);
    cairo_set_scaled_font(cr_, scaled_font(t.settings, t.size));
    cairo_move_to(cr_, 0, t.ascent);
    cairo_show_text(cr_, t.content.c_str());
    cairo_new_path(cr_);
    if (t.settings.underline) {
      const double y = t.ascent + t.size / 12;
      cairo_set_line_width(cr_, std::max(1.0, t.size / 16));
      cairo_move_to(cr_, 0, y);
      cairo_line_to(cr_, t.width, y);
      cairo_stroke(cr_);
    }
  }

  void draw_scene(const node& n) {
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_rectangle(cr_, 0, 0, n.width, n.height);
    cairo_fill(cr_);
    // The border pen is 2 wide and centred on the edge: the half inside shows.
    cairo_set_source_rgb(cr_, 0, 0, 0);
    const double w = std::min(1.0, n.width), h = std::min(1.0, n.height);
    cairo_rectangle(cr_, 0, 0, n.width, h);
    cairo_rectangle(cr_, 0, n.height - h, n.width, h);
    cairo_rectangle(cr_, 0, 0, w, n.height);
    cairo_rectangle(cr_, n.width - w, 0, w, n.height);
    cairo_fill(cr_);
  }

  // A placement onto a placement onto ... (a fold over a list of pipes makes
  // one per pipe) is walked in a loop: the base scene first, then each
  // placement's images from the innermost out, exactly as the recursion
  // would draw them, but with a stack no deeper for 30,000 pipes than for 3.
  void draw_place(const detail::place_node& outer) {
    chain_.clear();
    const node* n = &outer;
    while (n->what == kind::place) {
      chain_.push_back(static_cast<const detail::place_node*>(n));
      n = &chain_.back()->scene.root();
    }
    std::vector<const detail::place_node*> chain = std::move(chain_);
    draw(*n);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) draw_items(**it);
    chain_ = std::move(chain);
  }

  void draw_items(const detail::place_node& p) {
    cairo_save(cr_);
    clip_to(p.width, p.height);
    for (std::size_t i = p.items.size(); i-- > 0;) {
      const node& item = p.items[i].root();
      const point c = p.centres[i];
      cairo_save(cr_);
      snap_translate(c.x - item.width / 2, c.y - item.height / 2);
      draw(item);
      cairo_restore(cr_);
    }
    cairo_restore(cr_);
  }

  // Clips to the scene's box unless the current clip already lies inside it
  // (the common case: a frame's scenes are all the size of the surface).
  void clip_to(double w, double h) {
    double x1, y1, x2, y2;
    cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
    if (x1 >= 0 && y1 >= 0 && x2 <= w && y2 <= h) return;
    cairo_rectangle(cr_, 0, 0, w, h);
    cairo_clip(cr_);
  }

  // Moves the origin to (x, y), rounded to a whole device pixel.
  void snap_translate(double x, double y) {
    double dx = x, dy = y;
    cairo_user_to_device(cr_, &dx, &dy);
    dx = std::floor(dx + 0.5);
    dy = std::floor(dy + 0.5);
    cairo_device_to_user(cr_, &dx, &dy);
    cairo_translate(cr_, dx, dy);
  }

  cairo_t* cr_;
  // Reused between placements so that walking a chain does not allocate.
  std::vector<const detail::place_node*> chain_;
};

}  // namespace

void render(const image& img, cairo_t* cr) {
  cairo_save(cr);
  walker(cr).draw(img.root());
  cairo_restore(cr);
}

void render(const image& img, cairo_surface_t* target) {
  cairo_t* cr = cairo_create(target);
  const bool covers = opaque_cover(img.root()) &&
                      img.width() >= cairo_image_surface_get_width(target) &&
                      img.height() >= cairo_image_surface_get_height(target);
  if (!covers) {
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  walker(cr).draw(img.root());
  cairo_destroy(cr);
  cairo_surface_flush(target);
}

void render(const image& img, std::uint32_t* pixels, int width, int height, int stride_bytes) {
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, width, height, stride_bytes);
  render(img, s);
  cairo_surface_destroy(s);
}

cairo_surface_t* rasterise(const image& img) {
  const int w = std::max(1, static_cast<int>(std::ceil(img.width())));
  const int h = std::max(1, static_cast<int>(std::ceil(img.height())));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  render(img, s);
  return s;
}

namespace {

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string png_bytes(const image& img) {
  cairo_surface_t* s = rasterise(img);
  std::string bytes;
  const cairo_status_t st = cairo_surface_write_to_png_stream(s, append_bytes, &bytes);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    throw error(std::string("cannot encode a PNG: ") + cairo_status_to_string(st));
  }
  return bytes;
}

void write_png(const image& img, const std::string& path) {
  const std::string bytes = png_bytes(img);
  try {
    files::write_whole(path, bytes);
  } catch (const files::error& e) {
    throw error(e.what());
  }
}

}  // namespace imagekit
