#include "platform/imagekit/render.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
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
// be shared between threads that draw at the same time), one per scale.
class raster_cache {
 public:
  struct key {
    const node* n;
    double sx;
    double sy;
    auto operator<=>(const key&) const = default;
  };
  ~raster_cache() {
    for (auto& [k, r] : entries_) cairo_surface_destroy(r.surface);
  }
  const cached_raster* find(const key& k) const {
    auto it = entries_.find(k);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const cached_raster& add(const key& k, cached_raster r) {
    if (entries_.size() >= 256) {
      for (auto& [old_key, old] : entries_) cairo_surface_destroy(old.surface);
      entries_.clear();
    }
    return entries_.emplace(k, r).first->second;
  }

 private:
  std::map<key, cached_raster> entries_;
};

thread_local raster_cache cache;

// Ready rasters of texts, per thread: a score is drawn over and over with the
// same few texts. The key is everything the pixels depend on.
struct text_key {
  std::string content;
  double size;
  colour value;
  font settings;
  double sx;
  double sy;
  bool operator<(const text_key& o) const {
    return std::tie(content, size, value.red, value.green, value.blue, settings.face,
                    settings.family, settings.style, settings.weight, settings.underline, sx,
                    sy) < std::tie(o.content, o.size, o.value.red, o.value.green, o.value.blue,
                                   o.settings.face, o.settings.family, o.settings.style,
                                   o.settings.weight, o.settings.underline, o.sx, o.sy);
  }
};

class text_cache {
 public:
  ~text_cache() { clear(); }
  const cached_raster* find(const text_key& k) const {
    auto it = entries_.find(k);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const cached_raster& add(text_key k, cached_raster r) {
    if (entries_.size() >= 512) clear();
    return entries_.emplace(std::move(k), r).first->second;
  }

 private:
  void clear() {
    for (auto& [k, r] : entries_) cairo_surface_destroy(r.surface);
    entries_.clear();
  }
  std::map<text_key, cached_raster> entries_;
};

thread_local text_cache texts;

class walker {
 public:
  explicit walker(cairo_t* cr) : cr_(cr) {}

  void draw(const node& n) {
    if (n.permanent && worth_caching(n) && draw_cached(n)) return;
    if (n.what == kind::text && draw_cached_text(static_cast<const detail::text_node&>(n))) return;
    draw_direct(n);
  }

 private:
  // Scale and translation only; anything else draws directly.
  bool current_scale(double& sx, double& sy, double& tx, double& ty) const {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    if (m.xy != 0 || m.yx != 0 || !(m.xx > 0) || !(m.yy > 0)) return false;
    sx = m.xx;
    sy = m.yy;
    tx = m.x0;
    ty = m.y0;
    return true;
  }

  bool draw_cached(const node& n) {
    double sx, sy, tx, ty;
    if (!current_scale(sx, sy, tx, ty)) return false;
    const cached_raster* r = raster_of(n, sx, sy);
    if (r == nullptr) return false;
    paint_raster(*r, tx, ty);
    return true;
  }

  // A text is drawn from its ready raster when it lands on a whole pixel (as
  // every placement makes it): the glyphs then fall on the same pixel phase
  // as when drawn directly, and the raster holds exactly the premultiplied
  // colour they would have put over the scene.
  bool draw_cached_text(const detail::text_node& t) {
    double sx, sy, tx, ty;
    if (!current_scale(sx, sy, tx, ty) || tx != std::floor(tx) || ty != std::floor(ty))
      return false;
    const cached_raster* r = text_raster_of(t, sx, sy);
    if (r == nullptr) return false;
    paint_raster(*r, tx, ty);
    return true;
  }

 public:
  // The ready raster of a text at a scale, made on first use; null when it
  // would be too large to keep.
  static const cached_raster* text_raster_of(const detail::text_node& t, double sx, double sy) {
    text_key k{t.content, t.size, t.value, t.settings, sx, sy};
    if (const cached_raster* r = texts.find(k)) return r;
    const auto made =
        rasterise(t.width, t.height, ink_margin(t), sx, sy, [&t](walker& w) { w.draw_text(t); });
    return made ? &texts.add(std::move(k), *made) : nullptr;
  }

 private:
  void paint_raster(const cached_raster& r, double tx, double ty) {
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, r.surface, std::floor(tx + 0.5) - r.margin,
                             std::floor(ty + 0.5) - r.margin);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }

 public:
  // The ready raster of a permanent image at a scale, made on first use;
  // null when it would be too large to keep.
  static const cached_raster* raster_of(const node& n, double sx, double sy) {
    const raster_cache::key k{&n, sx, sy};
    if (const cached_raster* r = cache.find(k)) return r;
    const auto made =
        rasterise(n.width, n.height, ink_margin(n), sx, sy, [&n](walker& w) { w.draw_direct(n); });
    return made ? &cache.add(k, *made) : nullptr;
  }

