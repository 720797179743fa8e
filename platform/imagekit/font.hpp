#pragma once
// Fonts for text images. Every text is drawn in one face built into ImageKit,
// DejaVu Sans Bold (fonts/, read from the library's own bytes), whatever its
// font settings ask for: no font of the machine is looked up, so a text is the
// same pixels on every machine, with fonts installed or none. The settings
// stay part of the image value (they compare and print).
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

// The family of the face the settings draw in (for diagnostics).
std::string resolved_family(const font& f);

}  // namespace imagekit
