#pragma once
// Fonts for text images: a face is resolved through fontconfig once per
// setting and shared. The face asked for comes first; when it is not
// installed, the family's generic face (sans-serif for swiss) in the asked
// weight and slant stands in.
#include <cairo.h>

#include <string>
#include <string_view>

#include "platform/imagekit/image.hpp"

namespace imagekit {

struct text_extent {
  double width;
  double height;
  double ascent;
};

// The logical extent of one line of text: the advance width, and the font's
// ascent plus descent, which does not depend on the letters.
text_extent measure_text(std::string_view content, double size, const font& f);

// The scaled font for drawing (owned by the cache; do not destroy).
cairo_scaled_font_t* scaled_font(const font& f, double size);

// The family name fontconfig resolved the settings to (for diagnostics).
std::string resolved_family(const font& f);

}  // namespace imagekit
