/*
 * Lets tests compare single pixels of an image drawn through cairo. A raster holds one surface,
 * drawn by rasterise or handed in, and frees it when it goes; its colour and alpha reads both
 * unpack the word that argb fetches.
 */
#pragma once
// Reading pixels back from a rasterised image, for tests.
#include <cairo.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/imagekit/render.hpp"

namespace imagekit::testing {

struct rgb {
  int r, g, b;
  friend bool operator==(const rgb&, const rgb&) = default;
};

inline std::string to_string(const rgb& c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

inline void PrintTo(const rgb& c, std::ostream* os) { *os << to_string(c); }

// An owned raster with pixel reads (opaque pixels as drawn).
class raster {
 public:
  explicit raster(const image& img) : s_(rasterise(img)) {}
  // Takes over the caller's reference and destroys it in the end, so the caller must not.
  explicit raster(cairo_surface_t* adopted) : s_(adopted) {}
  raster(const raster&) = delete;
  raster& operator=(const raster&) = delete;
  ~raster() { cairo_surface_destroy(s_); }

  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }
  // Nothing checks x and y, and pixels must be 4 bytes wide. Rows are stride bytes apart: with a
  // stride of 400, pixel (3, 2) is at byte 812.
  std::uint32_t argb(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(s_);
    const int stride = cairo_image_surface_get_stride(s_);
    return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
  }
  int alpha(int x, int y) const { return static_cast<int>(argb(x, y) >> 24); }
  rgb at(int x, int y) const {
    const std::uint32_t p = argb(x, y);
    return rgb{static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255),
               static_cast<int>(p & 255)};
  }
  cairo_surface_t* surface() const { return s_; }

 private:
  cairo_surface_t* s_;
};

}  // namespace imagekit::testing
