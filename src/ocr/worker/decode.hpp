// Picture decoding for recognition: any common format in, a bounded raster
// in display orientation out.
#pragma once

#include <cstdint>
#include <expected>
#include <opencv2/core.hpp>
#include <span>
#include <string>

namespace ocr::worker::decode {

// The longest side a decoded picture may have; larger ones are reduced.
inline constexpr int kMaxSide = 1754;
// Pictures whose header announces more pixels than this are refused before
// their pixels are decoded: a small file can announce a gigapixel raster.
inline constexpr std::uint64_t kPixelBudget = 100'000'000;

// The picture as 8-bit three-channel pixels (OpenCV's blue-green-red order),
// in the orientation it is displayed in, transparency drawn on white, its
// longer side at most kMaxSide. Fails with kDecodeText.
std::expected<cv::Mat, std::string> image(std::span<const std::uint8_t> bytes);

}  // namespace ocr::worker::decode