 private:
  // Draws something of width x height at a scale into a surface of its own,
  // with a margin for the ink that spills past its edges (round pen caps,
  // anti-aliasing); nothing when the surface would be larger than 4096 on a
  // side.
  template <class Draw>
  static std::optional<cached_raster> rasterise(double width, double height, double ink, double sx,
                                                double sy, Draw draw) {
    const int margin = static_cast<int>(std::ceil(ink * std::max(sx, sy))) + 1;
    const int w = static_cast<int>(std::ceil(width * sx)) + 2 * margin;
    const int h = static_cast<int>(std::ceil(height * sy)) + 2 * margin;
    if (w > 4096 || h > 4096) return std::nullopt;
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* c = cairo_create(surf);
    cairo_translate(c, margin, margin);
    cairo_scale(c, sx, sy);
    walker drawing(c);
    draw(drawing);
    cairo_destroy(c);
    cairo_surface_flush(surf);
    return cached_raster{surf, margin};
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

// ---- straight into the bytes of a frame -------------------------------------
//
// A frame is mostly a white scene, solid rectangles and small permanent
// images and texts. Those are written straight into the frame's bytes: the
// rectangles as their colour over the pixels they cover (in proportion at
// their edges), the ready rasters composited as Cairo's image compositor
// does it (premultiplied source OVER an opaque destination, every channel
// d = s + d * (255 - a) / 255 rounded the same way). Anything else is drawn
// by the Cairo walker onto a copy of the few pixels it touches, which is then
// put back. At scale 1, with whole-pixel rectangles, the result is pixel for
// pixel what render() gives on an ARGB32 surface; at other scales it is the
// same picture drawn at that size, without the cost of a Cairo context.

struct pixel_box {
  int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  pixel_box meet(const pixel_box& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
};

// x * a / 255, rounded as Cairo's compositor (pixman) rounds it.
inline std::uint32_t mul_un8(std::uint32_t x, std::uint32_t a) {
  const std::uint32_t t = x * a + 0x80;
  return ((t >> 8) + t) >> 8;
}

inline std::uint8_t over(std::uint32_t src, std::uint32_t alpha, std::uint32_t dest) {
  return std::uint8_t(std::min<std::uint32_t>(src + mul_un8(dest, 255 - alpha), 255));
}

// ITU-R BT.601 luma with weights in 256ths, rounded; linear, so it applies
// to premultiplied channels too.
inline std::uint32_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (r * 77 + g * 150 + b * 29 + 128) >> 8;
}

// Three bytes a pixel: R, G, B.
struct rgb_pixels {
  static constexpr int size = 3;
  static void put(std::uint8_t* p, colour c) {
    p[0] = c.red;
    p[1] = c.green;
    p[2] = c.blue;
  }
  // A premultiplied ARGB32 word OVER the pixel.
  static void composite(std::uint8_t* p, std::uint32_t s) {
    const std::uint32_t a = s >> 24;
    p[0] = over((s >> 16) & 0xff, a, p[0]);
    p[1] = over((s >> 8) & 0xff, a, p[1]);
    p[2] = over(s & 0xff, a, p[2]);
  }
  static std::uint32_t to_argb(const std::uint8_t* p) {
    return 0xff000000u | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
  }
  static void from_argb(std::uint8_t* p, std::uint32_t s) {
    p[0] = std::uint8_t(s >> 16);
    p[1] = std::uint8_t(s >> 8);
    p[2] = std::uint8_t(s);
  }
};

// One byte a pixel: the grey level.
struct grey_pixels {
  static constexpr int size = 1;
  static void put(std::uint8_t* p, colour c) { p[0] = std::uint8_t(luma(c.red, c.green, c.blue)); }
  static void composite(std::uint8_t* p, std::uint32_t s) {
    p[0] = over(luma((s >> 16) & 0xff, (s >> 8) & 0xff, s & 0xff), s >> 24, p[0]);
  }
  static std::uint32_t to_argb(const std::uint8_t* p) { return 0xff000000u | p[0] * 0x010101u; }
  static void from_argb(std::uint8_t* p, std::uint32_t s) {
    p[0] = std::uint8_t(luma((s >> 16) & 0xff, (s >> 8) & 0xff, s & 0xff));
  }
};

// A surface for the pixels a Cairo-drawn part touches, kept per thread.
class region_surface {
 public:
  ~region_surface() {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
  }
  cairo_surface_t* get(int w, int h) {
    if (surface_ == nullptr || w > w_ || h > h_) {
      if (surface_ != nullptr) cairo_surface_destroy(surface_);
      w_ = std::max(w, w_);
      h_ = std::max(h, h_);
      surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w_, h_);
    }
    return surface_;
  }

 private:
  cairo_surface_t* surface_ = nullptr;
  int w_ = 0;
  int h_ = 0;
};

thread_local region_surface region;

// Walks a description as the Cairo walker does, with the device at scale
// (sx, sy): every placed image's top-left corner rounded to a whole device
// pixel, scenes clipping what is placed on them.
template <class Pixels>
class direct_walker {
 public:
  direct_walker(std::uint8_t* out, int w, int h, double sx, double sy)
      : out_(out), w_(w), h_(h), sx_(sx), sy_(sy) {}

