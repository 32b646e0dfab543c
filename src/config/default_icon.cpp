/*
 * Wraps the generated pixel array in a fixed-size span without copying: 32 × 32 × 4 = 4096 bytes,
 * with static storage behind it.
 */
#include "config/default_icon.hpp"

// Generated at build time (data/CMakeLists.txt).
extern const std::uint8_t
    sorrel_default_icon_rgba[config::kDefaultIconSize * config::kDefaultIconSize * 4];

namespace config {

std::span<const std::uint8_t, kDefaultIconSize * kDefaultIconSize * 4> default_icon() {
    return std::span<const std::uint8_t, kDefaultIconSize * kDefaultIconSize * 4>(
        sorrel_default_icon_rgba, kDefaultIconSize * kDefaultIconSize * 4);
}

}  // namespace config
