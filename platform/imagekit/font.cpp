#include "platform/imagekit/font.hpp"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "platform/imagekit/error.hpp"

namespace imagekit {

// The face's bytes, compiled in (the source is generated from fonts/ by
// CMakeLists.txt).
extern const unsigned char builtin_face_bytes[];
extern const std::size_t builtin_face_size;

namespace {

struct builtin_face {
  FT_Face ft = nullptr;
  cairo_font_face_t* cairo = nullptr;
};

// Loaded on first use and kept for the whole run. FreeType reads the bytes
// in place; Cairo serialises its own use of the face across threads.
const builtin_face& the_face() {
  static const builtin_face face = [] {
    builtin_face f;
    FT_Library library = nullptr;
    if (const FT_Error e = FT_Init_FreeType(&library)) {
      throw error("cannot start FreeType (error " + std::to_string(e) + ")");
    }
    if (const FT_Error e = FT_New_Memory_Face(library, builtin_face_bytes,
                                              static_cast<FT_Long>(builtin_face_size), 0, &f.ft)) {
      throw error("cannot read the built-in face (FreeType error " + std::to_string(e) + ")");
    }
    // Unhinted: the outlines as drawn, the same at every size and place.
    f.cairo = cairo_ft_font_face_create_for_ft_face(f.ft, FT_LOAD_NO_HINTING);
    if (cairo_font_face_status(f.cairo) != CAIRO_STATUS_SUCCESS) {
      throw error(std::string("cannot use the built-in face: ") +
                  cairo_status_to_string(cairo_font_face_status(f.cairo)));
    }
    return f;
  }();
  return face;
}

// Fonts live for the whole run; a mutex keeps the cache sound when images
// are made on several threads.
std::mutex cache_mutex;
std::map<double, cairo_scaled_font_t*>& scaled_fonts() {
  static auto* m = new std::map<double, cairo_scaled_font_t*>();
  return *m;
}

cairo_scaled_font_t* scaled_font_locked(double size) {
  auto it = scaled_fonts().find(size);
  if (it != scaled_fonts().end()) return it->second;
  cairo_matrix_t font_matrix, ctm;
  cairo_matrix_init_scale(&font_matrix, size, size);
  cairo_matrix_init_identity(&ctm);
  cairo_font_options_t* options = cairo_font_options_create();
  // Metrics that do not depend on the target: a text measures the same
  // wherever it is drawn.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_scaled_font_t* sf = cairo_scaled_font_create(the_face().cairo, &font_matrix, &ctm, options);
  cairo_font_options_destroy(options);
  scaled_fonts().emplace(size, sf);
  return sf;
}

}  // namespace

cairo_scaled_font_t* scaled_font(const font&, double size) {
  std::lock_guard lock(cache_mutex);
  return scaled_font_locked(size);
}

text_extent measure_text(std::string_view content, double size, const font&) {
  std::string s(content);
  std::lock_guard lock(cache_mutex);
  cairo_scaled_font_t* sf = scaled_font_locked(size);
  cairo_font_extents_t fe;
  cairo_scaled_font_extents(sf, &fe);
  cairo_text_extents_t te;
  cairo_scaled_font_text_extents(sf, s.c_str(), &te);
  return text_extent{te.x_advance, fe.ascent + fe.descent, fe.ascent};
}

std::string resolved_family(const font&) {
  std::lock_guard lock(cache_mutex);
  const FT_Face face = the_face().ft;
  return face->family_name ? face->family_name : "";
}

}  // namespace imagekit