  // The node with its top-left corner at device pixel (ox, oy).
  void draw(const node& n, int ox, int oy, const pixel_box& clip) {
    if (clip.empty()) return;
    if (n.permanent && worth_caching(n)) {
      if (const cached_raster* r = walker::raster_of(n, sx_, sy_)) {
        return composite(*r, ox, oy, clip);
      }
    }
    switch (n.what) {
      case kind::empty:
        return;
      case kind::scene:
        return draw_scene(n, ox, oy, clip);
      case kind::rectangle: {
        auto& r = static_cast<const detail::rectangle_node&>(n);
        if (r.fill == mode::solid)
          return fill(ox, oy, n.width * sx_, n.height * sy_, clip, r.value);
        break;
      }
      case kind::place:
        return draw_place(static_cast<const detail::place_node&>(n), ox, oy, clip);
      case kind::labelled:
        return draw(static_cast<const detail::labelled_node&>(n).child.root(), ox, oy, clip);
      case kind::scale: {
        auto& sc = static_cast<const detail::scale_node&>(n);
        const node& child = sc.child.root();
        if (child.permanent && worth_caching(child)) {
          if (const cached_raster* r = walker::raster_of(child, sx_ * sc.factor, sy_ * sc.factor)) {
            return composite(*r, ox, oy, clip);
          }
        }
        break;
      }
      case kind::text:
        if (const cached_raster* r =
                walker::text_raster_of(static_cast<const detail::text_node&>(n), sx_, sy_)) {
          return composite(*r, ox, oy, clip);
        }
        break;
      default:
        break;
    }
    draw_with_cairo(n, ox, oy, clip);
  }

 private:
  std::uint8_t* at(int x, int y) const {
    return out_ + (std::size_t(y) * std::size_t(w_) + std::size_t(x)) * Pixels::size;
  }

  // A solid rectangle from device (x, y), w x h device pixels: whole pixels
  // take the colour, pixels on its edges the colour in proportion to the
  // part they cover.
  void fill(double x, double y, double w, double h, const pixel_box& clip, colour c) {
    if (!(w > 0) || !(h > 0)) return;
    const double left = std::max(x, double(clip.x0)), right = std::min(x + w, double(clip.x1));
    const double top = std::max(y, double(clip.y0)), bottom = std::min(y + h, double(clip.y1));
    if (!(left < right) || !(top < bottom)) return;
    std::uint8_t pixel[Pixels::size];
    Pixels::put(pixel, c);
    // Columns [px0, px1) are touched, [ix0, ix1) wholly covered; rows alike.
    const int px0 = int(std::floor(left)), px1 = int(std::ceil(right));
    const int py0 = int(std::floor(top)), py1 = int(std::ceil(bottom));
    const int ix0 = std::min(int(std::ceil(left)), px1),
              ix1 = std::max(int(std::floor(right)), ix0);
    const auto cover = [](double a0, double a1, int p) {
      return std::min(a1, double(p + 1)) - std::max(a0, double(p));
    };
    // The run of whole pixels, made once and copied into every row.
    const std::size_t run = std::size_t(ix1 - ix0) * Pixels::size;
    if (run_.size() < run) run_.resize(run);
    for (std::size_t k = 0; k < run; k += Pixels::size) std::memcpy(&run_[k], pixel, Pixels::size);
    for (int py = py0; py < py1; ++py) {
      const double cy = cover(top, bottom, py);
      const auto blend = [&](int px, double coverage) {
        const auto a = std::uint32_t(std::lround(coverage * 255));
        if (a == 0) return;
        std::uint8_t* d = at(px, py);
        for (int k = 0; k < Pixels::size; ++k) d[k] = over(mul_un8(pixel[k], a), a, d[k]);
      };
      for (int px = px0; px < ix0; ++px) blend(px, cy * cover(left, right, px));
      if (cy >= 1) {
        if (run != 0) std::memcpy(at(ix0, py), run_.data(), run);
      } else {
        for (int px = ix0; px < ix1; ++px) blend(px, cy);
      }
      for (int px = ix1; px < px1; ++px) blend(px, cy * cover(left, right, px));
    }
  }

