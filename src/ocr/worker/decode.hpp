// Picture decoding for recognition: any common format in, a bounded raster
// in display orientation out.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <string>

#include "core/error.hpp"
#include "media/codec.hpp"

namespace ocr::worker::decode {

// The longest side a decoded picture may have; larger ones are reduced.
inline constexpr int kMaxSide = 1754;
// Pictures whose header announces more pixels than the program's one budget
// are refused before their pixels are decoded: a small file can announce a
// gigapixel raster.
inline constexpr std::uint64_t kPixelBudget = media::kPixelBudget;

// The picture as 8-bit three-channel pixels (OpenCV's blue-green-red order),
// in the orientation it is displayed in, transparency drawn on white, its
// longer side at most kMaxSide. Fails with kDecodeText, or with kGenericText
// when memory ran out on the way. A larger picture is reduced while it is
// decoded where the format allows (JPEG at a fraction of its size, PNG row
// by row), so memory and time follow the reduced size; of a GIF only the
// first image is decoded. Only the types media::format_of names are read,
// each refused past the pixel budget by the size its own decoder reads.
core::Result<cv::Mat> image(std::span<const std::uint8_t> bytes);

}  // namespace ocr::worker::decode
