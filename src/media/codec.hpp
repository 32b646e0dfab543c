// Picture re-encoding through gdk-pixbuf: whatever its loaders read (PNG,
// JPEG, TIFF, GIF, BMP, WebP and, with heif-gdk-pixbuf, HEIC) comes out as
// PNG or JPEG. The clipboard turns TIFF into PNG with it, the photo picker
// and the device import turn other pictures into JPEG. No GTK here.
//
// Threads: any; call off the main thread for large pictures.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/encoding.hpp"

namespace media {

enum class Encoding { png, jpeg };
enum class CodecError { decode, encode };

std::expected<core::Bytes, CodecError> reencode(std::span<const std::uint8_t> data, Encoding to);

}  // namespace media