  void draw_scene(const node& n, int ox, int oy, const pixel_box& clip) {
    const double w = n.width * sx_, h = n.height * sy_;
    fill(ox, oy, w, h, clip, colour{255, 255, 255});
    // The border: the inner half of a pen 2 wide, one pixel on every side.
    const colour black{0, 0, 0};
    const double bw = std::min(1.0, n.width) * sx_, bh = std::min(1.0, n.height) * sy_;
    const pixel_box inside =
        clip.meet(pixel_box{ox, oy, int(std::ceil(ox + w)), int(std::ceil(oy + h))});
    fill(ox, oy, w, bh, inside, black);
    fill(ox, oy + h - bh, w, bh, inside, black);
    fill(ox, oy + bh, bw, h - 2 * bh, inside, black);
    fill(ox + w - bw, oy + bh, bw, h - 2 * bh, inside, black);
  }

  void draw_place(const detail::place_node& outer, int ox, int oy, const pixel_box& clip) {
    std::vector<const detail::place_node*> chain;
    const node* n = &outer;
    while (n->what == kind::place) {
      chain.push_back(static_cast<const detail::place_node*>(n));
      n = &chain.back()->scene.root();
    }
    draw(*n, ox, oy, clip);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const detail::place_node& p = **it;
      const pixel_box inner = clip.meet(pixel_box{ox, oy, int(std::ceil(ox + p.width * sx_)),
                                                  int(std::ceil(oy + p.height * sy_))});
      for (std::size_t i = p.items.size(); i-- > 0;) {
        const node& item = p.items[i].root();
        const point c = p.centres[i];
        const double x = std::floor(ox + (c.x - item.width / 2) * sx_ + 0.5);
        const double y = std::floor(oy + (c.y - item.height / 2) * sy_ + 0.5);
        if (!(std::abs(x) < 1e9 && std::abs(y) < 1e9)) continue;  // far outside any frame
        draw(item, int(x), int(y), inner);
      }
    }
  }

  void composite(const cached_raster& r, int ox, int oy, const pixel_box& clip) {
    const int w = cairo_image_surface_get_width(r.surface);
    const int h = cairo_image_surface_get_height(r.surface);
    const int stride = cairo_image_surface_get_stride(r.surface);
    const unsigned char* data = cairo_image_surface_get_data(r.surface);
    const int x0 = ox - r.margin, y0 = oy - r.margin;
    const pixel_box b = pixel_box{x0, y0, x0 + w, y0 + h}.meet(clip);
    for (int y = b.y0; y < b.y1; ++y) {
      const auto* src =
          reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y - y0) * stride);
      std::uint8_t* d = at(b.x0, y);
      for (int x = b.x0; x < b.x1; ++x, d += Pixels::size) {
        const std::uint32_t s = src[x - x0];
        if ((s >> 24) != 0) Pixels::composite(d, s);
      }
    }
  }

  // Cairo draws the part on a copy of the pixels it may touch.
  void draw_with_cairo(const node& n, int ox, int oy, const pixel_box& clip) {
    const int m = static_cast<int>(std::ceil(ink_margin(n) * std::max(sx_, sy_))) + 1;
    const double right = ox + std::ceil(n.width * sx_) + m;
    const double bottom = oy + std::ceil(n.height * sy_) + m;
    const pixel_box area{ox - m, oy - m, int(std::min(right, 1e9)), int(std::min(bottom, 1e9))};
    const pixel_box b = area.meet(clip);
    if (b.empty()) return;
    const int w = b.x1 - b.x0, h = b.y1 - b.y0;
    cairo_surface_t* s = region.get(w, h);
    cairo_surface_flush(s);
    const int stride = cairo_image_surface_get_stride(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
      const std::uint8_t* src = at(b.x0, b.y0 + y);
      for (int x = 0; x < w; ++x, src += Pixels::size) row[x] = Pixels::to_argb(src);
    }
    cairo_surface_mark_dirty(s);
    cairo_t* cr = cairo_create(s);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    cairo_translate(cr, ox - b.x0, oy - b.y0);
    cairo_scale(cr, sx_, sy_);
    walker(cr).draw(n);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
      std::uint8_t* d = at(b.x0, b.y0 + y);
      for (int x = 0; x < w; ++x, d += Pixels::size) Pixels::from_argb(d, row[x]);
    }
  }

  std::uint8_t* out_;
  int w_;
  int h_;
  double sx_;
  double sy_;
  std::vector<std::uint8_t> run_;  // a row of one colour, for fills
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

void render_rgb(const image& img, std::uint8_t* rgb, int width, int height) {
  direct_walker<rgb_pixels>(rgb, width, height, 1, 1)
      .draw(img.root(), 0, 0, pixel_box{0, 0, width, height});
}

void render_grey(const image& img, std::uint8_t* grey, int width, int height, double sx,
                 double sy) {
  direct_walker<grey_pixels>(grey, width, height, sx, sy)
      .draw(img.root(), 0, 0, pixel_box{0, 0, width, height});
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
