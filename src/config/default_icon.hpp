// The window's default icon: the 32 × 32 picture of the packaging icons,
// carried in the program already decoded as 8-bit RGBA, row by row (four
// bytes a pixel). Rendered from data/icons/sorrel.svg at build time.
#pragma once

#include <cstdint>
#include <span>

namespace config {

inline constexpr int kDefaultIconSize = 32;

std::span<const std::uint8_t, kDefaultIconSize * kDefaultIconSize * 4> default_icon();

}  // namespace config
