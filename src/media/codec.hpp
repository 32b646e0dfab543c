// Picture decoding and re-encoding through gdk-pixbuf: whatever its loaders
// read (PNG, JPEG, TIFF, GIF, BMP, WebP and, with heif-gdk-pixbuf, HEIC)
// comes out as PNG or JPEG. The clipboard turns TIFF into PNG with it, the
// photo picker and the device import turn other pictures into JPEG, and text
// recognition decodes GIF with it. No GTK here.
//
// Every decode is bounded before any pixel is made: a picture whose header
// announces more than kPixelBudget pixels is refused (a 54-byte file can
// announce a 30000 × 30000 raster), and of a GIF only the first image is
// read (an animation can hold thousands of frames).
//
// Threads: any; call off the main thread for large pictures.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/encoding.hpp"
#include "core/gobject.hpp"

namespace media {

// The most pixels a picture the program decodes may announce.
inline constexpr std::uint64_t kPixelBudget = 100'000'000;

// Whether a picture of this announced size may be decoded.
inline bool within_pixel_budget(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width <= kPixelBudget && height <= kPixelBudget &&
           width * height <= kPixelBudget;
}

enum class Encoding { png, jpeg };
enum class CodecError { decode, encode };

using Pixbuf = core::glib::Ref<GdkPixbuf>;

// The picture, decoded: refused (CodecError::decode) when it is not one,
// when its header announces more than the pixel budget, or when it is cut
// short; of a GIF, its first image.
std::expected<Pixbuf, CodecError> decode(std::span<const std::uint8_t> data);

std::expected<core::Bytes, CodecError> reencode(std::span<const std::uint8_t> data, Encoding to);

}  // namespace media
