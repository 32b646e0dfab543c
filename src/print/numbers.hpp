// Numbers the print code writes into PDFs, style sheets and scripts.
//
// One bound for every page extent and coordinate: PDF's own largest page,
// 14,400 units a side (ISO 32000-1, Annex C), which every reader draws and
// no writer turns into a number a reader cannot take back. The page's
// rectangles are in CSS pixels and captures are placed one point per CSS
// pixel, so the same bound holds for both.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace print {

inline constexpr double kMaxExtent = 14400.0;

// `value` held to ±kMaxExtent; NaN, which has no place, is 0.
inline double bounded(double value) {
    if (std::isnan(value)) return 0.0;
    return std::clamp(value, -kMaxExtent, kMaxExtent);
}

// `value`, bounded first, as a plain decimal with `decimals` places at most
// (no exponent, which neither PDF nor every CSS reader takes).
inline std::string decimal(double value, int decimals) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, bounded(value),
                                         std::chars_format::fixed, std::clamp(decimals, 0, 17));
    // Cannot fail for a bounded value; a failure still writes no garbage.
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

}  // namespace print
