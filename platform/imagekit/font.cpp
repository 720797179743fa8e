#include "platform/imagekit/font.hpp"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>

#include <map>
#include <mutex>
#include <tuple>

namespace imagekit {

namespace {

const char* generic_family(font_family f) {
  switch (f) {
    case font_family::roman:
      return "serif";
    case font_family::modern:
      return "monospace";
    case font_family::script:
      return "cursive";
    case font_family::decorative:
      return "fantasy";
    case font_family::symbol:
      return "symbol";
    default:
      return "sans-serif";
  }
}

struct resolved {
  FcPattern* match = nullptr;
  cairo_font_face_t* face = nullptr;
};

using face_key = std::tuple<std::string, font_family, font_style, font_weight>;
using scaled_key = std::tuple<std::string, font_family, font_style, font_weight, double>;

// Fonts live for the whole run; a mutex keeps the caches sound when images
// are made on several threads.
std::mutex cache_mutex;
std::map<face_key, resolved>& faces() {
  static auto* m = new std::map<face_key, resolved>();
  return *m;
}
std::map<scaled_key, cairo_scaled_font_t*>& scaled_fonts() {
  static auto* m = new std::map<scaled_key, cairo_scaled_font_t*>();
  return *m;
}

resolved& resolve_locked(const font& f) {
  face_key key{f.face, f.family, f.style, f.weight};
  auto it = faces().find(key);
  if (it != faces().end()) return it->second;

  FcPattern* pattern = FcPatternCreate();
  if (!f.face.empty()) {
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(f.face.c_str()));
  }
  FcPatternAddString(pattern, FC_FAMILY,
                     reinterpret_cast<const FcChar8*>(generic_family(f.family)));
  FcPatternAddInteger(pattern, FC_WEIGHT,
                      f.weight == font_weight::bold    ? FC_WEIGHT_BOLD
                      : f.weight == font_weight::light ? FC_WEIGHT_LIGHT
                                                       : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT,
                      f.style == font_style::italic  ? FC_SLANT_ITALIC
                      : f.style == font_style::slant ? FC_SLANT_OBLIQUE
                                                     : FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  resolved r;
  r.match = match;
  if (match) {
    r.face = cairo_ft_font_face_create_for_pattern(match);
  } else {
    // No font at all on the machine: Cairo's own fallback still draws.
    r.face = cairo_toy_font_face_create(
        generic_family(f.family), CAIRO_FONT_SLANT_NORMAL,
        f.weight == font_weight::bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  }
  return faces().emplace(key, r).first->second;
}

cairo_scaled_font_t* scaled_font_locked(const font& f, double size) {
  scaled_key key{f.face, f.family, f.style, f.weight, size};
  auto it = scaled_fonts().find(key);
  if (it != scaled_fonts().end()) return it->second;
  resolved& r = resolve_locked(f);
  cairo_matrix_t font_matrix, ctm;
  cairo_matrix_init_scale(&font_matrix, size, size);
  cairo_matrix_init_identity(&ctm);
  cairo_font_options_t* options = cairo_font_options_create();
  // Metrics that do not depend on the target: a text measures the same
  // wherever it is drawn.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_scaled_font_t* sf = cairo_scaled_font_create(r.face, &font_matrix, &ctm, options);
  cairo_font_options_destroy(options);
  scaled_fonts().emplace(key, sf);
  return sf;
}

}  // namespace

cairo_scaled_font_t* scaled_font(const font& f, double size) {
  std::lock_guard lock(cache_mutex);
  return scaled_font_locked(f, size);
}

text_extent measure_text(std::string_view content, double size, const font& f) {
  std::string s(content);
  std::lock_guard lock(cache_mutex);
  cairo_scaled_font_t* sf = scaled_font_locked(f, size);
  cairo_font_extents_t fe;
  cairo_scaled_font_extents(sf, &fe);
  cairo_text_extents_t te;
  cairo_scaled_font_text_extents(sf, s.c_str(), &te);
  return text_extent{te.x_advance, fe.ascent + fe.descent, fe.ascent};
}

std::string resolved_family(const font& f) {
  std::lock_guard lock(cache_mutex);
  resolved& r = resolve_locked(f);
  FcChar8* family = nullptr;
  if (r.match && FcPatternGetString(r.match, FC_FAMILY, 0, &family) == FcResultMatch) {
    return reinterpret_cast<const char*>(family);
  }
  return generic_family(f.family);
}

}  // namespace imagekit
