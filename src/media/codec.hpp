// Picture decoding and re-encoding: PNG, JPEG, GIF, BMP, TIFF, WebP and
// HEIC/HEIF come out as PNG or JPEG. The clipboard turns TIFF into PNG with
// it, the photo picker and the device import turn other pictures into JPEG,
// and text recognition decodes every type but PNG and HEIF with it. No GTK
// here.
//
// The type is taken from the picture's first bytes and only these types are
// read: bytes of any other type never reach a decoder (gdk-pixbuf would hand
// them to whatever loader the machine has installed, SVG included).
//
// Every decode is bounded before any pixel is made, by the size the decoder
// itself reads: a picture announcing more than kPixelBudget pixels is
// refused (a 54-byte file can announce a 30000 × 30000 raster). JPEG is read
// with libjpeg directly (its own header, a limit on progressive scans, a
// stop token looked at while it works), WebP with libwebp, the others with
// gdk-pixbuf's loader for their type, checked when the loader announces the
// size. Of a GIF only the first image is read (an animation can hold
// thousands of frames), and both its screen and that image are checked.
// HEIF cannot be bounded so: its boxes state a size its streams need not
// keep to. It is re-encoded by a worker process under a data limit
// (heif_decoder.hpp), never decoded in this process.
//
// Threads: any; call off the main thread for large pictures.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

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

// A progressive JPEG may repeat scans without end, each one a pass over the
// whole picture; encoders write about ten.
inline constexpr int kMaxJpegScans = 100;

enum class Encoding { png, jpeg };
enum class Format { png, jpeg, gif, bmp, tiff, webp, heif };
// The type the picture's first bytes name; none for any other.
std::optional<Format> format_of(std::span<const std::uint8_t> data);

// The file name extensions of the types format_of names, in lower case (a
// file's own may be in either case): what a panel offering pictures to be
// read here lists, so that it shows none this code refuses and hides none it
// reads, whatever loaders gdk-pixbuf has on the machine.
inline constexpr std::array<std::string_view, 10> kReadExtensions{
    "jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "heic", "heif"};

// Why a picture gave no pixels: not a picture of a type read here, past the
// budget or damaged (decode); memory ran out on the way (memory); the stop
// token was requested (stopped).
enum class CodecError { decode, encode, memory, stopped };

using Pixbuf = core::glib::Ref<GdkPixbuf>;

struct DecodeOptions {
    // A JPEG is decoded at the smallest of libjpeg's fractions (1/8, 1/4,
    // 1/2) whose longer side is still at least this; 0 decodes it whole.
    int longer_side_at_least = 0;
    std::stop_token stop;
};

// The picture, decoded, 8 bits a sample, RGB or RGBA; of a GIF, its first
// image. A file orientation other than the first is left as the pixbuf's
// "orientation" option (gdk_pixbuf_apply_embedded_orientation applies it).
// HEIF is refused (decode): only reencode reads it.
std::expected<Pixbuf, CodecError> decode(std::span<const std::uint8_t> data,
                                         const DecodeOptions& options = {});

// The picture decoded and encoded as `to`; HEIF by a HEIF decoder process.
std::expected<core::Bytes, CodecError> reencode(std::span<const std::uint8_t> data, Encoding to,
                                                std::stop_token stop = {});

// The pixbuf's pixels encoded as `to` (encode when that fails).
std::expected<core::Bytes, CodecError> encode(GdkPixbuf* pixbuf, Encoding to);

}  // namespace media
