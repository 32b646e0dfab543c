// Numbers the print code writes into PDFs, style sheets and scripts.
//
// One bound for every page extent: PDF's own largest page, 14,400 units a
// side (ISO 32000-1, Annex C), which every reader draws and which no writer
// turns into a number a reader cannot take back. The page's rectangles are
// in CSS pixels and captures are placed one point per CSS pixel, so the same
// bound holds for both. Positions are not bounded by it (a page deep in a
// long document starts far down); they are clipped to the document.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace print {

inline constexpr double kMaxExtent = 14400.0;

// An extent held to ±kMaxExtent; NaN, which has no place, is 0.
inline double bounded(double value) {
    if (std::isnan(value)) return 0.0;
    return std::clamp(value, -kMaxExtent, kMaxExtent);
}

// `value` as a plain decimal with `decimals` places (no exponent, which
// neither PDF nor CSS lengths take), or nothing for a value that is not
// finite or too large to write that way (1e15 and more, where a double no
// longer holds the places asked for).
inline std::optional<std::string> decimal(double value, int decimals) {
    if (!std::isfinite(value) || std::fabs(value) >= 1e15) return std::nullopt;
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                         std::chars_format::fixed, std::clamp(decimals, 0, 17));
    if (ec != std::errc()) return std::nullopt;
    return std::string(buffer, end);
}

}  // namespace print
