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

// A new image surface of the image's size (rounded up), drawn.
cairo_surface_t* rasterise(const image& img);

// The image rasterised and encoded as PNG.
std::string png_bytes(const image& img);

// Writes the image as a PNG file, whole or not at all (see
// platform/files/files.hpp for links, devices and permissions). Throws
// error, whose text names the file and the system's reason.
void write_png(const image& img, const std::string& path);

}  // namespace imagekit
