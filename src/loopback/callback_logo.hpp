// The product logo (a 128 by 128 PNG) that the browser's result page shows.
// Embedded at build time from src/loopback/assets/logo.png. Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace loopback {

std::span<const std::uint8_t> logo_png();

}  // namespace loopback
