#pragma once
// Rasterising: one walk over an image description onto one Cairo surface.
//
// Placements land on whole pixels: the top-left corner of every placed image
// is rounded to the nearest device pixel (halves up), so solid shapes keep
// crisp edges and exact colours. Overlays and polygons keep their exact
// (possibly half-pixel) geometry. Permanent images (make_permanent) that hold
// strokes or text are rasterised once per scale factor and then copied.
#include <cairo.h>

#include <cstdint>
#include <string>

#include "platform/imagekit/image.hpp"

namespace imagekit {

// Draws the image with its top-left corner at the context's current origin.
void render(const image& img, cairo_t* cr);

// Draws the image onto the surface's top-left corner. Pixels it does not
// cover are cleared to transparent first, unless the image is opaque over
// the whole surface (a scene and what is placed on it), where clearing would
// only repeat work.
void render(const image& img, cairo_surface_t* target);

// Draws into 32-bit native-endian xRGB/ARGB pixels (a window's surface, say).
void render(const image& img, std::uint32_t* pixels, int width, int height, int stride_bytes);

// Draws into 24-bit pixels, three bytes (R, G, B) a pixel, row after row, of
// a width x height buffer: pixel for pixel what render() gives on an ARGB32
// surface of that size (where the image covers it), without a four-byte
// surface in between. The image is expected to cover the buffer (a scene and
// what is placed on it); pixels it leaves uncovered keep what they held.
void render_rgb(const image& img, std::uint8_t* rgb, int width, int height);

// The same walk at scale (sx, sy) into 8-bit grey levels (ITU-R BT.601 luma
// in 256ths: 77 R + 150 G + 29 B), one byte a pixel: the picture drawn
// directly at a small size, every rectangle covering its pixels in
// proportion.
void render_grey(const image& img, std::uint8_t* grey, int width, int height, double sx, double sy);

// A new image surface of the image's size (rounded up), drawn.
cairo_surface_t* rasterise(const image& img);

// The image rasterised and encoded as PNG.
std::string png_bytes(const image& img);

// Writes the image as a PNG file, whole or not at all (see
// platform/files/files.hpp for links, devices and permissions). Throws
// error, whose text names the file and the system's reason.
void write_png(const image& img, const std::string& path);

}  // namespace imagekit
